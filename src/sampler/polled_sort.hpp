#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include <tbb/parallel_for.h>

#include "sampler/stop_poller.hpp"

namespace tarnwick {

// Sorts `values` by `less`: chunks sorted in parallel, then merged level by
// level, every piece small enough that a stop request (polled between
// pieces, on every thread) is answered within milliseconds, even for
// billions of values. Not stable: callers that need input order among
// equal keys put the position into the key.
template <typename T, typename Less>
void polled_sort(std::vector<T> &values, const Less &less, StopPoller *stop) {
  constexpr std::size_t chunk = std::size_t{1} << 16U;
  const std::size_t count = values.size();
  const auto poll = [stop](std::size_t work) {
    if (stop != nullptr) {
      stop->poll(work);
    }
  };
  const auto at = [&](std::size_t i) {
    return values.begin() + static_cast<std::ptrdiff_t>(std::min(count, i));
  };
  const std::size_t chunks = (count + chunk - 1) / chunk;
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    poll(StopPoller::kClockWork);
    std::sort(at(c * chunk), at((c + 1) * chunk), less);
  });
  if (chunks <= 1) {
    return;
  }
  std::vector<T> merged(count);
  for (std::size_t width = chunk; width < count; width *= 2) {
    const std::size_t runs = (count + 2 * width - 1) / (2 * width);
    tbb::parallel_for(std::size_t{0}, runs, [&](std::size_t r) {
      // A merge by hand, so that even the last, largest one polls.
      auto left = at(2 * r * width);
      const auto left_end = at((2 * r + 1) * width);
      auto right = left_end;
      const auto right_end = at((2 * r + 2) * width);
      auto out = merged.begin() + (left - values.begin());
      std::size_t done = 0;
      while (left != left_end && right != right_end) {
        if ((++done & (chunk - 1)) == 0) {
          poll(StopPoller::kClockWork);
        }
        if (less(*right, *left)) {
          *out++ = *right++;
        } else {
          *out++ = *left++;
        }
      }
      out = std::copy(left, left_end, out);
      std::copy(right, right_end, out);
    });
    values.swap(merged);
    poll(StopPoller::kClockWork);
  }
}

} // namespace tarnwick
