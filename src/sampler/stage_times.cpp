/*
 * Sums nanoseconds per stage in process-wide atomic counters and prints them as one line on
 * standard error. Building a Call zeroes the counters and notes the usage and the clock; add then
 * collects spans from whichever threads report them, and the Call's destructor prints the totals
 * and differences. The counters are shared, so a second Call built meanwhile would wipe the first
 * one's sums.
 */
#include "sampler/stage_times.hpp"

#ifdef TARNWICK_STAGE_TIMES

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>

#include <sys/resource.h>

namespace tarnwick::stages {

namespace {

constexpr auto kStages = static_cast<std::size_t>(Stage::count);
// Indexed by the Stage value, so the order must match the enum; a missing last name would be a
// null pointer passed to %s.
constexpr std::array<const char *, kStages> kNames = {
    "copy",        "sort",         "numbering",    "allocate", "windows",
    "window_walk", "window_group", "window_heavy", "batches",  "batch_plan",
    "batch_draw",  "batch_fold",   "lines"};

std::array<std::atomic<std::uint64_t>, kStages> totals{};

struct Usage {
  std::uint64_t user_us;
  std::uint64_t system_us;
  std::uint64_t faults;
};

// RUSAGE_SELF covers all threads of the process, so user time can exceed wall time. For example, 2
// s and 500000 us become 2500000.
Usage usage() noexcept {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  const auto micros = [](const timeval &t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000U +
           static_cast<std::uint64_t>(t.tv_usec);
  };
  return {.user_us = micros(use.ru_utime),
          .system_us = micros(use.ru_stime),
          .faults = static_cast<std::uint64_t>(use.ru_minflt)};
}

} // namespace

std::uint64_t now_ns() noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void add(Stage stage, std::uint64_t ns) noexcept {
  // Relaxed order is enough, as each addition is atomic and no other data is published through the
  // totals.
  totals[static_cast<std::size_t>(stage)].fetch_add(ns,
                                                    std::memory_order_relaxed);
}

Call::Call() noexcept {
  for (auto &total : totals) {
    total.store(0, std::memory_order_relaxed);
  }
  const Usage use = usage();
  user_us_ = use.user_us;
  system_us_ = use.system_us;
  faults_ = use.faults;
  // Read last here and first in the destructor, which keeps both getrusage calls out of the wall
  // time.
  start_ = now_ns();
}

Call::~Call() {
  const std::uint64_t wall = now_ns() - start_;
  const Usage use = usage();
  std::fprintf(stderr,
               "tarnwick-stages total_ns=%llu user_us=%llu "
               "system_us=%llu faults=%llu",
               static_cast<unsigned long long>(wall),
               static_cast<unsigned long long>(use.user_us - user_us_),
               static_cast<unsigned long long>(use.system_us - system_us_),
               static_cast<unsigned long long>(use.faults - faults_));
  for (std::size_t k = 0; k < kStages; ++k) {
    std::fprintf(stderr, " %s_ns=%llu", kNames[k],
                 static_cast<unsigned long long>(
                     totals[k].load(std::memory_order_relaxed)));
  }
  std::fputc('\n', stderr);
}

} // namespace tarnwick::stages

#endif
