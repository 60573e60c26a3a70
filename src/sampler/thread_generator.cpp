#include "sampler/thread_generator.hpp"

#include <atomic>
#include <cstdint>
#include <random>

#include <unistd.h>

namespace tarnwick {

namespace {

// Bumped whenever a run finds itself in another process than the last run:
// every generator seeded in an earlier epoch is reseeded before it draws.
std::atomic<std::uint64_t> process_epoch{1};

// Constant-initialised, so a thread pays no set-up for it; it is seeded
// from the random device before its first draw on each thread.
thread_local Mt19937 generator;
thread_local std::uint64_t seeded_epoch = 0;

} // namespace

Mt19937 &thread_generator() {
  const std::uint64_t epoch = process_epoch.load(std::memory_order_relaxed);
  if (seeded_epoch != epoch) {
    std::random_device device;
    generator.seed(device());
    seeded_epoch = epoch;
  }
  return generator;
}

void note_process() {
  static std::atomic<pid_t> last_process{0};
  const pid_t process = ::getpid();
  if (last_process.exchange(process, std::memory_order_relaxed) != process) {
    process_epoch.fetch_add(1, std::memory_order_relaxed);
  }
}

} // namespace tarnwick
