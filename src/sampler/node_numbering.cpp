#include "sampler/node_numbering.hpp"

#include <algorithm>
#include <array>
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
// first positions. The edges are cut into chunks, runs of whole pieces in
// order: each chunk marks the ids it holds in a bitmap of its own, and a
// pass over the bitmaps' words keeps in each chunk's only the ids that no
// earlier chunk holds, counting them. A chunk's first ids then take the
// indices after the earlier chunks' ones, in the order the chunk meets
// them: it writes their slots (by id - `low` in `table`) and their values.
// No slot or word is written by two threads, and none is read while
// another thread writes it: a shared table of least positions, kept by
// compare-and-swap, moved its lines from core to core. A last pass reads
// the indices, counting the ids known so far for the batches' known counts:
// an id met for the first time has the index that count has reached.
class ParallelNumbering {
public:
  ParallelNumbering(std::span<const node_id> sources,
                    std::span<const node_id> targets,
                    std::span<const timestamp_t> timestamps, node_id low,
                    std::span<node_index> table, StopPoller *stop)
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
    // A few chunks a thread, for balance; at most kMostChunks, so that the
    // chunks' bitmaps together take at most half the table's memory.
    chunks_ = std::min({pieces_, kChunksPerThread * threads, kMostChunks});
    words_ = (table.size() + kWordBits - 1) / kWordBits;
  }

  void run(IndexedNodes &result) {
    mark_chunk_ids();
    keep_earliest_chunks();
    node_index ids = 0;
    for (std::size_t chunk = 0; chunk < chunks_; ++chunk) {
      first_index_[chunk] = ids;
      ids += firsts_in_[chunk].load(std::memory_order_relaxed);
    }
    result.ids.resize(ids);
    known_before_.resize(pieces_);
    batches_before_.assign(pieces_ + 1, 0);
    index_first_ids(result);
    seen_ = {}; // given back before the indices are read
    for (std::size_t piece = 0; piece < pieces_; ++piece) {
      batches_before_[piece + 1] += batches_before_[piece];
    }
    result.nodes_before.resize(timestamps_.empty() ? 0
                                                   : batches_before_.back());
    each_piece([&](std::size_t piece, std::size_t first, std::size_t end) {
      number(piece, first, end, result);
    });
  }

