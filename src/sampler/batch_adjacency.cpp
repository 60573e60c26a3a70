/*
 * Groups a batch's links by node into one flat neighbour array, with offsets marking each key's
 * range and a table leading from a node's slot to its key. A build counts the links per key, fills
 * the ranges, then sorts, dedupes and compacts them. The slot table is not cleared between
 * batches, so a lookup by node has to confirm its hit against the current keys.
 */
#include "sampler/batch_adjacency.hpp"

#include <algorithm>

#include "sampler/key_slots.hpp"
#include "sampler/work_limits.hpp"

namespace tarnwick {

void BatchAdjacency::build(std::span<const node_index> sources,
                           std::span<const node_index> targets,
                           bool is_directed, const NodeSlots &node_slots,
                           StopPoller *stop) {
  // A counting sort by key, linear in the batch: no comparison sort of
  // the links, and every pass can poll.
  const auto poll = [stop](std::size_t i) {
    // True at i = 0, 1024, 2048 and so on, which keeps the cost of polling off most links.
    if (stop != nullptr && (i & 0x3FFU) == 0) {
      stop->poll(StopPoller::kClockWork);
    }
  };
  // The table only grows, and resize fills just the new entries with the all-ones mark; older
  // entries keep their values.
  if (slots_.size() < node_slots.size()) {
    slots_.resize(node_slots.size(), ~std::uint32_t{0});
  }
  keys_.clear();
  offsets_.clear();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    poll(i);
    count_key(sources[i], node_slots(sources[i]), slots_, keys_, offsets_);
    if (!is_directed) {
      count_key(targets[i], node_slots(targets[i]), slots_, keys_, offsets_);
    }
  }
  // Counts of 2, 1, 3 become offsets 0, 2, 3, 6: one entry more than there are keys, the last
  // being the total.
  counts_to_offsets(offsets_);

  neighbours_.resize(offsets_.back());
  // These start as write cursors at each range's beginning. After the fill each stands one past
  // its key's last neighbour, which is what the dedupe step reads.
  ends_.assign(offsets_.begin(), offsets_.end() - 1);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    poll(i);
    neighbours_[ends_[slots_[node_slots(sources[i])]]++] = targets[i];
    if (!is_directed) {
      neighbours_[ends_[slots_[node_slots(targets[i])]]++] = sources[i];
    }
  }

  dedupe_neighbours(stop);
}

void BatchAdjacency::dedupe_neighbours(StopPoller *stop) {
  // Repeated links leave one copy each.
  const std::size_t keys = keys_.size();
  // Touches only its own slot's range and end, so slots can be handled in parallel.
  const auto dedupe = [this](std::size_t slot) {
    node_index *first = neighbours_.data() + offsets_[slot];
    node_index *last = neighbours_.data() + ends_[slot];
    std::sort(first, last);
    ends_[slot] =
        static_cast<std::size_t>(std::unique(first, last) - neighbours_.data());
  };
  for_each_slot(keys, neighbours_.size() >= kParallelLinks, stop, dedupe);
  std::size_t kept = 0;
  // Must run in slot order: `kept` never passes `first`, so moving left overwrites no range still
  // to be read. Offsets 0, 3, 5 with ends 2, 5 become 0, 2, 4.
  for (std::size_t slot = 0; slot < keys; ++slot) {
    const std::size_t first = offsets_[slot];
    const std::size_t count = ends_[slot] - first;
    offsets_[slot] = kept;
    if (first == kept) { // already in place; std::copy may not overlap so
      kept += count;
      continue;
    }
    std::copy(neighbours_.begin() + static_cast<std::ptrdiff_t>(first),
              neighbours_.begin() + static_cast<std::ptrdiff_t>(first + count),
              neighbours_.begin() + static_cast<std::ptrdiff_t>(kept));
    kept += count;
  }
  offsets_[keys] = kept;
  neighbours_.resize(kept);
}

std::span<const node_index>
BatchAdjacency::neighbours_of(node_index node) const noexcept {
  if (node >= slots_.size()) {
    return {};
  }
  const std::uint32_t slot = slots_[node];
  // The range test comes first to keep the read of keys_ in bounds, and it also rejects the
  // all-ones mark. If node 7 once had slot 2 and keys_[2] is now 4, the second test rejects it.
  if (slot >= keys_.size() || keys_[slot] != node) {
    return {}; // left over from an earlier batch
  }
  return neighbours(slot);
}

} // namespace tarnwick
