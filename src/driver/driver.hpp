#pragma once

#include <cstdint>
#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "types/types.hpp"

namespace tarnwick {

// forcecast: NumPy converts any array-like to the element type, even lossily.
using NodeArray = pybind11::array_t<node_id, pybind11::array::forcecast>;
using TimestampArray =
    pybind11::array_t<timestamp_t, pybind11::array::forcecast>;

std::pair<NodeArray, NodeArray> collect_all_negatives_by_timestamp(
    const NodeArray &sources, const NodeArray &targets,
    const TimestampArray &timestamps, bool is_directed,
    std::int32_t num_negatives_per_positive,
    double historical_negative_percentage);

} // namespace tarnwick
