#pragma once

#include <cstdint>

namespace tarnwick::stages {

// Where one call's time goes, for performance work: built with
// TARNWICK_STAGE_TIMES (CMake -DTARNWICK_STAGE_TIMES=ON), every call writes
// one line of stage times to the standard error (bench/stage_times.py reads
// them); without it the timers are empty and cost nothing.
enum class Stage : std::uint8_t {
  copy,         // the input copied out of the caller's arrays
  sort,         // the timestamp order
  numbering,    // node ids to indices, and the batches' known counts
  allocate,     // the result arrays
  windows,      // windows of small batches: walked, the next one grouped
  window_walk,  // of which the walks (on the threads)
  window_group, // and the grouping of the next window beside them
  window_heavy, // the walks of the windows' heaviest nodes (one each)
  batches,      // large batches, source by source
  batch_plan,   // of which their counting and planning
  batch_draw,   // their draws
  batch_fold,   // and their folding into the histories
  lines,        // console lines written
  count
};

#ifdef TARNWICK_STAGE_TIMES

std::uint64_t now_ns() noexcept;
void add(Stage stage, std::uint64_t ns) noexcept;

class Timer {
public:
  explicit Timer(Stage stage) noexcept : stage_(stage), start_(now_ns()) {}
  ~Timer() { add(stage_, now_ns() - start_); }
  Timer(const Timer &) = delete;
  Timer &operator=(const Timer &) = delete;

private:
  Stage stage_;
  std::uint64_t start_;
};

// One call: resets the times when made, writes them when it ends, with the
// call's wall time, its processor times and its page faults.
class Call {
public:
  Call() noexcept;
  ~Call();
  Call(const Call &) = delete;
  Call &operator=(const Call &) = delete;

private:
  std::uint64_t start_;
  std::uint64_t user_us_;
  std::uint64_t system_us_;
  std::uint64_t faults_;
};

#else

class Timer {
public:
  explicit Timer(Stage /*stage*/) noexcept {}
};

class Call {};

#endif

} // namespace tarnwick::stages
