#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <tbb/parallel_for.h>

#include "sampler/stage_times.hpp"
#include "sampler/stop_poller.hpp"
#include "types/buffer.hpp"
#include "types/types.hpp"

namespace tarnwick {

// What the module's entry points share between their argument checks and
// their first batch: copying the input, its timestamp order and the result
// arrays.

// Copies a 1-D buffer through its stride, so views (every second element,
// reversed) give exactly their own values in index order. In pieces, spread
// over the threads, with a poll after each, so that a copy of billions of
// values answers a signal.
template <typename T>
Buffer<T> copy_elements(const pybind11::buffer_info &view, StopPoller &stop) {
  const stages::Timer timer(stages::Stage::copy);
  const auto count = static_cast<std::size_t>(view.shape[0]);
  // Left uninitialised: each piece's thread touches its pages first.
  Buffer<T> copy(count);
  const auto *base = static_cast<const char *>(view.ptr);
  const pybind11::ssize_t stride = view.strides[0];
  constexpr std::size_t piece = std::size_t{1} << 18U;
  tbb::parallel_for(
      std::size_t{0}, (count + piece - 1) / piece, [&](std::size_t k) {
        const std::size_t first = k * piece;
        const std::size_t last = std::min(count, first + piece);
        if (std::cmp_equal(stride, sizeof(T))) {
          std::memcpy(copy.data() + first, base + first * sizeof(T),
                      (last - first) * sizeof(T));
        } else {
          for (std::size_t i = first; i < last; ++i) {
            std::memcpy(&copy[i],
                        base + static_cast<pybind11::ssize_t>(i) * stride,
                        sizeof(T));
          }
        }
        stop.poll(StopPoller::kClockWork);
      });
  return copy;
}

// Puts the edges in ascending timestamp order, input order within equal
// timestamps. A sort that polls between its pieces, so that even a huge
// unsorted input answers a signal. With `positions`, also gives each edge's
// input position, in the new order; `flags`, when not empty, is permuted
// with the edges.
void sort_by_timestamp(Buffer<node_id> &sources, Buffer<node_id> &targets,
                       Buffer<timestamp_t> &timestamps, StopPoller &stop,
                       std::vector<std::uint64_t> *positions = nullptr,
                       Buffer<std::uint8_t> *flags = nullptr);

// An uninitialised array of `size` elements. NumPy reports a failed
// allocation with its own subclass of MemoryError; callers get a plain
// MemoryError, as for any other allocation of the call, with NumPy's
// message.
template <typename T> pybind11::array_t<T> allocate_array(std::size_t size) {
  const stages::Timer timer(stages::Stage::allocate);
  try {
    return pybind11::array_t<T>(static_cast<pybind11::ssize_t>(size));
  } catch (pybind11::error_already_set &error) {
    if (!error.matches(PyExc_MemoryError)) {
      throw;
    }
    const std::string message = pybind11::str(error.value());
    PyErr_SetString(PyExc_MemoryError, message.c_str());
    throw pybind11::error_already_set();
  }
}

} // namespace tarnwick
