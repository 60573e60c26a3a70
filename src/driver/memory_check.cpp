/*
 * Turns the text of call_shortfall into a Python MemoryError at two moments of a call: before its
 * inputs are copied, and once its distinct nodes are counted. The first check returns the limit
 * that the second takes.
 */
#include "driver/memory_check.hpp"

#include <cstddef>
#include <cstring>
#include <limits>
#include <string>

#include "types/types.hpp"

namespace tarnwick {

namespace {

// Needs the GIL: it sets the Python error that error_already_set then picks up.
[[noreturn]] void refuse(const std::string &shortfall) {
  PyErr_SetString(PyExc_MemoryError, shortfall.c_str());
  throw pybind11::error_already_set();
}

// Read through the view's stride, so views give their own values.
bool in_time_order(const pybind11::buffer_info &view) {
  const auto *base = static_cast<const char *>(view.ptr);
  const auto count = static_cast<std::size_t>(view.shape[0]);
  // Starts at the smallest value, so the first element never counts as out of order.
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

std::uint64_t check_call_fits(CallShape shape,
                              const pybind11::buffer_info &timestamps) {
  const std::uint64_t limit = memory_limit();
  // Takes the costlier case first: the peak is a maximum over stages, so a shape that fits with
  // the sort also fits without it.
  shape.in_time_order = false;
  shape.nodes = 0;
  const std::string unsorted = call_shortfall(shape, limit);
  // Most calls fit even with a sort: their timestamps are not read here.
  if (unsorted.empty()) {
    return limit;
  }
  if (!in_time_order(timestamps)) {
    refuse(unsorted);
  }
  shape.in_time_order = true;
  const std::string sorted = call_shortfall(shape, limit);
  if (!sorted.empty()) {
    refuse(sorted);
  }
  return limit;
}

std::uint64_t check_call_fits(std::uint64_t edges, std::int32_t n,
                              const pybind11::buffer_info &timestamps) {
  return check_call_fits(CallShape{.edges = edges, .n = n}, timestamps);
}

void check_call_fits(CallShape shape, std::uint64_t nodes,
                     std::uint64_t limit) {
  // The sort is over by now, so only the later stages may count.
  shape.in_time_order = true;
  shape.nodes = nodes;
  const std::string shortfall = call_shortfall(shape, limit);
  if (!shortfall.empty()) {
    refuse(shortfall);
  }
}

void check_call_fits(std::uint64_t edges, std::int32_t n, std::uint64_t nodes,
                     std::uint64_t limit) {
  check_call_fits(CallShape{.edges = edges, .n = n}, nodes, limit);
}

} // namespace tarnwick
