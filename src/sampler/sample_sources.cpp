#include <algorithm>
#include <stdexcept>
#include <vector>

#include "sampler/sampler_class.hpp"
#include "sampler/thread_generator.hpp"
#include "sampler/work_limits.hpp"

namespace tarnwick {

namespace {

// Walks the batches of a run's links one after another, with the count of
// sampled links of each.
class BatchScanner {
public:
  struct Batch {
    std::size_t first;
    std::size_t end;
    std::size_t sampled;
  };

  BatchScanner(const SourceLinks &links, StopPoller *stop)
      : links_(links), stop_(stop) {
    scan(0);
  }
  bool done() const noexcept { return current_.first == links_.sources.size(); }
  const Batch &current() const noexcept { return current_; }
  std::size_t index() const noexcept { return index_; }
  // Moves to the next batch.
  void take() {
    ++index_;
    scan(current_.end);
  }

private:
  void scan(std::size_t first) {
    const std::size_t count = links_.sources.size();
    current_ = {.first = first, .end = first, .sampled = 0};
    if (first == count) {
      return;
    }
    const timestamp_t timestamp = links_.timestamps[first];
    for (; current_.end < count && links_.timestamps[current_.end] == timestamp;
         ++current_.end) {
      current_.sampled +=
          links_.sampled.empty() || links_.sampled[current_.end] != 0 ? 1 : 0;
    }
    scanned_ += current_.end - first;
    if (stop_ != nullptr && scanned_ >= StopPoller::kClockWork) {
      stop_->poll(scanned_);
      scanned_ = 0;
    }
  }

  const SourceLinks &links_;
  StopPoller *stop_;
  Batch current_{};
  std::size_t index_ = 0;
  std::size_t scanned_ = 0;
};

// The lines of a window's batches, each batch's after its announcement.
// `records` are ordered by timestamp.
void write_window_lines(const ConsoleSink &sink,
                        std::span<const timestamp_t> timestamps,
                        std::span<const LineRecord> records) {
  if (!sink.announce_batches) {
    if (!records.empty()) {
      sink.lines(records);
    }
    return;
  }
  auto next = records.begin();
  for (std::size_t i = 0; i < timestamps.size(); ++i) {
    if (i > 0 && timestamps[i] == timestamps[i - 1]) {
      continue;
    }
    const timestamp_t timestamp = timestamps[i];
    sink.batch(timestamp);
    const auto end = std::find_if(next, records.end(), [&](const auto &record) {
      return record.timestamp != timestamp;
    });
    if (end != next) {
      sink.lines(std::span(next, end));
    }
    next = end;
  }
}

} // namespace

void NegativeEdgeSampler::sample_sources(
    const SourceLinks &links, std::int32_t num_negatives_per_positive,
    double historical_negative_percentage, SampleOutput output,
    const ConsoleSink &sink, StopPoller *stop) {
  note_process();
  if (links.sources.empty()) {
    return;
  }
  const Quotas quotas = compute_quotas(num_negatives_per_positive,
                                       historical_negative_percentage);
  if (num_negatives_per_positive < 0) {
    // The first batch fails as a vector of B * n (wrapped to a huge count)
    // would, after its announcement.
    if (sink.announce_batches) {
      sink.batch(links.timestamps[0]);
    }
    throw std::length_error("cannot create std::vector larger than max_size()");
  }
  const SlotSplit slots = split_slots(num_negatives_per_positive, quotas);
  const std::size_t n = slots.n;
  const auto rows_at = [&](std::size_t row) {
    return SampleOutput{.sources = output.sources + row * n,
                        .targets = output.targets + row * n};
  };
  const auto subspan = [](auto values, std::size_t first, std::size_t count) {
    return values.empty() ? values : values.subspan(first, count);
  };

  LineLog lines;
  std::vector<LineRecord> records;
  BatchScanner batches(links, stop);
  std::size_t rows = 0; // sampled links before the current batch
  while (!batches.done()) {
    const BatchScanner::Batch first = batches.current();
    const std::size_t first_batch = batches.index();
    const std::size_t first_row = rows;
    // A batch above a step's limits runs alone, source by source.
    if (first.end - first.first > kStepLinks ||
        first.sampled * n > kStepDraws) {
      rows += first.sampled;
      batches.take();
      const std::size_t size = first.end - first.first;
      const timestamp_t timestamp = links.timestamps[first.first];
      if (sink.announce_batches) {
        sink.batch(timestamp);
      }
      run_batch(
          {.sources = links.sources.subspan(first.first, size),
           .targets = links.targets.subspan(first.first, size),
           .sampled = subspan(links.sampled, first.first, size),
           .timestamp = timestamp,
           .known = links.known[first_batch],
           .quotas = quotas,
           .slots = slots,
           .output = rows_at(first_row)},
          lines,
          [&] {
            lines.take(records);
            if (!records.empty()) {
              sink.lines(records);
            }
          },
          stop);
      continue;
    }
    // Otherwise as many whole batches as fit in a step, node by node.
    std::size_t size = 0;
    std::size_t draws = 0;
    while (!batches.done()) {
      const BatchScanner::Batch &next = batches.current();
      if (size + (next.end - next.first) > kStepLinks ||
          draws + next.sampled * n > kStepDraws) {
        break;
      }
      size += next.end - next.first;
      draws += next.sampled * n;
      rows += next.sampled;
      batches.take();
    }
    const std::span<const timestamp_t> timestamps =
        links.timestamps.subspan(first.first, size);
    run_window({.links = {.sources = links.sources.subspan(first.first, size),
                          .targets = links.targets.subspan(first.first, size),
                          .timestamps = timestamps,
                          .known = links.known.subspan(first_batch),
                          .sampled = subspan(links.sampled, first.first, size)},
                .quotas = quotas,
                .slots = slots,
                .output = rows_at(first_row)},
               lines, stop);
    lines.take(records);
    write_window_lines(sink, timestamps, records);
    if (stop != nullptr) {
      stop->poll(draws + size);
    }
  }
}

} // namespace tarnwick
