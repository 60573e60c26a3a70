#include "driver/memory_check.hpp"

#include <cstddef>
#include <cstring>
#include <limits>
#include <string>

#include "types/types.hpp"

namespace tarnwick {

namespace {

[[noreturn]] void refuse(const std::string &shortfall) {
  PyErr_SetString(PyExc_MemoryError, shortfall.c_str());
  throw pybind11::error_already_set();
}

// Read through the view's stride, so views give their own values.
bool in_time_order(const pybind11::buffer_info &view) {
  const auto *base = static_cast<const char *>(view.ptr);
  const auto count = static_cast<std::size_t>(view.shape[0]);
  timestamp_t previous = std::numeric_limits<timestamp_t>::min();
  for (std::size_t i = 0; i < count; ++i) {
    timestamp_t value = 0;
    std::memcpy(&value,
                base + static_cast<pybind11::ssize_t>(i) * view.strides[0],
                sizeof(value));
    if (value < previous) {
      return false;
    }
    previous = value;
  }
  return true;
}

} // namespace

std::uint64_t check_call_fits(std::uint64_t edges, std::int32_t n,
                              const pybind11::buffer_info &timestamps) {
  const std::uint64_t limit = memory_limit();
  const std::string unsorted =
      call_shortfall({.edges = edges, .n = n, .in_time_order = false}, limit);
  // Most calls fit even with a sort: their timestamps are not read here.
  if (unsorted.empty()) {
    return limit;
  }
  if (!in_time_order(timestamps)) {
    refuse(unsorted);
  }
  const std::string sorted =
      call_shortfall({.edges = edges, .n = n, .in_time_order = true}, limit);
  if (!sorted.empty()) {
    refuse(sorted);
  }
  return limit;
}

void check_call_fits(std::uint64_t edges, std::int32_t n, std::uint64_t nodes,
                     std::uint64_t limit) {
  const std::string shortfall = call_shortfall(
      {.edges = edges, .n = n, .in_time_order = true, .nodes = nodes}, limit);
  if (!shortfall.empty()) {
    refuse(shortfall);
  }
}

} // namespace tarnwick
