#include "driver/driver.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tbb/parallel_for.h>

#include "driver/memory_limit.hpp"
#include "sampler/sampler_class.hpp"

namespace py = pybind11;

namespace tarnwick {

namespace {

// Read once, at the first batch the process runs; later changes to the
// environment have no effect.
bool debug_mode() {
  static const bool enabled = [] {
    const char *value = std::getenv("DEBUG_MODE");
    if (value == nullptr) {
      return false;
    }
    const std::string_view text(value);
    return text == "1" || text == "true" || text == "TRUE";
  }();
  return enabled;
}

// Copies a 1-D buffer through its stride, so views (every second element,
// reversed) give exactly their own values in index order.
template <typename T>
std::vector<T> copy_elements(const py::buffer_info &view) {
  const auto count = static_cast<std::size_t>(view.shape[0]);
  std::vector<T> copy(count);
  const auto *base = static_cast<const char *>(view.ptr);
  const py::ssize_t stride = view.strides[0];
  if (count == 0) {
    return copy;
  }
  if (std::cmp_equal(stride, sizeof(T))) {
    std::memcpy(copy.data(), base, count * sizeof(T));
    return copy;
  }
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(&copy[i], base + static_cast<py::ssize_t>(i) * stride,
                sizeof(T));
  }
  return copy;
}

std::string to_decimal(unsigned __int128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + value % 10));
    value /= 10;
  } while (value != 0);
  return digits;
}

// Refuses, before any batch runs, an output that could never fit: otherwise
// the kernel kills the process halfway, and the caller's work with it.
void check_output_fits(std::uint64_t num_edges, std::int32_t n) {
  if (n <= 0) {
    return; // a negative n keeps its own error at the first batch
  }
  const unsigned __int128 needed = static_cast<unsigned __int128>(num_edges) *
                                   static_cast<unsigned>(n) * 2U *
                                   sizeof(node_id);
  const std::uint64_t limit = memory_limit();
  if (needed > limit) {
    const std::string message =
        "the output needs " + to_decimal(needed) + " bytes (" +
        std::to_string(num_edges) + " edges x " + std::to_string(n) +
        " negatives x 8 bytes), more than the memory limit of " +
        std::to_string(limit) + " bytes";
    PyErr_SetString(PyExc_MemoryError, message.c_str());
    throw py::error_already_set();
  }
}

// Runs pending signal handlers; true when one raised (Ctrl-C raises
// KeyboardInterrupt), leaving that exception set.
bool signal_raised() { return PyErr_CheckSignals() != 0; }

// An uninitialised int32 array. NumPy reports a failed allocation with its
// own subclass of MemoryError; callers get a plain MemoryError, as for any
// other allocation of the call, with NumPy's message.
NodeArray allocate_result(std::size_t size) {
  try {
    return NodeArray(static_cast<py::ssize_t>(size));
  } catch (py::error_already_set &error) {
    if (!error.matches(PyExc_MemoryError)) {
      throw;
    }
    const std::string message = py::str(error.value());
    PyErr_SetString(PyExc_MemoryError, message.c_str());
    throw py::error_already_set();
  }
}

// Edges in ascending timestamp order, input order within equal timestamps.
// Sorted in chunks and merged level by level, polling in between, so that
// even a huge unsorted input answers a signal.
void sort_by_timestamp(std::vector<node_id> &sources,
                       std::vector<node_id> &targets,
                       std::vector<timestamp_t> &timestamps, StopPoller &stop) {
  if (std::is_sorted(timestamps.begin(), timestamps.end())) {
    return;
  }
  using Key = std::pair<timestamp_t, std::size_t>;
  const std::size_t count = timestamps.size();
  std::vector<Key> order(count);
  for (std::size_t i = 0; i < count; ++i) {
    order[i] = {timestamps[i], i};
  }
  // The index breaks ties, so an unstable sort keeps input order.
  constexpr std::size_t chunk = std::size_t{1} << 18U;
  const std::size_t chunks = (count + chunk - 1) / chunk;
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    stop.poll();
    std::sort(order.begin() + static_cast<std::ptrdiff_t>(c * chunk),
              order.begin() + static_cast<std::ptrdiff_t>(
                                  std::min(count, (c + 1) * chunk)));
  });
  if (chunks > 1) {
    std::vector<Key> merged(count);
    for (std::size_t width = chunk; width < count; width *= 2) {
      const std::size_t runs = (count + 2 * width - 1) / (2 * width);
      tbb::parallel_for(std::size_t{0}, runs, [&](std::size_t r) {
        stop.poll();
        const auto at = [&](std::size_t i) {
          return static_cast<std::ptrdiff_t>(std::min(count, i));
        };
        std::merge(order.begin() + at(2 * r * width),
                   order.begin() + at((2 * r + 1) * width),
                   order.begin() + at((2 * r + 1) * width),
                   order.begin() + at((2 * r + 2) * width),
                   merged.begin() + at(2 * r * width));
      });
      order.swap(merged);
    }
  }
  stop.poll();
  const auto permute = [&](std::vector<node_id> &values) {
    std::vector<node_id> sorted(values.size());
    for (std::size_t i = 0; i < count; ++i) {
      sorted[i] = values[order[i].second];
    }
    values = std::move(sorted);
  };
  permute(sources);
  permute(targets);
  for (std::size_t i = 0; i < count; ++i) {
    timestamps[i] = order[i].first;
  }
}

} // namespace

