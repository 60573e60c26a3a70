/*
 * Once poll's countdown runs out, the owner reads the clock here, asks the callback when due, and
 * turns a yes into a shared flag and an exception.
 */
#include "sampler/stop_poller.hpp"

#include <utility>

namespace tarnwick {

// countdown_ copies clock_work_, so it must stay declared after it.
StopPoller::StopPoller(std::function<bool()> should_stop,
                       std::chrono::steady_clock::duration interval)
    : owner_(std::this_thread::get_id()), should_stop_(std::move(should_stop)),
      interval_(interval), next_(std::chrono::steady_clock::now() + interval),
      clock_work_(interval == std::chrono::steady_clock::duration::zero()
                      ? 0
                      : kClockWork),
      countdown_(clock_work_) {}

void StopPoller::poll_clock() {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_) {
    return;
  }
  // Counted from now, so a late poll causes no catch-up calls.
  next_ = now + interval_;
  poll_now();
}

void StopPoller::poll_now() {
  if (std::this_thread::get_id() != owner_) {
    poll(0);
    return;
  }
  // Once the flag is set, the callback is not asked again.
  if (stopping() || should_stop_()) {
    stopping_.store(true, std::memory_order_relaxed);
    throw Interrupted{};
  }
}

} // namespace tarnwick
