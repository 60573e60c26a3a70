#pragma once

#include <cstddef>

namespace tarnwick {

// How a run cuts its work. A step is what the threads do between two writes
// of console lines and two looks at the clock by the calling thread: small
// enough that lines come out within milliseconds of being made and that
// their records stay small, large enough that a step's start and end cost
// nothing next to it (about 10 to 50 ms of work on one core).
inline constexpr std::size_t kStepDraws = std::size_t{1} << 19U;
inline constexpr std::size_t kStepLinks = std::size_t{1} << 16U;
// The most slots of one edge that one task draws: an edge with a huge n is
// spread over the threads in pieces of this size.
inline constexpr std::size_t kPieceDraws = std::size_t{1} << 14U;
// Below this many draws or links, work runs on the calling thread alone:
// the machinery of a parallel loop would cost more than it saves.
inline constexpr std::size_t kParallelDraws = 2048;
inline constexpr std::size_t kParallelLinks = 2048;
// A node whose edges in one batch draw at least this many times (a hub) has
// them drawn in parallel within its own walk through a window.
inline constexpr std::size_t kHubDraws = 8192;
// A node whose walk through a window draws at least this many times, and at
// least 1/(kSplitShare * threads) of the window's draws, has its batches
// planned in order on one thread and drawn on all of them: below that share
// its walk ends before the window's other walks do, and splitting it only
// makes its thread wait.
inline constexpr std::size_t kSplitDraws = 4096;
inline constexpr std::size_t kSplitShare = 2;
// A split walk plans at most this many batches before they draw: each
// planned batch holds its plan until then, and a hub's walk through a large
// window at n = 1 has thousands of batches.
inline constexpr std::size_t kSplitBatches = 1024;
// Below this many draws a link, a large window is grouped on all threads:
// the walk of a window then takes less time than the grouping of the next
// one on one thread.
inline constexpr std::size_t kGroupDraws = 4;

// The same limits as one value, so that a sampler (and its tests) can cut
// its work otherwise.
struct WorkLimits {
  std::size_t step_draws = kStepDraws;
  std::size_t step_links = kStepLinks;
  std::size_t piece_draws = kPieceDraws;
  std::size_t parallel_draws = kParallelDraws;
  std::size_t parallel_links = kParallelLinks;
  std::size_t hub_draws = kHubDraws;
  std::size_t split_draws = kSplitDraws;
  std::size_t split_share = kSplitShare;
  std::size_t split_batches = kSplitBatches;
  std::size_t group_draws = kGroupDraws;
};

} // namespace tarnwick
