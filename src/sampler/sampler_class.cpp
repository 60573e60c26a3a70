#include "sampler/sampler_class.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace tarnwick {

NegativeEdgeSampler::NegativeEdgeSampler(bool is_directed_,
                                         std::vector<node_id> all_nodes_)
    : is_directed(is_directed_), all_nodes(std::move(all_nodes_)),
      historical_adjacency(all_nodes.size()) {
  if (all_nodes.size() >= std::numeric_limits<node_index>::max()) {
    throw std::length_error("too many distinct nodes");
  }
}

IndexedNodes index_nodes(std::span<const node_id> sources,
                         std::span<const node_id> targets, StopPoller *stop) {
  IndexedNodes result;
  const std::size_t num_edges = std::min(sources.size(), targets.size());
  result.sources.resize(num_edges);
  result.targets.resize(num_edges);
  if (num_edges == 0) {
    return result;
  }
  const auto [low_s, high_s] = std::minmax_element(
      sources.begin(),
      sources.begin() + static_cast<std::ptrdiff_t>(num_edges));
  const auto [low_t, high_t] = std::minmax_element(
      targets.begin(),
      targets.begin() + static_cast<std::ptrdiff_t>(num_edges));
  const std::int64_t low = std::min(*low_s, *low_t);
  const std::int64_t high = std::max(*high_s, *high_t);
  const auto range = static_cast<std::uint64_t>(high - low) + 1;

  const auto poll = [stop](std::size_t i) {
    if (stop != nullptr && (i & 0xFFFFU) == 0) {
      stop->poll();
    }
  };
  constexpr node_index unseen = std::numeric_limits<node_index>::max();
  const auto number = [&](node_index &slot, node_id id) {
    if (slot == unseen) {
      slot = static_cast<node_index>(result.ids.size());
      result.ids.push_back(id);
    }
    return slot;
  };
  if (range <= 4 * std::uint64_t{num_edges} + 4096) {
    // Ids within a compact range (the usual case): a table by id.
    std::vector<node_index> table(range, unseen);
    const auto slot = [&](node_id id) -> node_index & {
      return table[static_cast<std::size_t>(id - low)];
    };
    for (std::size_t i = 0; i < num_edges; ++i) {
      poll(i);
      result.sources[i] = number(slot(sources[i]), sources[i]);
      result.targets[i] = number(slot(targets[i]), targets[i]);
    }
    return result;
  }

  // Sparse ids: a table by rank among the distinct ids.
  std::vector<node_id> distinct;
  distinct.reserve(2 * num_edges);
  distinct.insert(distinct.end(), sources.begin(),
                  sources.begin() + static_cast<std::ptrdiff_t>(num_edges));
  distinct.insert(distinct.end(), targets.begin(),
                  targets.begin() + static_cast<std::ptrdiff_t>(num_edges));
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<node_index> table(distinct.size(), unseen);
  const auto slot = [&](node_id id) -> node_index & {
    return table[static_cast<std::size_t>(
        std::lower_bound(distinct.begin(), distinct.end(), id) -
        distinct.begin())];
  };
  for (std::size_t i = 0; i < num_edges; ++i) {
    poll(i);
    result.sources[i] = number(slot(sources[i]), sources[i]);
    result.targets[i] = number(slot(targets[i]), targets[i]);
  }
  return result;
}

ConsoleLine &ConsoleLine::operator<<(std::string_view text) noexcept {
  const std::size_t count = std::min(text.size(), sizeof(text_) - size_);
  std::memcpy(text_ + size_, text.data(), count);
  size_ += count;
  return *this;
}

ConsoleLine &ConsoleLine::operator<<(std::int64_t number) noexcept {
  const auto result =
      std::to_chars(text_ + size_, text_ + sizeof(text_), number);
  if (result.ec == std::errc{}) {
    size_ = static_cast<std::size_t>(result.ptr - text_);
  }
  return *this;
}

void ConsoleLine::write(bool flush) const noexcept {
  std::fwrite(text_, 1, size_, stdout);
  if (flush) {
    std::fflush(stdout);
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
