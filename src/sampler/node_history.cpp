#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "sampler/sampler_class.hpp"

namespace tarnwick {

namespace {

// Up to this many items a linear scan (one or two cache lines) is faster
// than hashing, and no table is kept.
constexpr std::uint32_t kScanCapacity = 16;
constexpr node_index kEmptySlot = std::numeric_limits<node_index>::max();

// The table has twice as many slots as the items' capacity, so its load
// stays at or below one half.
std::size_t table_slots(std::uint32_t capacity) {
  return capacity > kScanCapacity ? std::size_t{2} * capacity : 0;
}

// Fibonacci hashing: the top bits of the product spread consecutive indices.
std::size_t home_slot(node_index node, std::size_t slots) noexcept {
  const auto shift = 64 - std::countr_zero(slots);
  return static_cast<std::size_t>(
      (std::uint64_t{node} * 0x9E3779B97F4A7C15ULL) >> shift);
}

} // namespace

bool NodeHistory::contains(node_index node) const noexcept {
  const node_index *items = data_.get();
  if (capacity_ <= kScanCapacity) {
    return std::find(items, items + size_, node) != items + size_;
  }
  const node_index *table = items + capacity_;
  const std::size_t slots = table_slots(capacity_);
  for (std::size_t slot = home_slot(node, slots);;
       slot = (slot + 1) & (slots - 1)) {
    if (table[slot] == node) {
      return true;
    }
    if (table[slot] == kEmptySlot) {
      return false;
    }
  }
}

void NodeHistory::table_insert(node_index node) noexcept {
  node_index *table = data_.get() + capacity_;
  const std::size_t slots = table_slots(capacity_);
  std::size_t slot = home_slot(node, slots);
  while (table[slot] != kEmptySlot) {
    slot = (slot + 1) & (slots - 1);
  }
  table[slot] = node;
}

void NodeHistory::grow() {
  if (capacity_ > std::numeric_limits<std::uint32_t>::max() / 4) {
    throw std::length_error("node history too large");
  }
  const std::uint32_t capacity = capacity_ == 0 ? 4 : 2 * capacity_;
  const std::size_t slots = table_slots(capacity);
  std::unique_ptr<node_index[]> data(new node_index[capacity + slots]);
  if (size_ > 0) {
    std::memcpy(data.get(), data_.get(), size_ * sizeof(node_index));
  }
  std::fill_n(data.get() + capacity, slots, kEmptySlot);
  data_ = std::move(data);
  capacity_ = capacity;
  if (slots > 0) {
    for (std::uint32_t k = 0; k < size_; ++k) {
      table_insert(data_[k]);
    }
  }
}

bool NodeHistory::insert(node_index node) {
  if (contains(node)) {
    return false;
  }
  if (size_ == capacity_) {
    grow();
  }
  data_[size_++] = node;
  if (capacity_ > kScanCapacity) {
    table_insert(node);
  }
  return true;
}

bool sorted_contains(std::span<const node_index> sorted,
                     node_index node) noexcept {
  if (sorted.size() <= 16) {
    return std::find(sorted.begin(), sorted.end(), node) != sorted.end();
  }
  return std::binary_search(sorted.begin(), sorted.end(), node);
}

} // namespace tarnwick
