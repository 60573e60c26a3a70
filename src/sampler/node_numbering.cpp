#include "sampler/node_numbering.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "sampler/polled_sort.hpp"
#include "sampler/stage_times.hpp"

namespace tarnwick {

namespace {

constexpr node_index kUnseen = std::numeric_limits<node_index>::max();
// The edges of one task of the parallel numbering.
constexpr std::size_t kNumberingChunk = std::size_t{1} << 16U;

// A table slot holding an index rather than a position.
constexpr node_index kIndexTag = node_index{1} << 31U;

// Whether to number in parallel: with enough threads to gain from passes
// that add up to more work than the serial one, enough edges for several
// tasks, and every occurrence's position (2 * edge + side) below kIndexTag.
bool number_in_parallel(std::size_t num_edges) {
  return num_edges >= 4 * kNumberingChunk &&
         tbb::this_task_arena::max_concurrency() >= 4 &&
         num_edges < kIndexTag / 2;
}

// The compact-range numbering in parallel, as the serial pass numbers: a
// node's index is the rank of its first occurrence. Each task owns a part
// of the id range, small enough to stay in its core's cache, and reads all
// the edges in order, keeping the position (2 * edge + side) of the first
// occurrence of each of its ids; the chunks of edges then count, list and
// number the first occurrences in edge order (a slot then takes its id's
// index, tagged, which no position equals), and map every occurrence
// through the table. Four passes instead of one, but each spread over the
// threads.
void index_dense_in_parallel(std::span<const node_id> sources,
                             std::span<const node_id> targets,
                             std::span<const timestamp_t> timestamps,
                             std::int64_t low, std::size_t range,
                             StopPoller *stop, IndexedNodes &result) {
  const std::size_t num_edges = result.sources.size();
  const std::size_t chunks =
      (num_edges + kNumberingChunk - 1) / kNumberingChunk;
  const std::unique_ptr<node_index[]> table(new node_index[range]);
  const auto offset = [low](node_id id) {
    return static_cast<std::size_t>(id - low);
  };
  const auto poll = [stop](std::size_t work) {
    if (stop != nullptr) {
      stop->poll(work);
    }
  };
  const std::size_t parts = std::max<std::size_t>(
      1, static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()));
  tbb::parallel_for(std::size_t{0}, parts, [&](std::size_t part) {
    const std::size_t first = range * part / parts;
    const auto size =
        static_cast<std::uint32_t>(range * (part + 1) / parts - first);
    node_index *const slots = table.get() + first;
    std::fill_n(slots, size, kUnseen);
    // Offsets within the part in 32-bit arithmetic (the range fits): an id
    // below the part wraps to a large one.
    const auto base =
        static_cast<std::uint32_t>(low + static_cast<std::int64_t>(first));
    const node_id *const from = sources.data();
    const node_id *const to = targets.data();
    const auto mark = [slots](std::uint32_t k, std::size_t position) {
      if (slots[k] == kUnseen) {
        slots[k] = static_cast<node_index>(position);
      }
    };
    for (std::size_t i = 0; i < num_edges; ++i) {
      if ((i & (kNumberingChunk - 1)) == 0) {
        poll(kNumberingChunk);
      }
      const std::uint32_t source = static_cast<std::uint32_t>(from[i]) - base;
      const std::uint32_t target = static_cast<std::uint32_t>(to[i]) - base;
      if (source < size) {
        mark(source, 2 * i);
      }
      if (target < size) {
        mark(target, 2 * i + 1);
      }
    }
  });
  const auto each_chunk = [&](const auto &body) {
    tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t chunk) {
      poll(kNumberingChunk);
      const std::size_t first = chunk * kNumberingChunk;
      body(chunk, first, std::min(num_edges, first + kNumberingChunk));
    });
  };
  const auto is_first = [&](node_id id, std::size_t position) {
    return table[offset(id)] == position;
  };
  const auto batch_starts = [&](std::size_t i) {
    return !timestamps.empty() &&
           (i == 0 || timestamps[i] != timestamps[i - 1]);
  };
  // Per chunk: its first occurrences and its batches; then where each
  // chunk's start in the lists.
  std::vector<std::size_t> firsts(chunks + 1, 0);
  std::vector<std::size_t> batches(chunks + 1, 0);
  each_chunk([&](std::size_t chunk, std::size_t first, std::size_t last) {
    std::size_t found = 0;
    std::size_t starts = 0;
    for (std::size_t i = first; i < last; ++i) {
      starts += batch_starts(i) ? 1 : 0;
      found += is_first(sources[i], 2 * i) ? 1 : 0;
      found += is_first(targets[i], 2 * i + 1) ? 1 : 0;
    }
    firsts[chunk + 1] = found;
    batches[chunk + 1] = starts;
  });
  for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
    firsts[chunk + 1] += firsts[chunk];
    batches[chunk + 1] += batches[chunk];
  }
  result.ids.resize(firsts[chunks]);
  result.known.resize(batches[chunks]);
  each_chunk([&](std::size_t chunk, std::size_t first, std::size_t last) {
    std::size_t next = firsts[chunk];
    std::size_t batch = batches[chunk];
    const auto number = [&](node_id id, std::size_t position) {
      node_index &slot = table[offset(id)];
      if (slot == position) {
        slot = static_cast<node_index>(next) | kIndexTag;
        result.ids[next++] = id;
      }
    };
    for (std::size_t i = first; i < last; ++i) {
      if (batch_starts(i)) {
        result.known[batch++] = static_cast<node_index>(next);
      }
      number(sources[i], 2 * i);
      number(targets[i], 2 * i + 1);
    }
  });
  each_chunk([&](std::size_t, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      result.sources[i] = table[offset(sources[i])] & ~kIndexTag;
      result.targets[i] = table[offset(targets[i])] & ~kIndexTag;
    }
  });
}

} // namespace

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
      result.known.push_back(static_cast<node_index>(result.ids.size()));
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
  if (range <= 4 * std::uint64_t{num_edges} + 4096 &&
      number_in_parallel(num_edges)) {
    index_dense_in_parallel(sources.first(num_edges), targets.first(num_edges),
                            timestamps, low, static_cast<std::size_t>(range),
                            stop, result);
    return result;
  }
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
