#include "sampler/sampler_class.hpp"

#include <utility>

namespace tarnwick {

NegativeEdgeSampler::NegativeEdgeSampler(
    bool is_directed_, const std::unordered_set<node_id> &node_universe)
    : is_directed(is_directed_) {
  for (const node_id node : node_universe) {
    all_nodes.insert(node);
  }
}

StopPoller::StopPoller(std::function<bool()> should_stop,
                       std::chrono::steady_clock::duration interval)
    : should_stop_(std::move(should_stop)), owner_(std::this_thread::get_id()),
      interval_(interval), next_(std::chrono::steady_clock::now() + interval) {}

void StopPoller::poll() {
  if (std::this_thread::get_id() != owner_) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now < next_) {
    return;
  }
  next_ = now + interval_;
  if (should_stop_()) {
    throw Interrupted{};
  }
}

} // namespace tarnwick
