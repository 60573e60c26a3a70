#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sampler/node_history.hpp"
#include "types/types.hpp"

namespace tarnwick {

// A source's batch neighbours with O(1) membership: a scan of the sorted
// list while it is short, else a bitmap over the nodes when that is about as
// small as a table (a hub of a small graph), else a small open-addressing
// table, built from the list once per source and batch.
//
// The same three kinds of index as NodeHistory, and the same hashing, but
// not the same class: a history grows one insert at a time for the whole
// run, keeps its items in first-link order (a uniform draw is one index into
// them) and holds its first two in the object itself, since most nodes have
// one or two; this set is built at once from a list that already exists,
// never changes, and is tested far more often than it is built, which the
// 64-bit filter in front of every index pays for. A template over both would
// have to carry each one's costs into the other's hot path.
class NeighbourSet {
public:
  // `num_nodes` bounds the nodes that will be tested. Inline up to the
  // scan: most batches give a source one or two neighbours.
  void assign(std::span<const node_index> sorted, std::size_t num_nodes) {
    sorted_ = sorted;
    filter_ = 0;
    for (const node_index node : sorted) {
      filter_ |= std::uint64_t{1} << (node % kFilterBits);
    }
    if (sorted.size() <= kNeighbourScan) {
      index_ = Index::scan;
      return;
    }
    index(num_nodes);
  }
  bool contains(node_index node) const noexcept {
    // Most tested nodes are not neighbours: one bit of a 64-bit filter
    // rules them out before any index is read.
    if (((filter_ >> (node % kFilterBits)) & 1U) == 0) {
      return false;
    }
    if (index_ == Index::scan) {
      return std::ranges::any_of(
          sorted_, [node](node_index member) { return member == node; });
    }
    if (index_ == Index::bitmap) {
      return ((words_[node / NodeHistory::kWordBits] >>
               (node % NodeHistory::kWordBits)) &
              1U) != 0;
    }
    return NodeHistory::table_contains(words_.data(), words_.size(), node);
  }
  std::span<const node_index> items() const noexcept { return sorted_; }

private:
  enum class Index : std::uint8_t { scan, table, bitmap };
  static constexpr unsigned kFilterBits = 64;
  // Up to this many neighbours a scan is as fast as a table.
  static constexpr std::size_t kNeighbourScan = 8;
  // The table or bitmap of a list longer than a scan's.
  void index(std::size_t num_nodes);
  std::span<const node_index> sorted_;
  std::uint64_t filter_ = 0;      // bit (node % 64) of every member
  std::vector<node_index> words_; // the table's slots or the bitmap's words
  Index index_ = Index::scan;
};

} // namespace tarnwick
