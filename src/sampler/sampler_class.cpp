#include "sampler/sampler_class.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace tarnwick {

NegativeEdgeSampler::NegativeEdgeSampler(bool is_directed_,
                                         std::vector<node_id> all_nodes_)
    : is_directed(is_directed_), all_nodes(std::move(all_nodes_)),
      is_known(all_nodes.size(), 0), historical_adjacency(all_nodes.size()) {
  if (all_nodes.size() >= std::numeric_limits<node_index>::max()) {
    throw std::length_error("too many distinct nodes");
  }
  known_nodes.reserve(all_nodes.size());
}

IndexedNodes index_nodes(std::span<const node_id> sources,
                         std::span<const node_id> targets) {
  IndexedNodes result;
  result.sources.resize(sources.size());
  result.targets.resize(targets.size());
  if (sources.empty() && targets.empty()) {
    return result;
  }
  const auto [low_s, high_s] =
      std::minmax_element(sources.begin(), sources.end());
  const auto [low_t, high_t] =
      std::minmax_element(targets.begin(), targets.end());
  node_id low = std::numeric_limits<node_id>::max();
  node_id high = std::numeric_limits<node_id>::min();
  if (!sources.empty()) {
    low = std::min(low, *low_s);
    high = std::max(high, *high_s);
  }
  if (!targets.empty()) {
    low = std::min(low, *low_t);
    high = std::max(high, *high_t);
  }
  const std::uint64_t range =
      static_cast<std::uint64_t>(std::int64_t{high} - std::int64_t{low}) + 1;
  const std::uint64_t count = sources.size() + targets.size();

  constexpr node_index unseen = std::numeric_limits<node_index>::max();
  if (range <= 2 * count + 4096) {
    // Ids within a compact range (the usual case): one table lookup each.
    std::vector<node_index> table(range, unseen);
    const auto map = [&](std::span<const node_id> ids,
                         std::vector<node_index> &out) {
      for (std::size_t i = 0; i < ids.size(); ++i) {
        node_index &slot =
            table[static_cast<std::size_t>(std::int64_t{ids[i]} - low)];
        if (slot == unseen) {
          slot = static_cast<node_index>(result.ids.size());
          result.ids.push_back(ids[i]);
        }
        out[i] = slot;
      }
    };
    map(sources, result.sources);
    map(targets, result.targets);
    return result;
  }

  // Sparse ids: the index is the id's rank among the distinct ids.
  result.ids.reserve(count);
  result.ids.insert(result.ids.end(), sources.begin(), sources.end());
  result.ids.insert(result.ids.end(), targets.begin(), targets.end());
  std::sort(result.ids.begin(), result.ids.end());
  result.ids.erase(std::unique(result.ids.begin(), result.ids.end()),
                   result.ids.end());
  result.ids.shrink_to_fit();
  const auto rank = [&](node_id id) {
    return static_cast<node_index>(
        std::lower_bound(result.ids.begin(), result.ids.end(), id) -
        result.ids.begin());
  };
  std::transform(sources.begin(), sources.end(), result.sources.begin(), rank);
  std::transform(targets.begin(), targets.end(), result.targets.begin(), rank);
  return result;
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
