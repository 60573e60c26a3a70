#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <thread>

#include "types/types.hpp"

namespace tarnwick {

// Thrown out of a run when the caller's stop callback asks to stop.
struct Interrupted : std::exception {
  const char *what() const noexcept override { return "interrupted"; }
};

// Lets long work ask its caller whether to stop. Only the thread that
// created the poller calls the callback (so it may use state tied to that
// thread, such as the interpreter's signal handlers), at most once every
// `interval`; once it has asked to stop, every other thread that polls
// stops too, so no worker runs on after the caller gave up.
class StopPoller {
public:
  explicit StopPoller(std::function<bool()> should_stop,
                      std::chrono::steady_clock::duration interval =
                          std::chrono::milliseconds(2));

  // Throws Interrupted when the run is to stop. `work` is the amount of
  // work (about one draw each) done since the last poll: the clock is read
  // only once enough of it has been done, so that polling stays cheap.
  void poll(std::size_t work = kClockWork) {
    if (std::this_thread::get_id() != owner_) {
      if (stopping_.load(std::memory_order_relaxed)) {
        throw Interrupted{};
      }
      return;
    }
    if (work < countdown_) {
      countdown_ -= work;
      return;
    }
    countdown_ = clock_work_;
    poll_clock();
  }
  // Asks the callback now, whatever the clock says (the owner only).
  void poll_now();
  bool stopping() const noexcept {
    return stopping_.load(std::memory_order_relaxed);
  }

  // About 20 to 50 microseconds of work between clock reads.
  static constexpr std::size_t kClockWork = 512;

private:
  void poll_clock();

  // What every thread reads at each poll, on lines of their own: the owner
  // writes its countdown at each of its polls, and the other threads' polls
  // would otherwise miss in their caches each time.
  alignas(kCacheLine) std::thread::id owner_;
  std::atomic<bool> stopping_{false};
  // The owner's alone.
  alignas(kCacheLine) std::function<bool()> should_stop_;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point next_;
  // Zero with a zero interval: the callback is asked at every poll.
  std::size_t clock_work_;
  std::size_t countdown_;
};

} // namespace tarnwick
