#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "sampler/node_history.hpp"

namespace tarnwick {

namespace {

// Up to this many items a linear scan is as fast as hashing, and no index
// is kept. Histories are tested on every random draw, batch neighbours
// (usually one or two) less often, hence a smaller bound than theirs.
constexpr std::uint32_t kScanCapacity = 4;

} // namespace

void NodeHistory::index_insert(node_index node) noexcept {
  node_index *index = data() + capacity_;
  if (index_ == Index::bitmap) {
    index[node / NodeHistory::kWordBits] |= node_index{1}
                                            << (node % NodeHistory::kWordBits);
    return;
  }
  const std::size_t slots = index_words_;
  std::size_t slot = NodeHistory::home_slot(node, slots);
  while (index[slot] != NodeHistory::kEmptySlot) {
    slot = (slot + 1) & (slots - 1);
  }
  index[slot] = node;
}

void NodeHistory::grow(std::size_t num_nodes, HistoryStore &store) {
  if (capacity_ > std::numeric_limits<std::uint32_t>::max() / 4) {
    throw std::length_error("node history too large");
  }
  const std::uint32_t capacity = 2 * capacity_;
  // A table keeps its load at or below one half; a bitmap takes over once
  // it is the smaller of the two.
  const std::size_t bitmap_words =
      (num_nodes + NodeHistory::kWordBits - 1) / NodeHistory::kWordBits;
  const std::size_t table_slots = std::size_t{2} * capacity;
  Index index = Index::scan;
  std::size_t words = 0;
  if (capacity > kScanCapacity) {
    index = bitmap_words <= table_slots ? Index::bitmap : Index::table;
    words = index == Index::bitmap ? bitmap_words : table_slots;
  }
  node_index *const data = store.allocate(capacity + words);
  if (size_ > 0) {
    std::memcpy(data, this->data(), size_ * sizeof(node_index));
  }
  std::fill_n(data + capacity, words,
              index == Index::bitmap ? node_index{0} : NodeHistory::kEmptySlot);
  if (!is_inline()) {
    store.release(storage_.heap, std::size_t{capacity_} + index_words_);
  }
  storage_.heap = data;
  capacity_ = capacity;
  index_ = index;
  index_words_ = static_cast<std::uint32_t>(words);
  if (index != Index::scan) {
    for (std::uint32_t k = 0; k < size_; ++k) {
      index_insert(storage_.heap[k]);
    }
  }
}

bool NodeHistory::insert(node_index node, std::size_t num_nodes,
                         HistoryStore &store) {
  if (contains(node)) {
    return false;
  }
  append(node, num_nodes, store);
  return true;
}

void NodeHistory::append(node_index node, std::size_t num_nodes,
                         HistoryStore &store) {
  if (size_ == capacity_) {
    grow(num_nodes, store);
  }
  data()[size_++] = node;
  if (index_ != Index::scan) {
    index_insert(node);
  }
}

} // namespace tarnwick
