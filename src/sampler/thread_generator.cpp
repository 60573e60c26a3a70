#include "sampler/thread_generator.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <random>

#include <pthread.h>
#include <tbb/global_control.h>
#include <unistd.h>

namespace tarnwick {

namespace {

// Bumped in every forked child (and whenever a run finds itself in another
// process than the last run, for a fork that skipped the handlers): every
// generator seeded in an earlier epoch is reseeded before it draws.
std::atomic<std::uint64_t> process_epoch{1};

// Constant-initialised, so a thread pays no set-up for it; it is seeded
// from the random device before its first draw on each thread.
thread_local Mt19937 generator;
thread_local std::uint64_t seeded_epoch = 0;

// The handle by which the pool's workers can be waited for (oneTBB's
// finalize), taken at every run that finds none. Held from before a fork to
// after it, so that no run takes it meanwhile. Never destroyed: a handle
// released at exit could outlive the library's own state.
struct PoolHandle {
  std::mutex mutex;
  tbb::task_scheduler_handle handle;
};
PoolHandle &pool_handle() {
  static auto *const pool = new PoolHandle;
  return *pool;
}

void before_fork() {
  PoolHandle &pool = pool_handle();
  pool.mutex.lock();
  if (pool.handle) {
    // Waits for the workers to end; false, at once, when another thread
    // still holds a part of the pool. The handle is spent either way.
    static_cast<void>(tbb::finalize(pool.handle, std::nothrow));
  }
}

void after_fork_in_parent() { pool_handle().mutex.unlock(); }

void after_fork_in_child() {
  process_epoch.fetch_add(1, std::memory_order_relaxed);
  pool_handle().mutex.unlock();
}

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
  // Registered once; forked children inherit the registration.
  static const bool handles_forks =
      pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) ==
      0;
  if (handles_forks) {
    PoolHandle &pool = pool_handle();
    const std::scoped_lock lock(pool.mutex);
    if (!pool.handle) {
      pool.handle = tbb::task_scheduler_handle(tbb::attach{});
    }
  }
  static std::atomic<pid_t> last_process{0};
  const pid_t process = ::getpid();
  if (last_process.exchange(process, std::memory_order_relaxed) != process) {
    process_epoch.fetch_add(1, std::memory_order_relaxed);
  }
}

} // namespace tarnwick
