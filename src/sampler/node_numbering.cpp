#include "sampler/node_numbering.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "sampler/polled_sort.hpp"
#include "sampler/stage_times.hpp"

namespace tarnwick {

namespace {

constexpr node_index kUnseen = std::numeric_limits<node_index>::max();

// The numbering on all threads. An id's index is the rank of its first
// position (2i for edge i's source, 2i + 1 for its target) among all ids'
// first positions: a first pass keeps each id's least position in `table`
// (by id - `low`, every slot kUnseen), a bit by position marks the first
// positions, each id's slot then takes its rank, and a last pass reads the
// indices, counting the first positions as it goes for the ids and the
// batches' known counts.
class ParallelNumbering {
public:
  ParallelNumbering(std::span<const node_id> sources,
                    std::span<const node_id> targets,
                    std::span<const timestamp_t> timestamps, node_id low,
                    std::vector<node_index> &table, StopPoller *stop)
      : sources_(sources), targets_(targets), timestamps_(timestamps),
        low_(low), table_(table), stop_(stop) {
    const std::size_t edges = sources.size();
    const auto threads = static_cast<std::size_t>(
        std::max(1, tbb::this_task_arena::max_concurrency()));
    // Several pieces a thread, each of many edges, so that the loads run
    // ahead within a piece and the pieces balance.
    constexpr std::size_t kPiecesPerThread = 8;
    constexpr std::size_t kMostEdges = std::size_t{1} << 16U;
    piece_ = std::clamp<std::size_t>(edges / (threads * kPiecesPerThread), 1,
                                     kMostEdges);
    pieces_ = (edges + piece_ - 1) / piece_;
  }

  void run(IndexedNodes &result) {
    batches_before_.assign(pieces_ + 1, 0);
    each_piece([&](std::size_t piece, std::size_t first, std::size_t end) {
      mark_first_positions(first, end);
      batches_before_[piece + 1] = count_batches(first, end);
    });
    for (std::size_t piece = 0; piece < pieces_; ++piece) {
      batches_before_[piece + 1] += batches_before_[piece];
    }
    mark_bits();
    result.ids.resize(ranked_);
    result.nodes_before.resize(timestamps_.empty() ? 0
                                                   : batches_before_.back());
    rank_slots(result);
    each_piece([&](std::size_t piece, std::size_t first, std::size_t end) {
      number(piece, first, end, result);
    });
  }

private:
  static constexpr std::size_t kWordBits = 64;
  // Loads this many edges ahead: past the caches, a lookup waits on memory.
  static constexpr std::size_t kAhead = 16;
  // Slots of the table a task, in the passes over it.
  static constexpr std::size_t kSlotsATask = std::size_t{1} << 14U;

  // Runs `body` on every piece, the threads taking the pieces in order: in
  // the first pass, an id met in a piece was then most often met before
  // in an earlier one, whose position it keeps without a locked write.
  template <typename Body> void each_piece(const Body &body) const {
    const std::size_t edges = sources_.size();
    alignas(kCacheLine) std::atomic<std::size_t> next{0};
    const auto threads = static_cast<std::size_t>(
        std::max(1, tbb::this_task_arena::max_concurrency()));
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, threads, 1),
        [&](const tbb::blocked_range<std::size_t> & /*range*/) {
          for (std::size_t piece = next.fetch_add(1, std::memory_order_relaxed);
               piece < pieces_;
               piece = next.fetch_add(1, std::memory_order_relaxed)) {
            const std::size_t first = piece * piece_;
            const std::size_t end = std::min(edges, first + piece_);
            if (stop_ != nullptr) {
              stop_->poll(end - first);
            }
            body(piece, first, end);
          }
        },
        tbb::simple_partitioner{});
  }

