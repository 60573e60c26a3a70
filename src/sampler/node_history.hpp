#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "types/types.hpp"

namespace tarnwick {

// The nodes one node was linked to in processed batches, in the order they
// were first linked. Indexable, so a uniform draw is one index. Membership is
// a scan while the set is small, then an open-addressing probe, and for a
// hub a bitmap over all nodes, whichever is smaller. One allocation holds the
// items and the index.
class NodeHistory {
public:
  NodeHistory() = default;
  NodeHistory(NodeHistory &&) noexcept = default;
  NodeHistory &operator=(NodeHistory &&) noexcept = default;

  bool contains(node_index node) const noexcept {
    const node_index *items = data_.get();
    switch (index_) {
    case Index::scan:
      for (std::uint32_t k = 0; k < size_; ++k) {
        if (items[k] == node) {
          return true;
        }
      }
      return false;
    case Index::bitmap:
      return ((items[capacity_ + node / kWordBits] >> (node % kWordBits)) &
              1U) != 0;
    case Index::table:
      break;
    }
    const node_index *table = items + capacity_;
    const std::size_t mask = index_words_ - 1;
    for (std::size_t slot = home_slot(node, index_words_);;
         slot = (slot + 1) & mask) {
      if (table[slot] == node) {
        return true;
      }
      if (table[slot] == kEmptySlot) {
        return false;
      }
    }
  }
  // Starts loading what contains(node) will read.
  void prefetch(node_index node) const noexcept {
    const node_index *index = data_.get() + capacity_;
    switch (index_) {
    case Index::scan:
      return;
    case Index::bitmap:
      __builtin_prefetch(index + node / kWordBits);
      return;
    case Index::table:
      __builtin_prefetch(index + home_slot(node, index_words_));
      return;
    }
  }
  // False when the node was already there. `num_nodes` is the size of the
  // node universe, which bounds the bitmap.
  bool insert(node_index node, std::size_t num_nodes);
  std::uint32_t size() const noexcept { return size_; }
  std::span<const node_index> items() const noexcept {
    return {data_.get(), size_};
  }
  // The membership bitmap, one bit per node index in 32-bit words; empty
  // unless the history is large enough to keep one.
  std::span<const node_index> bitmap() const noexcept {
    if (index_ != Index::bitmap) {
      return {};
    }
    return {data_.get() + capacity_, index_words_};
  }

  static constexpr node_index kEmptySlot = ~node_index{0};
  static constexpr unsigned kWordBits = 32;
  // Fibonacci hashing: the top bits of the product spread nearby indices.
  static std::size_t home_slot(node_index node, std::size_t slots) noexcept {
    const auto shift = static_cast<unsigned>(64 - std::countr_zero(slots));
    return static_cast<std::size_t>(
        (std::uint64_t{node} * 0x9E3779B97F4A7C15ULL) >> shift);
  }

private:
  enum class Index : std::uint8_t { scan, table, bitmap };
  void grow(std::size_t num_nodes);
  void index_insert(node_index node) noexcept;

  std::unique_ptr<node_index[]> data_;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
  std::uint32_t index_words_ = 0;
  Index index_ = Index::scan;
};

} // namespace tarnwick
