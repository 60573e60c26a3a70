#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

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
};

// A vector whose resizes leave the new elements uninitialised: only for
// arrays that are written in full before they are read.
template <typename T> using Buffer = std::vector<T, UninitialisedAllocator<T>>;

} // namespace tarnwick
