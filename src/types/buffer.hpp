#pragma once

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace tarnwick {

// An allocator whose vectors leave new elements of a trivial type
// uninitialised. A large array that threads then fill in pieces is first
// touched by them, in parallel, and not zeroed by one thread before.
template <typename T> class UninitialisedAllocator : public std::allocator<T> {
public:
  template <typename U> struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator( // NOLINT(google-explicit-constructor)
      const UninitialisedAllocator<U> & /*other*/) noexcept {}

  template <typename U>
  void construct(U *at) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void *>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U *at, Args &&...args) {
    ::new (static_cast<void *>(at)) U(std::forward<Args>(args)...);
  }

  // A large array lies on huge pages where the system gives them on
  // request: its first touches fault once per 2 MiB, not once per 4 KiB,
  // and it is given back as fast.
  T *allocate(std::size_t count) {
    if (!is_large(count)) {
      return std::allocator<T>::allocate(count);
    }
    void *block = std::aligned_alloc(kHugePage, rounded(count));
    if (block == nullptr) {
      throw std::bad_alloc();
    }
#ifdef MADV_HUGEPAGE
    // Advice only: without huge pages the array works the same.
    static_cast<void>(madvise(block, rounded(count), MADV_HUGEPAGE));
#endif
    return static_cast<T *>(block);
  }
  void deallocate(T *block, std::size_t count) noexcept {
    if (!is_large(count)) {
      std::allocator<T>::deallocate(block, count);
      return;
    }
    std::free(block);
  }

private:
  static constexpr std::size_t kHugePage = std::size_t{1} << 21U;
  static constexpr std::size_t kLarge = std::size_t{1} << 22U;
  static bool is_large(std::size_t count) noexcept {
    return count >= kLarge / sizeof(T);
  }
  static std::size_t rounded(std::size_t count) {
    if (count >
        (std::numeric_limits<std::size_t>::max() - kHugePage) / sizeof(T)) {
      throw std::bad_alloc();
    }
    return (count * sizeof(T) + kHugePage - 1) / kHugePage * kHugePage;
  }
};

// A vector whose resizes leave the new elements uninitialised: only for
// arrays that are written in full before they are read.
template <typename T> using Buffer = std::vector<T, UninitialisedAllocator<T>>;

} // namespace tarnwick
