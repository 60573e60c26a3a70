#include "driver/driver.hpp"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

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
  if (stride == static_cast<py::ssize_t>(sizeof(T))) {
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

NodeArray to_array(const std::vector<node_id> &values) {
  NodeArray array(static_cast<py::ssize_t>(values.size()));
  if (!values.empty()) {
    std::memcpy(array.mutable_data(), values.data(),
                values.size() * sizeof(node_id));
  }
  return array;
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

  const std::vector<node_id> source_copy = copy_elements<node_id>(source_view);
  const std::vector<node_id> target_copy = copy_elements<node_id>(target_view);
  const std::vector<timestamp_t> timestamp_copy =
      copy_elements<timestamp_t>(timestamp_view);

  std::vector<node_id> all_neg_sources;
  std::vector<node_id> all_neg_targets;
  {
    std::unordered_set<node_id> unique_nodes(source_copy.begin(),
                                             source_copy.end());
    unique_nodes.insert(target_copy.begin(), target_copy.end());

    std::map<timestamp_t, std::vector<std::pair<node_id, node_id>>>
        edges_by_timestamp;
    for (std::size_t i = 0; i < source_copy.size(); ++i) {
      edges_by_timestamp[timestamp_copy[i]].emplace_back(source_copy[i],
                                                         target_copy[i]);
    }

    NegativeEdgeSampler sampler(is_directed, unique_nodes);
    StopPoller stop(signal_raised);
    try {
      for (const auto &[timestamp, edges] : edges_by_timestamp) {
        stop.poll();
        std::vector<node_id> batch_sources;
        std::vector<node_id> batch_targets;
        batch_sources.reserve(edges.size());
        batch_targets.reserve(edges.size());
        for (const auto &[source, target] : edges) {
          batch_sources.push_back(source);
          batch_targets.push_back(target);
        }
        if (debug_mode()) {
          std::cout << "Processing batch for timestamp " << timestamp << '\n'
                    << std::flush;
        }
        const auto [neg_sources, neg_targets] =
            sampler.sample_negative_edges_per_batch(
                batch_sources, batch_targets, timestamp,
                num_negatives_per_positive, historical_negative_percentage,
                &stop);
        all_neg_sources.insert(all_neg_sources.end(), neg_sources.begin(),
                               neg_sources.end());
        all_neg_targets.insert(all_neg_targets.end(), neg_targets.begin(),
                               neg_targets.end());
      }
    } catch (const Interrupted &) {
      throw py::error_already_set(); // the exception the handler raised
    }
  }

  // Straight into int32 arrays: no Python int per element.
  return {to_array(all_neg_sources), to_array(all_neg_targets)};
}

} // namespace tarnwick