std::pair<NodeArray, NodeArray> collect_all_negatives_by_timestamp(
    const NodeArray &sources, const NodeArray &targets,
    const TimestampArray &timestamps, bool is_directed,
    std::int32_t num_negatives_per_positive,
    double historical_negative_percentage) {
  const py::buffer_info source_view = sources.request();
  const py::buffer_info target_view = targets.request();
  const py::buffer_info timestamp_view = timestamps.request();
  if (source_view.ndim != 1 || target_view.ndim != 1 ||
      timestamp_view.ndim != 1) {
    throw std::runtime_error("Input arrays must be 1-dimensional");
  }
  if (source_view.size != target_view.size ||
      source_view.size != timestamp_view.size) {
    throw std::runtime_error("Input arrays must have the same size");
  }
  // Refuse a percentage whose quotas cannot add up to n before any batch
  // runs; with no edges no quota is ever computed.
  if (source_view.size > 0) {
    compute_quotas(num_negatives_per_positive, historical_negative_percentage);
    check_output_fits(static_cast<std::uint64_t>(source_view.size),
                      num_negatives_per_positive);
  }

  const auto num_edges = static_cast<std::size_t>(source_view.size);
  StopPoller stop(signal_raised);
  IndexedNodes nodes;
  std::vector<timestamp_t> timestamp_copy =
      copy_elements<timestamp_t>(timestamp_view);
  try {
    std::vector<node_id> source_copy = copy_elements<node_id>(source_view);
    std::vector<node_id> target_copy = copy_elements<node_id>(target_view);
    sort_by_timestamp(source_copy, target_copy, timestamp_copy, stop);
    stop.poll();
    nodes = index_nodes(source_copy, target_copy, &stop);
    stop.poll();
  } catch (const Interrupted &) {
    throw py::error_already_set(); // the exception the handler raised
  }

  // The batches write straight into the results. A negative n gets no
  // arrays: its first batch fails before writing anything.
  const std::int32_t n = num_negatives_per_positive;
  const std::size_t slots_per_edge = n > 0 ? static_cast<std::size_t>(n) : 0;
  NodeArray neg_sources = allocate_result(num_edges * slots_per_edge);
  NodeArray neg_targets = allocate_result(num_edges * slots_per_edge);
  node_id *const sources_out = neg_sources.mutable_data();
  node_id *const targets_out = neg_targets.mutable_data();

  NegativeEdgeSampler sampler(is_directed, std::move(nodes.ids));
  try {
    for (std::size_t first = 0; first < num_edges;) {
      const timestamp_t timestamp = timestamp_copy[first];
      std::size_t last = first + 1;
      while (last < num_edges && timestamp_copy[last] == timestamp) {
        ++last;
      }
      stop.poll();
      if (debug_mode()) {
        std::cout << "Processing batch for timestamp " << timestamp << '\n'
                  << std::flush;
      }
      const std::size_t offset = first * slots_per_edge;
      sampler.sample_negative_edges_per_batch(
          std::span(nodes.sources).subspan(first, last - first),
          std::span(nodes.targets).subspan(first, last - first), timestamp, n,
          historical_negative_percentage, sources_out + offset,
          targets_out + offset, &stop);
      first = last;
    }
  } catch (const Interrupted &) {
    throw py::error_already_set(); // the exception the handler raised
  }
  return {std::move(neg_sources), std::move(neg_targets)};
}

} // namespace tarnwick
