#include "driver/driver.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/call_support.hpp"
#include "driver/memory_check.hpp"
#include "sampler/sampler_class.hpp"
#include "sampler/stage_times.hpp"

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

// Runs pending signal handlers; true when one raised (Ctrl-C raises
// KeyboardInterrupt), leaving that exception set.
bool signal_raised() { return PyErr_CheckSignals() != 0; }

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
  std::uint64_t memory = 0; // the limit of the memory checks
  if (source_view.size > 0) {
    compute_quotas(num_negatives_per_positive, historical_negative_percentage);
    memory = check_call_fits(static_cast<std::uint64_t>(source_view.size),
                             num_negatives_per_positive, timestamp_view);
  }

  [[maybe_unused]] const stages::Call stage_times{}; // stage times, if built so
  const auto num_edges = static_cast<std::size_t>(source_view.size);
  StopPoller stop(signal_raised);
  IndexedNodes nodes;
  Buffer<timestamp_t> timestamp_copy;
  try {
    timestamp_copy = copy_elements<timestamp_t>(timestamp_view, stop);
    Buffer<node_id> source_copy = copy_elements<node_id>(source_view, stop);
    Buffer<node_id> target_copy = copy_elements<node_id>(target_view, stop);
    sort_by_timestamp(source_copy, target_copy, timestamp_copy, stop);
    stop.poll();
    nodes = index_nodes(source_copy, target_copy, timestamp_copy, &stop);
    stop.poll();
    check_call_fits(num_edges, num_negatives_per_positive, nodes.ids.size(),
                    memory);
  } catch (const Interrupted &) {
    throw py::error_already_set(); // the exception the handler raised
  }

  // The batches write straight into the results. A negative n gets no
  // arrays: its first batch fails before writing anything.
  const std::int32_t n = num_negatives_per_positive;
  const std::size_t slots_per_edge = n > 0 ? static_cast<std::size_t>(n) : 0;
  NodeArray neg_sources = allocate_array<node_id>(num_edges * slots_per_edge);
  NodeArray neg_targets = allocate_array<node_id>(num_edges * slots_per_edge);
  node_id *const sources_out = neg_sources.mutable_data();
  node_id *const targets_out = neg_targets.mutable_data();

  NegativeEdgeSampler sampler(is_directed, std::move(nodes.ids));
  try {
    ConsoleWriter writer(&stop);
    // A call without edges runs no batch, so it does not read the flag.
    const ConsoleSink sink = writer.sink(num_edges > 0 && debug_mode());
    sampler.sample_sources({.sources = nodes.sources,
                            .targets = nodes.targets,
                            .timestamps = timestamp_copy,
                            .nodes_before = nodes.nodes_before,
                            .sampled = {}},
                           n, historical_negative_percentage,
                           {.sources = sources_out, .targets = targets_out},
                           sink, &stop);
  } catch (const Interrupted &) {
    throw py::error_already_set(); // the exception the handler raised
  }
  return {std::move(neg_sources), std::move(neg_targets)};
}

} // namespace tarnwick