  template <typename Body> void each_slot(const Body &body) const {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, table_.size(), kSlotsATask),
        [&](const tbb::blocked_range<std::size_t> &range) {
          for (std::size_t k = range.begin(); k != range.end(); ++k) {
            body(k);
          }
        });
  }

  node_index &slot(node_id id) const {
    return table_[static_cast<std::size_t>(id - low_)];
  }

  bool starts_batch(std::size_t i) const {
    return !timestamps_.empty() &&
           (i == 0 || timestamps_[i] != timestamps_[i - 1]);
  }

  std::size_t count_batches(std::size_t first, std::size_t end) const {
    std::size_t batches = 0;
    for (std::size_t i = first; i < end; ++i) {
      batches += starts_batch(i) ? 1 : 0;
    }
    return batches;
  }

  // Keeps the least of the positions seen at each id's slot.
  void mark_first_positions(std::size_t first, std::size_t end) const {
    const auto keep_least = [](node_index &at, node_index position) {
      std::atomic_ref<node_index> ref(at);
      node_index seen = ref.load(std::memory_order_relaxed);
      while (position < seen &&
             !ref.compare_exchange_weak(seen, position,
                                        std::memory_order_relaxed)) {
      }
    };
    for (std::size_t i = first; i < end; ++i) {
      if (i + kAhead < end) {
        __builtin_prefetch(&slot(sources_[i + kAhead]), 1);
        __builtin_prefetch(&slot(targets_[i + kAhead]), 1);
      }
      const auto position = static_cast<node_index>(2 * i);
      keep_least(slot(sources_[i]), position);
      keep_least(slot(targets_[i]), position + 1);
    }
  }

  // A bit for every id's first position, and the bits before each word.
  void mark_bits() {
    const std::size_t words = (2 * sources_.size() + kWordBits - 1) / kWordBits;
    firsts_.assign(words, 0);
    each_slot([&](std::size_t k) {
      const node_index position = table_[k];
      if (position != kUnseen) {
        std::atomic_ref<std::uint64_t>(firsts_[position / kWordBits])
            .fetch_or(std::uint64_t{1} << (position % kWordBits),
                      std::memory_order_relaxed);
      }
    });
    before_.resize(words);
    node_index ranked = 0;
    for (std::size_t w = 0; w < words; ++w) {
      before_[w] = ranked;
      ranked += static_cast<node_index>(std::popcount(firsts_[w]));
    }
    ranked_ = ranked;
  }

  // Each id's slot takes its index, and the ids their values.
  void rank_slots(IndexedNodes &result) const {
    each_slot([&](std::size_t k) {
      const node_index position = table_[k];
      if (position != kUnseen) {
        const node_index index = rank(position);
        table_[k] = index;
        // In 64 bits: a slot may lie 2^31 or more above the lowest id.
        result.ids[index] = static_cast<node_id>(std::int64_t{low_} +
                                                 static_cast<std::int64_t>(k));
      }
    });
  }

  bool is_first(node_index position) const {
    return ((firsts_[position / kWordBits] >> (position % kWordBits)) & 1U) !=
           0;
  }

  // The first positions before `position`.
  node_index rank(node_index position) const {
    const std::size_t word = position / kWordBits;
    const std::uint64_t below =
        (std::uint64_t{1} << (position % kWordBits)) - 1;
    return before_[word] +
           static_cast<node_index>(std::popcount(firsts_[word] & below));
  }

  void number(std::size_t piece, std::size_t first, std::size_t end,
              IndexedNodes &result) const {
    std::size_t batch = batches_before_[piece];
    // The ids first seen before the piece, then before edge i.
    node_index known = rank(static_cast<node_index>(2 * first));
    for (std::size_t i = first; i < end; ++i) {
      if (i + kAhead < end) {
        __builtin_prefetch(&slot(sources_[i + kAhead]));
        __builtin_prefetch(&slot(targets_[i + kAhead]));
      }
      if (starts_batch(i)) {
        result.nodes_before[batch++] = known;
      }
      const auto position = static_cast<node_index>(2 * i);
      result.sources[i] = slot(sources_[i]);
      result.targets[i] = slot(targets_[i]);
      known += (is_first(position) ? 1 : 0) + (is_first(position + 1) ? 1 : 0);
    }
  }

  std::span<const node_id> sources_;
  std::span<const node_id> targets_;
  std::span<const timestamp_t> timestamps_;
  node_id low_;
  std::vector<node_index> &table_;
  StopPoller *stop_;
  std::size_t piece_ = 1;
  std::size_t pieces_ = 0;
  std::vector<std::size_t> batches_before_; // per piece, then the total
  std::vector<std::uint64_t> firsts_;       // a bit by position
  std::vector<node_index> before_;          // per word of `firsts_`
  node_index ranked_ = 0;
};

// The least and the greatest id, on all threads when `threaded`.
std::pair<node_id, node_id> id_bounds(std::span<const node_id> sources,
                                      std::span<const node_id> targets,
                                      bool threaded) {
  using Bounds = std::pair<node_id, node_id>;
  // Plain loops, one an array, which vectorise where minmax_element does
  // not.
  const auto bounds = [&](std::size_t first, std::size_t end, Bounds seen) {
    for (const std::span<const node_id> ids : {sources, targets}) {
      node_id low = seen.first;
      node_id high = seen.second;
      for (std::size_t i = first; i < end; ++i) {
        low = std::min(low, ids[i]);
        high = std::max(high, ids[i]);
      }
      seen = {low, high};
    }
    return seen;
  };
  const Bounds start{sources[0], sources[0]};
  if (!threaded) {
    return bounds(0, sources.size(), start);
  }
  constexpr std::size_t kGrain = std::size_t{1} << 16U;
  return tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, sources.size(), kGrain), start,
      [&](const tbb::blocked_range<std::size_t> &range, Bounds seen) {
        return bounds(range.begin(), range.end(), seen);
      },
      [](Bounds a, Bounds b) {
        return Bounds{std::min(a.first, b.first), std::max(a.second, b.second)};
      });
}

