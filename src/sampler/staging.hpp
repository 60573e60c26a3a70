#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "types/types.hpp"

namespace tarnwick {

// An allocator whose resize leaves new ids unset: a staging's rows are all
// written before they are read, and its pages are first touched where that
// costs least (by all threads, or beside a walk), not by the thread that
// grows it.
template <typename T> struct UnsetAllocator : std::allocator<T> {
  template <typename U> struct rebind { using other = UnsetAllocator<U>; };
  UnsetAllocator() = default;
  template <typename U>
  explicit UnsetAllocator(const UnsetAllocator<U> & /*other*/) noexcept {}
  template <typename U> void construct(U *at) noexcept {
    ::new (static_cast<void *>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U *at, Args &&...args) {
    ::new (static_cast<void *>(at)) U(std::forward<Args>(args)...);
  }
};

// The targets of a window's rows, staged node by node.
using Staging = std::vector<node_id, UnsetAllocator<node_id>>;

} // namespace tarnwick
