/*
 * Brings the edge columns into timestamp order by sorting (timestamp, index) pairs and then
 * applying the resulting order to one column after another. Input already in order returns before
 * any pair is built. All columns must have as many elements as the timestamps, since one order
 * indexes them all.
 */
#include "driver/call_support.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "sampler/polled_sort.hpp"
#include "sampler/stage_times.hpp"

namespace py = pybind11;

namespace tarnwick {

namespace {

// Whether the timestamps ascend, checked in pieces on all threads: the
// check reads the whole input, which is most often in order already.
bool ascending(const Buffer<timestamp_t> &timestamps) {
  constexpr std::size_t kPiece = std::size_t{1} << 18U;
  const std::size_t count = timestamps.size();
  const timestamp_t *const values = timestamps.data();
  if (count <= kPiece) {
    return std::is_sorted(values, values + count);
  }
  std::atomic<bool> sorted{true};
  tbb::parallel_for(
      std::size_t{0}, (count + kPiece - 1) / kPiece, [&](std::size_t k) {
        if (!sorted.load(std::memory_order_relaxed)) {
          return;
        }
        // Each piece from the last value of the piece before.
        const std::size_t first = k * kPiece;
        // Runs one value into the next piece, so the pair across the boundary is compared too.
        // With 600,000 values there are three pieces: piece 0 covers indices 0 to 262144, and the
        // last one stops at the end of the data.
        const std::size_t last = std::min(count, first + kPiece + 1);
        if (!std::is_sorted(values + first, values + last)) {
          sorted.store(false, std::memory_order_relaxed);
        }
      });
  return sorted.load(std::memory_order_relaxed);
}

} // namespace

void sort_by_timestamp(Buffer<node_id> &sources, Buffer<node_id> &targets,
                       Buffer<timestamp_t> &timestamps, StopPoller &stop,
                       std::vector<std::uint64_t> *positions,
                       Buffer<std::uint8_t> *flags) {
  const stages::Timer timer(stages::Stage::sort);
  const std::size_t count = timestamps.size();
  if (ascending(timestamps)) {
    if (positions != nullptr) {
      positions->resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        (*positions)[i] = i;
      }
    }
    return;
  }
  using Key = std::pair<timestamp_t, std::size_t>;
  std::vector<Key> order(count);
  for (std::size_t i = 0; i < count; ++i) {
    order[i] = {timestamps[i], i};
  }
  // The index breaks ties, so an unstable sort keeps input order.
  polled_sort(order, std::less<>{}, &stop);
  // Timestamps {5, 3, 5} give the order (3,1), (5,0), (5,2), so a column {a, b, c} becomes {b, a,
  // c} and the positions {1, 0, 2}.
  const auto permute = [&](auto &values) {
    std::remove_reference_t<decltype(values)> sorted(values.size());
    for (std::size_t i = 0; i < count; ++i) {
      if ((i & 0xFFFFU) == 0) {
        stop.poll(StopPoller::kClockWork);
      }
      sorted[i] = values[order[i].second];
    }
    // Releases the old column before the next is permuted, so only one extra column exists at a
    // time.
    values = std::move(sorted);
  };
  permute(sources);
  permute(targets);
  // An empty buffer means no flags were given; it has no elements to index.
  if (flags != nullptr && !flags->empty()) {
    permute(*flags);
  }
  for (std::size_t i = 0; i < count; ++i) {
    timestamps[i] = order[i].first;
  }
  if (positions != nullptr) {
    positions->resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      (*positions)[i] = order[i].second;
    }
  }
}

} // namespace tarnwick
