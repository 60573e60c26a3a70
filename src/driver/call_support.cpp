#include "driver/call_support.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "sampler/polled_sort.hpp"
#include "sampler/stage_times.hpp"

namespace py = pybind11;

namespace tarnwick {

void sort_by_timestamp(Buffer<node_id> &sources, Buffer<node_id> &targets,
                       Buffer<timestamp_t> &timestamps, StopPoller &stop,
                       std::vector<std::uint64_t> *positions,
                       Buffer<std::uint8_t> *flags) {
  const stages::Timer timer(stages::Stage::sort);
  const std::size_t count = timestamps.size();
  if (std::is_sorted(timestamps.begin(), timestamps.end())) {
    if (positions != nullptr) {
      positions->resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        (*positions)[i] = i;
      }
    }
    return;
  }
  using Key = std::pair<timestamp_t, std::size_t>;
  std::vector<Key> order(count);
  for (std::size_t i = 0; i < count; ++i) {
    order[i] = {timestamps[i], i};
  }
  // The index breaks ties, so an unstable sort keeps input order.
  polled_sort(order, std::less<>{}, &stop);
  const auto permute = [&](auto &values) {
    std::remove_reference_t<decltype(values)> sorted(values.size());
    for (std::size_t i = 0; i < count; ++i) {
      if ((i & 0xFFFFU) == 0) {
        stop.poll(StopPoller::kClockWork);
      }
      sorted[i] = values[order[i].second];
    }
    values = std::move(sorted);
  };
  permute(sources);
  permute(targets);
  if (flags != nullptr && !flags->empty()) {
    permute(*flags);
  }
  for (std::size_t i = 0; i < count; ++i) {
    timestamps[i] = order[i].first;
  }
  if (positions != nullptr) {
    positions->resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      (*positions)[i] = order[i].second;
    }
  }
}

} // namespace tarnwick
