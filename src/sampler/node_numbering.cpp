#include "sampler/node_numbering.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>

#include "sampler/polled_sort.hpp"
#include "sampler/stage_times.hpp"

namespace tarnwick {

IndexedNodes index_nodes(std::span<const node_id> sources,
                         std::span<const node_id> targets,
                         std::span<const timestamp_t> timestamps,
                         StopPoller *stop) {
  const stages::Timer timer(stages::Stage::numbering);
  IndexedNodes result;
  const std::size_t num_edges = std::min(sources.size(), targets.size());
  if (!timestamps.empty() && timestamps.size() != num_edges) {
    throw std::invalid_argument("index_nodes: one timestamp per edge");
  }
  result.sources.resize(num_edges);
  result.targets.resize(num_edges);
  if (num_edges == 0) {
    return result;
  }
  // A plain loop, which vectorises where minmax_element does not.
  node_id lowest = sources[0];
  node_id highest = sources[0];
  for (std::size_t i = 0; i < num_edges; ++i) {
    lowest = std::min({lowest, sources[i], targets[i]});
    highest = std::max({highest, sources[i], targets[i]});
  }
  const std::int64_t low = lowest;
  const std::int64_t high = highest;
  const auto range = static_cast<std::uint64_t>(high - low) + 1;

  // With timestamps, a batch's known count is the number of ids at its
  // first edge: ids are numbered in edge order.
  const auto note_batch = [&](std::size_t i) {
    if (!timestamps.empty() && (i == 0 || timestamps[i] != timestamps[i - 1])) {
      result.nodes_before.push_back(static_cast<node_index>(result.ids.size()));
    }
  };
  const auto poll = [stop](std::size_t i) {
    if (stop != nullptr && (i & 0x3FFU) == 0) {
      stop->poll(StopPoller::kClockWork);
    }
  };
  constexpr node_index unseen = std::numeric_limits<node_index>::max();
  const auto number = [&](node_index &slot, node_id id) {
    if (slot == unseen) {
      slot = static_cast<node_index>(result.ids.size());
      result.ids.push_back(id);
    }
    return slot;
  };
  if (range <= 4 * std::uint64_t{num_edges} + 4096) {
    // Ids within a compact range (the usual case): a table by id.
    std::vector<node_index> table(range, unseen);
    const auto slot = [&](node_id id) -> node_index & {
      return table[static_cast<std::size_t>(id - low)];
    };
    // The table's slots are loaded ahead: past the caches, each edge's two
    // lookups would otherwise wait for memory one after another.
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < num_edges; ++i) {
      poll(i);
      if (i + kAhead < num_edges) {
        __builtin_prefetch(&slot(sources[i + kAhead]));
        __builtin_prefetch(&slot(targets[i + kAhead]));
      }
      note_batch(i);
      result.sources[i] = number(slot(sources[i]), sources[i]);
      result.targets[i] = number(slot(targets[i]), targets[i]);
    }
    return result;
  }

  // Sparse ids: a table by rank among the distinct ids.
  std::vector<node_id> distinct;
  distinct.reserve(2 * num_edges);
  distinct.insert(distinct.end(), sources.begin(),
                  sources.begin() + static_cast<std::ptrdiff_t>(num_edges));
  distinct.insert(distinct.end(), targets.begin(),
                  targets.begin() + static_cast<std::ptrdiff_t>(num_edges));
  polled_sort(distinct, std::less<>{}, stop);
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<node_index> table(distinct.size(), unseen);
  const auto slot = [&](node_id id) -> node_index & {
    return table[static_cast<std::size_t>(
        std::lower_bound(distinct.begin(), distinct.end(), id) -
        distinct.begin())];
  };
  for (std::size_t i = 0; i < num_edges; ++i) {
    poll(i);
    note_batch(i);
    result.sources[i] = number(slot(sources[i]), sources[i]);
    result.targets[i] = number(slot(targets[i]), targets[i]);
  }
  return result;
}

} // namespace tarnwick
