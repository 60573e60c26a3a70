#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include "sampler/sampler_class.hpp"
#include "sampler/stage_times.hpp"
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

// A run's piece of work between two writes of lines: one batch above a
// step's limits, run alone, source by source; or as many whole batches as
// fit in a step, a window worked node by node.
struct Step {
  std::size_t first = 0; // links [first, end)
  std::size_t end = 0;
  std::size_t first_batch = 0;
  std::size_t first_row = 0; // sampled links before it
  std::size_t draws = 0;
  bool alone = false;

  bool empty() const noexcept { return first == end; }
};

// Takes the next step's batches from `batches`; `rows` counts the sampled
// links of the steps taken.
Step take_step(BatchScanner &batches, std::size_t n, const WorkLimits &limits,
               std::size_t &rows) {
  Step step{.first = batches.current().first,
            .end = batches.current().first,
            .first_batch = batches.index(),
            .first_row = rows};
  if (batches.done()) {
    return step;
  }
  const BatchScanner::Batch &first = batches.current();
  if (first.end - first.first > limits.step_links ||
      first.sampled * n > limits.step_draws) {
    step.end = first.end;
    step.draws = first.sampled * n;
    step.alone = true;
    rows += first.sampled;
    batches.take();
    return step;
  }
  while (!batches.done()) {
    const BatchScanner::Batch &next = batches.current();
    if (next.end - step.first > limits.step_links ||
        step.draws + next.sampled * n > limits.step_draws) {
      break;
    }
    step.end = next.end;
    step.draws += next.sampled * n;
    rows += next.sampled;
    batches.take();
  }
  return step;
}

// The limits of a run's steps on `threads` threads. A window's walk takes
// less time the more threads share it, and what a window costs at its start
// and end (the threads joining it, its slowest walk) weighs more: its draws
// grow with the threads, up to four times, which the threads' caches still
// hold together. One thread keeps the smaller windows, which its own cache
// holds better.
WorkLimits step_limits(const WorkLimits &limits, std::size_t threads) {
  constexpr std::size_t kMostScale = 4;
  WorkLimits steps = limits;
  steps.step_draws *= std::clamp<std::size_t>(threads / 2, 1, kMostScale);
  return steps;
}

// Whether a window's rows are copied out of its staging beside the next
// window's walk, at n negatives an edge on the arena's threads (the copy is
// mostly memory traffic, the walk mostly waiting on loads), rather than at
// once after its own walk. One thread copies them at once, while they are
// still in its cache; so does a run of few draws a link, whose rows are
// short next to the third window's tables that the copy beside needs.
bool copies_beside(std::size_t n) {
  constexpr std::size_t kCopyBesideDraws = 4;
  return std::max(1, tbb::this_task_arena::max_concurrency()) > 1 &&
         n >= kCopyBesideDraws;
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
  if (seeded_ && links.keys.size() != links.sources.size()) {
    throw std::invalid_argument("a seeded run needs one key per link");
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
  keep_state_for(links);
  const SlotSplit slots = split_slots(num_negatives_per_positive, quotas);
  const std::size_t n = slots.n;
  const auto rows_at = [&](std::size_t row) { return output.from(row * n); };
  const auto subspan = [](auto values, std::size_t first, std::size_t count) {
    return values.empty() ? values : values.subspan(first, count);
  };

  const WorkLimits steps =
      step_limits(limits_, static_cast<std::size_t>(std::max(
                               1, tbb::this_task_arena::max_concurrency())));
  LineLog lines;
  std::vector<LineRecord> records;
  BatchScanner batches(links, stop);
  std::size_t rows = 0; // sampled links of the steps taken so far
  const auto window_run = [&](const Step &step) {
    const std::size_t size = step.end - step.first;
    return WindowRun{
        .links = {.sources = links.sources.subspan(step.first, size),
                  .targets = links.targets.subspan(step.first, size),
                  .timestamps = links.timestamps.subspan(step.first, size),
                  .nodes_before = links.nodes_before.subspan(step.first_batch),
                  .sampled = subspan(links.sampled, step.first, size),
                  .keys = subspan(links.keys, step.first, size)},
        .quotas = quotas,
        .slots = slots,
        .output = rows_at(step.first_row)};
  };
  // Takes the next step and, when it is a window, groups it into `grouped`.
  const auto prepare = [&](WindowLinks &grouped) {
    const stages::Timer timer(stages::Stage::window_group);
    const Step step = take_step(batches, n, steps, rows);
    if (!step.alone && !step.empty()) {
      group_window(window_run(step), grouped);
    }
    return step;
  };

  const bool copy_beside = copies_beside(n);
  std::optional<WalkedWindow> walked;
  std::size_t current = 0; // which of windows_ holds the step's grouping
  std::size_t staging = 0; // which of staged_targets_ the walk draws into
  Step step = prepare(windows_[current]);
  while (!step.empty()) {
    const std::size_t size = step.end - step.first;
    if (step.alone) {
      copy_out(walked, stop);
      const timestamp_t timestamp = links.timestamps[step.first];
      if (sink.announce_batches) {
        sink.batch(timestamp);
      }
      const stages::Timer timer(stages::Stage::batches);
      run_batch(
          {.sources = links.sources.subspan(step.first, size),
           .targets = links.targets.subspan(step.first, size),
           .sampled = subspan(links.sampled, step.first, size),
           .keys = subspan(links.keys, step.first, size),
           .timestamp = timestamp,
           .nodes_before = links.nodes_before[step.first_batch],
           .quotas = quotas,
           .slots = slots,
           .output = rows_at(step.first_row)},
          lines,
          [&] {
            lines.take(records);
            if (!records.empty()) {
              sink.lines(records);
            }
          },
          stop);
      step = prepare(windows_[current]);
      continue;
    }
    // The next window is grouped while this one is walked: grouping reads
    // only the links, and it would otherwise leave the other threads idle.
    // It takes the window that is neither walked nor being copied out.
    const WindowRun run = window_run(step);
    const std::size_t following = free_window(current, walked);
    Step next{};
    {
      const stages::Timer timer(stages::Stage::windows);
      tbb::parallel_invoke(
          [&] {
            walk_window(run, windows_[current], staged_targets_[staging],
                        !copy_beside, lines, stop);
          },
          [&] { copy_out(walked, stop); },
          [&] { next = prepare(windows_[following]); });
    }
    walked = WalkedWindow{.run = run,
                          .window = current,
                          .staging = staging,
                          .copied = !copy_beside};
    staging = 1 - staging;
    const stages::Timer timer(stages::Stage::lines);
    lines.take(records);
    write_window_lines(sink, run.links.timestamps, records);
    if (stop != nullptr) {
      stop->poll(step.draws + size);
    }
    if (!next.alone) {
      current = following;
    }
    step = next;
  }
  copy_out(walked, stop);
}

void NegativeEdgeSampler::copy_out(std::optional<WalkedWindow> &walked,
                                   StopPoller *stop) const {
  if (walked && !walked->copied) {
    unstage_rows(walked->run, windows_[walked->window],
                 staged_targets_[walked->staging], stop);
  }
  walked.reset();
}

std::size_t
NegativeEdgeSampler::free_window(std::size_t current,
                                 const std::optional<WalkedWindow> &walked) {
  std::size_t window = 0;
  while (window == current ||
         (walked && !walked->copied && window == walked->window)) {
    ++window;
  }
  return window;
}

} // namespace tarnwick
