#pragma once

#include <cstdint>
#include <optional>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "types/types.hpp"

namespace tarnwick {

using IndexArray =
    pybind11::array_t<node_index,
                      pybind11::array::c_style | pybind11::array::forcecast>;
using IdArray = pybind11::array_t<node_id, pybind11::array::c_style |
                                               pybind11::array::forcecast>;
using TimeArray =
    pybind11::array_t<timestamp_t,
                      pybind11::array::c_style | pybind11::array::forcecast>;
using KeyArray =
    pybind11::array_t<std::int64_t,
                      pybind11::array::c_style | pybind11::array::forcecast>;
using FlagArray =
    pybind11::array_t<std::uint8_t,
                      pybind11::array::c_style | pybind11::array::forcecast>;

// Samples the negatives of one partition's sources: its links as node
// indices into `node_ids` (the whole graph's index -> id table, numbered by
// first appearance), in timestamp order, with per link whether it is a
// positive edge to sample, and per batch the whole graph's count of nodes
// first seen in earlier batches. Returns the negatives' sources and targets
// (n per sampled link, in link order) and the count of each kind of line
// the run would have written, in LineKind order. Writes nothing.
//
// With a seed, every draw is keyed by the seed, its link's entry of `keys`
// (the positive edge's input position) and its slot: the rows are then
// those of the seeded whole-graph call under the same numbering. With
// `history_owners` and `history_items` (equal lengths), each owner starts
// with its items as history, in the order given (its first links' order):
// a stretch of a node's links is then sampled as in the whole graph.
// Without `with_sources`, the returned sources are empty: a caller that
// knows them spares 4 bytes a negative.
pybind11::tuple sample_partition(
    const IndexArray &sources, const IndexArray &targets,
    const TimeArray &timestamps, const FlagArray &sampled,
    const IndexArray &known, const IdArray &node_ids, bool is_directed,
    std::int32_t num_negatives_per_positive,
    double historical_negative_percentage, std::optional<std::uint64_t> seed,
    const std::optional<KeyArray> &keys,
    const std::optional<IndexArray> &history_owners,
    const std::optional<IndexArray> &history_items, bool with_sources);

// Raises what the whole-graph call raises for these arguments, whatever the
// edges: the quota errors, and for a negative n the error of its first
// batch.
void check_arguments(std::int32_t num_negatives_per_positive,
                     double historical_negative_percentage);

} // namespace tarnwick
