#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "sampler/stop_poller.hpp"
#include "types/types.hpp"

namespace tarnwick {

// The first pass of a counting sort of links by node. Returns the slot of
// `key` among the keys seen so far, in order of first appearance, and
// counts one more link for it. `slots` is a table by the nodes' slots
// (`local` is the key's, NodeSlots) that is never cleared between sorts: an
// entry counts only while its key agrees.
template <typename Count>
std::uint32_t
count_key(node_index key, node_index local, std::vector<std::uint32_t> &slots,
          std::vector<node_index> &keys, std::vector<Count> &counts) {
  std::uint32_t slot = slots[local];
  if (slot >= keys.size() || keys[slot] != key) {
    slot = static_cast<std::uint32_t>(keys.size());
    slots[local] = slot;
    keys.push_back(key);
    counts.push_back(0);
  }
  ++counts[slot];
  return slot;
}

// Turns the counts into offsets (each the sum of the counts before it) and
// appends the total.
template <typename Count> void counts_to_offsets(std::vector<Count> &counts) {
  Count total = 0;
  for (Count &count : counts) {
    total += std::exchange(count, total);
  }
  counts.push_back(total);
}

// Runs `body` on every key slot, on the calling thread alone unless
// `parallel`; in parallel, each piece of slots polls `stop` first.
template <typename Body>
void for_each_slot(std::size_t slots, bool parallel, StopPoller *stop,
                   const Body &body) {
  if (!parallel) {
    for (std::size_t slot = 0; slot < slots; ++slot) {
      body(slot);
    }
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, slots, 64),
                    [&](const tbb::blocked_range<std::size_t> &range) {
                      if (stop != nullptr) {
                        stop->poll(range.size());
                      }
                      for (std::size_t slot = range.begin();
                           slot != range.end(); ++slot) {
                        body(slot);
                      }
                    });
}

} // namespace tarnwick
