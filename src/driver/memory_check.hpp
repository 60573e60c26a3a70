#pragma once

#include <cstdint>

#include <pybind11/pybind11.h>

#include "driver/memory_limit.hpp"

namespace tarnwick {

// Refuse, with MemoryError, a call that could never fit in the memory it may
// plan on (call_memory against memory_limit): otherwise the kernel kills the
// process halfway, and the caller's work with it. Each runs before the stages
// it counts.

// At the start of a call, before any copy: the nodes are not known yet. The
// sort counts unless the timestamps are in order, which is read from
// `timestamps` (1-D) only when it decides. Returns the memory limit, which
// the second check takes: reading it costs tens of microseconds, as much as
// a small call.
// `shape` gives the edges, n and what a caller adds (rows, extra bytes);
// its order and nodes are found here.
std::uint64_t check_call_fits(CallShape shape,
                              const pybind11::buffer_info &timestamps);
std::uint64_t check_call_fits(std::uint64_t edges, std::int32_t n,
                              const pybind11::buffer_info &timestamps);

// Once the edges are sorted and their `nodes` distinct ids numbered.
void check_call_fits(CallShape shape, std::uint64_t nodes, std::uint64_t limit);
void check_call_fits(std::uint64_t edges, std::int32_t n, std::uint64_t nodes,
                     std::uint64_t limit);

} // namespace tarnwick