// The numbering on the calling thread, through `slot`, which gives an id's
// slot of a table (every slot kUnseen at first). With `kLoadAhead` (a table
// by id, past the caches) the slots are loaded ahead, since each edge's two
// lookups would otherwise wait for memory one after another. Pieces of
// edges between polls, each loop with no test it can leave out.
template <bool kLoadAhead, typename Slot>
void number_serially(std::span<const node_id> sources,
                     std::span<const node_id> targets,
                     std::span<const timestamp_t> timestamps, StopPoller *stop,
                     const Slot &slot, IndexedNodes &result) {
  const std::size_t num_edges = sources.size();
  const auto number = [&](node_id id) {
    node_index &at = slot(id);
    if (at == kUnseen) {
      at = static_cast<node_index>(result.ids.size());
      result.ids.push_back(id);
    }
    return at;
  };
  constexpr std::size_t kAhead = 16;
  constexpr std::size_t kPiece = 1024;
  const auto number_edges = [&](std::size_t first, std::size_t end,
                                auto with_timestamps) {
    for (std::size_t i = first; i < end; ++i) {
      if constexpr (kLoadAhead) {
        // Past the end, the prefetch of the last edge again: no test.
        const std::size_t ahead = std::min(i + kAhead, num_edges - 1);
        __builtin_prefetch(&slot(sources[ahead]));
        __builtin_prefetch(&slot(targets[ahead]));
      }
      if constexpr (decltype(with_timestamps)::value) {
        // With timestamps, a batch's known count is the number of ids at
        // its first edge: ids are numbered in edge order.
        if (timestamps[i] != timestamps[i - 1]) {
          result.nodes_before.push_back(
              static_cast<node_index>(result.ids.size()));
        }
      }
      result.sources[i] = number(sources[i]);
      result.targets[i] = number(targets[i]);
    }
  };
  if (!timestamps.empty()) {
    result.nodes_before.push_back(0);
  }
  result.sources[0] = number(sources[0]);
  result.targets[0] = number(targets[0]);
  for (std::size_t first = 1; first < num_edges; first += kPiece) {
    const std::size_t end = std::min(num_edges, first + kPiece);
    if (stop != nullptr) {
      stop->poll(StopPoller::kClockWork);
    }
    if (timestamps.empty()) {
      number_edges(first, end, std::false_type{});
    } else {
      number_edges(first, end, std::true_type{});
    }
  }
}

} // namespace

IndexedNodes index_nodes(std::span<const node_id> sources,
                         std::span<const node_id> targets,
                         std::span<const timestamp_t> timestamps,
                         StopPoller *stop, std::size_t parallel_edges) {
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
  const bool threaded = num_edges >= parallel_edges &&
                        tbb::this_task_arena::max_concurrency() > 1;
  const auto [lowest, highest] =
      id_bounds(sources.first(num_edges), targets.first(num_edges), threaded);
  const std::int64_t low = lowest;
  const std::int64_t high = highest;
  const auto range = static_cast<std::uint64_t>(high - low) + 1;

  if (range <= 4 * std::uint64_t{num_edges} + 4096) {
    // Ids within a compact range (the usual case): a table by id.
    std::vector<node_index> table(range, kUnseen);
    // Positions (two an edge) are kept in the table, below `kUnseen`.
    if (threaded && num_edges < std::numeric_limits<node_index>::max() / 2) {
      ParallelNumbering(sources.first(num_edges), targets.first(num_edges),
                        timestamps, lowest, table, stop)
          .run(result);
      return result;
    }
    number_serially<true>(
        sources.first(num_edges), targets.first(num_edges), timestamps, stop,
        [&](node_id id) -> node_index & {
          return table[static_cast<std::size_t>(id - low)];
        },
        result);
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
  std::vector<node_index> table(distinct.size(), kUnseen);
  number_serially<false>(
      sources.first(num_edges), targets.first(num_edges), timestamps, stop,
      [&](node_id id) -> node_index & {
        return table[static_cast<std::size_t>(
            std::lower_bound(distinct.begin(), distinct.end(), id) -
            distinct.begin())];
      },
      result);
  return result;
}

} // namespace tarnwick
