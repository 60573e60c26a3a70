#include "driver/call_support.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "driver/memory_limit.hpp"
#include "sampler/polled_sort.hpp"
#include "sampler/stage_times.hpp"

namespace py = pybind11;

namespace tarnwick {

namespace {

std::string to_decimal(unsigned __int128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + value % 10));
    value /= 10;
  } while (value != 0);
  return digits;
}

} // namespace

void sort_by_timestamp(std::vector<node_id> &sources,
                       std::vector<node_id> &targets,
                       std::vector<timestamp_t> &timestamps, StopPoller &stop,
                       std::vector<std::uint64_t> *positions,
                       std::vector<std::uint8_t> *flags) {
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

void check_output_fits(std::uint64_t num_rows, std::int32_t n) {
  if (n <= 0) {
    return; // a negative n keeps its own error at the first batch
  }
  const unsigned __int128 needed = static_cast<unsigned __int128>(num_rows) *
                                   static_cast<unsigned>(n) * 2U *
                                   sizeof(node_id);
  const std::uint64_t limit = memory_limit();
  if (needed > limit) {
    const std::string message =
        "the output needs " + to_decimal(needed) + " bytes (" +
        std::to_string(num_rows) + " edges x " + std::to_string(n) +
        " negatives x 8 bytes), more than the memory limit of " +
        std::to_string(limit) + " bytes";
    PyErr_SetString(PyExc_MemoryError, message.c_str());
    throw py::error_already_set();
  }
}

} // namespace tarnwick
