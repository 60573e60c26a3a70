#pragma once

#include <cstdint>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "types/types.hpp"

namespace tarnwick {

// No forced cast: the caller checks and converts its values, and a value
// that a cast would change is refused, never altered.
using ExactIds = pybind11::array_t<node_id, 0>;
using ExactTimes = pybind11::array_t<timestamp_t, 0>;
using ExactFlags = pybind11::array_t<std::uint8_t, 0>;

// The seeded sampling of a whole graph: the same pools and row layout as
// collect_all_negatives_by_timestamp, with every draw keyed by `seed`, the
// positive edge's input position and the slot, so the result depends on
// nothing but the edges, the arguments and the seed. `sampled` holds one
// flag per edge (empty: every edge); the edges not sampled only enter the
// histories. Writes no line: returns (negative sources, negative targets,
// the input position of each sampled edge in row order, or an empty array
// without `with_positives`, and the count of each kind of line, in
// LineKind order). Releases the interpreter lock while it works, and stops
// with the interrupt that a signal handler raises.
pybind11::tuple sample_seeded(const ExactIds &sources, const ExactIds &targets,
                              const ExactTimes &timestamps,
                              const ExactFlags &sampled, bool is_directed,
                              std::int32_t num_negatives_per_positive,
                              double historical_negative_percentage,
                              std::uint64_t seed, bool with_positives);

} // namespace tarnwick
