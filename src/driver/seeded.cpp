/*
 * Runs the seeded sampling in three phases: argument checks and result allocation under the
 * interpreter lock, then copying, sorting, numbering and sampling without it, then building the
 * returned tuple with the lock back. The edge order found by the sort is carried along as the draw
 * keys, so each link keeps its input position after being moved. The sampler writes straight into
 * the NumPy arrays through raw pointers taken before the lock is released.
 */
#include "driver/seeded.hpp"

#include <array>
#include <stdexcept>
#include <utility>
#include <vector>

#include "driver/call_support.hpp"
#include "driver/memory_check.hpp"
#include "sampler/sampler_class.hpp"
#include "sampler/stage_times.hpp"

namespace py = pybind11;

namespace tarnwick {

namespace {

// Runs pending signal handlers from a thread that gave the interpreter lock
// up; true when one raised, leaving that exception set on this thread.
bool signal_raised_unlocked() {
  // PyErr_CheckSignals needs the lock. A raised exception stays in this thread's Python state once
  // the lock is given up again, which lets the catch in sample_seeded pick it up.
  const py::gil_scoped_acquire gil;
  return PyErr_CheckSignals() != 0;
}

// How many edges are sampled: all of them when `sampled` is empty.
std::size_t count_sampled(const ExactFlags &sampled, std::size_t num_edges) {
  if (sampled.size() == 0) {
    return num_edges;
  }
  const auto flags = sampled.unchecked<1>();
  std::size_t rows = 0;
  for (py::ssize_t i = 0; i < flags.shape(0); ++i) {
    rows += flags(i) != 0 ? 1 : 0;
  }
  return rows;
}

} // namespace

py::tuple sample_seeded(const ExactIds &sources, const ExactIds &targets,
                        const ExactTimes &timestamps, const ExactFlags &sampled,
                        bool is_directed,
                        std::int32_t num_negatives_per_positive,
                        double historical_negative_percentage,
                        std::uint64_t seed, bool with_positives) {
  const py::buffer_info source_view = sources.request();
  const py::buffer_info target_view = targets.request();
  const py::buffer_info timestamp_view = timestamps.request();
  const py::buffer_info sampled_view = sampled.request();
  if (source_view.ndim != 1 || target_view.ndim != 1 ||
      timestamp_view.ndim != 1) {
    throw std::runtime_error("Input arrays must be 1-dimensional");
  }
  if (source_view.size != target_view.size ||
      source_view.size != timestamp_view.size) {
    throw std::runtime_error("Input arrays must have the same size");
  }
  const auto num_edges = static_cast<std::size_t>(source_view.size);
  if (sampled_view.ndim != 1 ||
      (sampled_view.size != 0 && sampled_view.size != source_view.size)) {
    throw std::invalid_argument("sampled must hold one value per edge");
  }

  // Counted before sorting, which is fine because permuting the flags does not change how many are
  // set.
  const std::size_t rows = count_sampled(sampled, num_edges);
  // The draw keys and the flags come on top of the function's working
  // memory, and the positives on top of its output.
  const CallShape shape{.edges = num_edges,
                        .n = num_negatives_per_positive,
                        .rows = rows,
                        .extra_per_edge =
                            sizeof(std::uint64_t) +
                            (sampled_view.size != 0 ? 1 : 0) +
                            (with_positives ? sizeof(std::int64_t) : 0)};
  // Stays 0 without edges; the second check below is skipped under the same condition, so it never
  // sees that value.
  std::uint64_t limit = 0;
  if (num_edges > 0) {
    // Called only for the errors it throws; the quotas themselves are discarded here. It runs
    // before any large allocation.
    compute_quotas(num_negatives_per_positive, historical_negative_percentage);
    limit = check_call_fits(shape, timestamp_view);
  }
  [[maybe_unused]] const stages::Call stage_times{}; // stage times, if built so
  const std::int32_t n = num_negatives_per_positive;
  // A negative n gets zero slots, so it cannot turn into a huge unsigned size. With 3 rows and n =
  // 2, each output array holds 6 ids.
  const std::size_t slots_per_edge = n > 0 ? static_cast<std::size_t>(n) : 0;
  py::array_t<node_id> neg_sources =
      allocate_array<node_id>(rows * slots_per_edge);
  py::array_t<node_id> neg_targets =
      allocate_array<node_id>(rows * slots_per_edge);
  py::array_t<std::int64_t> positives =
      allocate_array<std::int64_t>(with_positives ? rows : 0);
  // Fetched while the lock is held; the code below writes through these pointers without touching
  // Python objects.
  node_id *const sources_out = neg_sources.mutable_data();
  node_id *const targets_out = neg_targets.mutable_data();
  std::int64_t *const positives_out = positives.mutable_data();

  // One total per LineKind, indexed by the enum's value. Plain additions suffice because a sink is
  // called from the calling thread only.
  std::array<std::int64_t, 4> counts{};
  const ConsoleSink sink{
      .announce_batches = false,
      .batch = [](timestamp_t) {},
      .lines =
          [&](std::span<const LineRecord> records) {
            for (const LineRecord &record : records) {
              counts.at(static_cast<std::size_t>(record.kind)) += record.count;
            }
          }};
  // The release guard lives inside the try block, so unwinding takes the lock back before the
  // handler runs. Moving it outside would let the handler build a Python exception without the
  // lock.
  try {
    // Other Python threads (a data loader's) run meanwhile.
    const py::gil_scoped_release release;
    StopPoller stop(signal_raised_unlocked);
    Buffer<timestamp_t> timestamp_copy =
        copy_elements<timestamp_t>(timestamp_view, stop);
    Buffer<node_id> source_copy = copy_elements<node_id>(source_view, stop);
    Buffer<node_id> target_copy = copy_elements<node_id>(target_view, stop);
    Buffer<std::uint8_t> flags;
    if (sampled_view.size != 0) {
      flags = copy_elements<std::uint8_t>(sampled_view, stop);
    }
    std::vector<std::uint64_t> keys;
    // Fills `keys` with input positions in the new order and moves the flags along with the edges,
    // so keys[i] and flags[i] both describe the edge now at i.
    sort_by_timestamp(source_copy, target_copy, timestamp_copy, stop, &keys,
                      &flags);
    stop.poll();
    IndexedNodes nodes =
        index_nodes(source_copy, target_copy, timestamp_copy, &stop);
    // The number of distinct nodes is known only now, so the call is checked again, before the
    // sampler is built. It must also come before the ids are moved into the sampler, as it reads
    // their count.
    if (num_edges > 0) {
      const py::gil_scoped_acquire gil; // to raise MemoryError
      check_call_fits(shape, nodes.ids.size(), limit);
    }
    // From here on the links are read as node indices from `nodes`, so the id copies are dropped
    // to free memory for the sampling.
    source_copy = {};
    target_copy = {};
    stop.poll();

    NegativeEdgeSampler sampler(is_directed, std::move(nodes.ids));
    sampler.use_seed(seed);
    sampler.sample_sources({.sources = nodes.sources,
                            .targets = nodes.targets,
                            .timestamps = timestamp_copy,
                            .nodes_before = nodes.nodes_before,
                            .sampled = flags,
                            .keys = keys},
                           n, historical_negative_percentage,
                           {.sources = sources_out, .targets = targets_out},
                           sink, &stop);
    // Walks the links in sorted order, which is the row order of the negatives. With flags {1, 0,
    // 1} and keys {4, 2, 7} it writes 4 and 7, filling exactly the `rows` entries allocated.
    if (with_positives) {
      std::size_t row = 0;
      for (std::size_t i = 0; i < num_edges; ++i) {
        if (flags.empty() || flags[i] != 0) {
          positives_out[row++] = static_cast<std::int64_t>(keys[i]);
        }
      }
    }
  } catch (const Interrupted &) {
    throw py::error_already_set(); // the exception the handler raised
  }
  // Created after the try block because a new NumPy array needs the interpreter lock again.
  py::array_t<std::int64_t> kinds(static_cast<py::ssize_t>(counts.size()));
  std::copy(counts.begin(), counts.end(), kinds.mutable_data());
  return py::make_tuple(neg_sources, neg_targets, positives, kinds);
}

} // namespace tarnwick