private:
  static constexpr std::size_t kWordBits = 64;
  // Loads this many edges ahead: past the caches, a lookup waits on memory.
  static constexpr std::size_t kAhead = 16;
  // Words of the chunks' bitmaps a task, in the pass over them.
  static constexpr std::size_t kWordsATask = 256;
  static constexpr std::size_t kChunksPerThread = 2;
  static constexpr std::size_t kMostChunks = 16;

  // Polls, then runs `body(piece, first, end)` on the piece's edges.
  template <typename Body>
  void run_piece(std::size_t piece, const Body &body) const {
    const std::size_t first = piece * piece_;
    const std::size_t end = std::min(sources_.size(), first + piece_);
    if (stop_ != nullptr) {
      stop_->poll(end - first);
    }
    body(piece, first, end);
  }

  // Runs `body` on every piece, the threads taking the pieces as they
  // finish the ones before.
  template <typename Body> void each_piece(const Body &body) const {
    alignas(kCacheLine) std::atomic<std::size_t> next{0};
    const auto threads = static_cast<std::size_t>(
        std::max(1, tbb::this_task_arena::max_concurrency()));
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, threads, 1),
        [&](const tbb::blocked_range<std::size_t> & /*range*/) {
          for (std::size_t piece = next.fetch_add(1, std::memory_order_relaxed);
               piece < pieces_;
               piece = next.fetch_add(1, std::memory_order_relaxed)) {
            run_piece(piece, body);
          }
        },
        tbb::simple_partitioner{});
  }

  std::size_t first_piece(std::size_t chunk) const {
    return chunk * pieces_ / chunks_;
  }

  // Runs `body(chunk, piece, first, end)` on every piece, each chunk's
  // pieces in order on one task.
  template <typename Body> void each_chunk(const Body &body) const {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, chunks_, 1),
        [&](const tbb::blocked_range<std::size_t> &range) {
          for (std::size_t chunk = range.begin(); chunk != range.end();
               ++chunk) {
            for (std::size_t piece = first_piece(chunk);
                 piece < first_piece(chunk + 1); ++piece) {
              run_piece(piece,
                        [&](std::size_t at, std::size_t first,
                            std::size_t end) { body(chunk, at, first, end); });
            }
          }
        },
        tbb::simple_partitioner{});
  }

  std::size_t offset(node_id id) const {
    return static_cast<std::size_t>(id - low_);
  }
  std::uint64_t *chunk_bits(std::size_t chunk) {
    return seen_.data() + chunk * words_;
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

  // Each chunk's bitmap of the ids it holds.
  void mark_chunk_ids() {
    seen_.resize(chunks_ * words_);
    each_chunk([&](std::size_t chunk, std::size_t piece, std::size_t first,
                   std::size_t end) {
      std::uint64_t *const bits = chunk_bits(chunk);
      if (piece == first_piece(chunk)) {
        std::fill_n(bits, words_, 0); // first touched by its own thread
      }
      const auto mark = [bits](std::size_t k) {
        bits[k / kWordBits] |= std::uint64_t{1} << (k % kWordBits);
      };
      for (std::size_t i = first; i < end; ++i) {
        mark(offset(sources_[i]));
        mark(offset(targets_[i]));
      }
    });
  }

  // Leaves in each chunk's bitmap only the ids no earlier chunk holds, and
  // counts them.
  void keep_earliest_chunks() {
    for (std::size_t chunk = 0; chunk < chunks_; ++chunk) {
      firsts_in_[chunk].store(0, std::memory_order_relaxed);
    }
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, words_, kWordsATask),
        [&](const tbb::blocked_range<std::size_t> &range) {
          std::array<node_index, kMostChunks> counts{};
          for (std::size_t w = range.begin(); w != range.end(); ++w) {
            std::uint64_t earlier = 0;
            for (std::size_t chunk = 0; chunk < chunks_; ++chunk) {
              std::uint64_t &bits = chunk_bits(chunk)[w];
              const std::uint64_t held = bits;
              bits = held & ~earlier;
              earlier |= held;
              counts[chunk] += static_cast<node_index>(std::popcount(bits));
            }
          }
          for (std::size_t chunk = 0; chunk < chunks_; ++chunk) {
            firsts_in_[chunk].fetch_add(counts[chunk],
                                        std::memory_order_relaxed);
          }
        });
  }

  // Each chunk indexes the ids it holds first, in the order it meets them,
  // and counts its pieces' batches and the ids known before each of its
  // pieces.
  void index_first_ids(IndexedNodes &result) {
    std::array<node_index, kMostChunks> next = first_index_;
    each_chunk([&](std::size_t chunk, std::size_t piece, std::size_t first,
                   std::size_t end) {
      std::uint64_t *const bits = chunk_bits(chunk);
      node_index index = next[chunk];
      known_before_[piece] = index;
      const auto keep = [&](node_id id) {
        const std::size_t k = offset(id);
        std::uint64_t &word = bits[k / kWordBits];
        const std::uint64_t bit = std::uint64_t{1} << (k % kWordBits);
        if ((word & bit) != 0) {
          word &= ~bit; // its later positions are not first
          table_[k] = index;
          result.ids[index++] = id;
        }
      };
      for (std::size_t i = first; i < end; ++i) {
        keep(sources_[i]);
        keep(targets_[i]);
      }
      next[chunk] = index;
      batches_before_[piece + 1] = count_batches(first, end);
    });
  }

  void number(std::size_t piece, std::size_t first, std::size_t end,
              IndexedNodes &result) const {
    std::size_t batch = batches_before_[piece];
    // The ids first seen before the piece, then before edge i.
    node_index known = known_before_[piece];
    for (std::size_t i = first; i < end; ++i) {
      if (i + kAhead < end) {
        __builtin_prefetch(&table_[offset(sources_[i + kAhead])]);
        __builtin_prefetch(&table_[offset(targets_[i + kAhead])]);
      }
      if (starts_batch(i)) {
        result.nodes_before[batch++] = known;
      }
      // Indices follow first appearance: an id met for the first time has
      // the index `known` has reached, an id met before a smaller one.
      const node_index source = table_[offset(sources_[i])];
      known += source == known ? 1 : 0;
      const node_index target = table_[offset(targets_[i])];
      known += target == known ? 1 : 0;
      result.sources[i] = source;
      result.targets[i] = target;
    }
  }

  std::span<const node_id> sources_;
  std::span<const node_id> targets_;
  std::span<const timestamp_t> timestamps_;
  node_id low_;
  std::span<node_index> table_; // by id - low_: written only for ids met
  StopPoller *stop_;
  std::size_t piece_ = 1;
  std::size_t pieces_ = 0;
  std::size_t chunks_ = 1;
  std::size_t words_ = 0;      // of a chunk's bitmap
  Buffer<std::uint64_t> seen_; // the chunks' bitmaps of ids
  std::array<std::atomic<node_index>, kMostChunks> firsts_in_{};
  std::array<node_index, kMostChunks> first_index_{};
  std::vector<std::size_t> batches_before_; // per piece, then the total
  std::vector<node_index> known_before_;    // per piece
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
    if (threaded && num_edges < std::numeric_limits<node_index>::max() / 2) {
      // Positions (two an edge) must fit in an index; the slots of ids
      // that never appear are never read.
      Buffer<node_index> table(range);
      ParallelNumbering(sources.first(num_edges), targets.first(num_edges),
                        timestamps, lowest, table, stop)
          .run(result);
      return result;
    }
    std::vector<node_index> table(range, kUnseen);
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
