#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include "sampler/sampler_class.hpp"
#include "sampler/stage_times.hpp"
#include "sampler/thread_generator.hpp"
#include "sampler/work_limits.hpp"

namespace tarnwick {

namespace {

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
  std::size_t sampled = 0; // its sampled links
  bool alone = false;

  bool empty() const noexcept { return first == end; }
};

// Cuts a run's links into steps, one after another.
class StepCutter {
public:
  StepCutter(const SourceLinks &links, std::size_t n, const WorkLimits &limits,
             StopPoller *stop)
      : links_(links), n_(n), limits_(limits), stop_(stop) {}
  // The next step: empty once every link is taken. `rows` counts the
  // sampled links of the steps taken.
  Step take(std::size_t &rows) {
    Step step{.first = next_,
              .end = next_,
              .first_batch = batches_,
              .first_row = rows};
    if (next_ == links_.sources.size()) {
      return step;
    }
    if (links_.sampled.empty()) {
      cut_by_links(step);
    } else {
      cut_by_batches(step);
    }
    rows += step.sampled;
    next_ = step.end;
    return step;
  }

private:
  bool starts_batch(std::size_t i) const {
    return links_.timestamps[i] != links_.timestamps[i - 1];
  }
  // Where the batch that holds link `at` ends.
  std::size_t batch_end(std::size_t at) {
    const std::size_t count = links_.sources.size();
    std::size_t end = at + 1;
    for (; end < count && !starts_batch(end); ++end) {
      if (stop_ != nullptr && (end & kPollMask) == 0) {
        stop_->poll(kPollMask + 1);
      }
    }
    return end;
  }
  std::size_t count_sampled(std::size_t first, std::size_t end) const {
    std::size_t count = 0;
    for (std::size_t i = first; i < end; ++i) {
      count += links_.sampled[i] != 0 ? 1 : 0;
    }
    return count;
  }

  // Every link sampled (a whole graph's run): a step of batches holds at
  // most `most` links, so it ends at the last batch start within them, and
  // only its batch starts are counted, not each batch scanned.
  void cut_by_links(Step &step) {
    const std::size_t count = links_.sources.size();
    const std::size_t first = step.first;
    const std::size_t most =
        n_ == 0 ? limits_.step_links
                : std::min(limits_.step_links, limits_.step_draws / n_);
    std::size_t end = count;
    if (count - first > most) {
      end = first + most;
      while (end > first && !starts_batch(end)) {
        --end;
      }
    }
    std::size_t batches = 1;
    if (end == first) {
      // The first batch is too large for a window: it runs alone. No batch
      // starts up to first + most, as the step back found.
      end = batch_end(first + most);
      step.alone = true;
    } else {
      for (std::size_t i = first + 1; i < end; ++i) {
        batches += starts_batch(i) ? 1 : 0;
      }
    }
    step.end = end;
    step.draws = (end - first) * n_;
    step.sampled = end - first;
    batches_ += batches;
    if (stop_ != nullptr) {
      stop_->poll(end - first);
    }
  }

  // Some links not sampled: batch by batch, each batch's sampled links
  // counted.
  void cut_by_batches(Step &step) {
    const std::size_t count = links_.sources.size();
    std::size_t batch = step.first; // the next batch's first link
    while (batch < count) {
      const std::size_t end = batch_end(batch);
      const std::size_t rows = count_sampled(batch, end);
      const bool fits = end - step.first <= limits_.step_links &&
                        step.draws + rows * n_ <= limits_.step_draws;
      if (!fits && batch != step.first) {
        break;
      }
      ++batches_;
      step.end = end;
      step.draws += rows * n_;
      step.sampled += rows;
      batch = end;
      if (!fits) {
        // The first batch is too large for a window: it runs alone.
        step.alone = true;
        return;
      }
    }
    if (stop_ != nullptr) {
      stop_->poll(step.end - step.first);
    }
  }

  // Polled every this many links plus one within one batch.
  static constexpr std::size_t kPollMask = (std::size_t{1} << 16U) - 1;

  const SourceLinks &links_;
  std::size_t n_;
  const WorkLimits &limits_;
  StopPoller *stop_;
  std::size_t next_ = 0;    // the first link not taken
  std::size_t batches_ = 0; // the batches taken
};

// The limits of a run's steps on `threads` threads. A window's walk takes
// less time the more threads share it, and what a window costs at its start
// and end (the threads joining it, its slowest walk) weighs more: its draws
// grow with the threads, up to four times, which the threads' caches still
// hold together, and from 4 threads on its links double (at n = 20 on 8
// threads 2^16 links bound a window at 1.3M draws of the 2M allowed; at
// n = 1 a window of them took about a millisecond there). One thread keeps
// the smaller windows, which its own cache holds better.
WorkLimits step_limits(const WorkLimits &limits, std::size_t threads) {
  constexpr std::size_t kMostScale = 4;
  constexpr std::size_t kLinksFrom = 4; // threads
  WorkLimits steps = limits;
  steps.step_draws *= std::clamp<std::size_t>(threads / 2, 1, kMostScale);
  if (threads >= kLinksFrom) {
    steps.step_links *= 2;
  }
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

// Whether the walk of the window after `walks` walked ones has a staging
// of `stagings` to size beside it: the first of the window after it.
bool sizes_beside(bool copy_beside, std::size_t walks, std::size_t stagings) {
  return copy_beside && walks + 1 < stagings;
}

// Runs `work` on the calling thread, and `size` beside it when `sizing`.
template <typename Size, typename Work>
void beside_sizing(bool sizing, const Size &size, const Work &work) {
  if (sizing) {
    tbb::parallel_invoke(size, work);
    return;
  }
  work();
}

// Runs a window's `walk` and the next one's `group` side by side, and
// `size` beside them when `sizing`. The calling thread runs the last
// function given, the grouping; the walk is the first that the other
// threads take.
template <typename Walk, typename Size, typename Group>
void walk_and_group(const Walk &walk, bool sizing, const Size &size,
                    const Group &group) {
  if (sizing) {
    tbb::parallel_invoke(walk, size, group);
    return;
  }
  tbb::parallel_invoke(walk, group);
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
  StepCutter steps_of_run(links, n, steps, stop);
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
  const auto prepare = [&](WindowLinks &grouped, bool beside_walk) {
    const stages::Timer timer(stages::Stage::window_group);
    const Step step = steps_of_run.take(rows);
    if (!step.alone && !step.empty()) {
      group_window(window_run(step), grouped, beside_walk);
    }
    return step;
  };

  const bool copy_beside = copies_beside(n);
  // Window k draws into staging k % 3: staging 0 is sized beside the first
  // grouping, and each of the others beside the walk before its first.
  const auto size_for = [&](std::size_t k) {
    size_staging(k, steps, links.sources.size(), n);
  };
  std::optional<WalkedWindow> walked;
  std::size_t current = 0; // which of windows_ holds the step's grouping
  std::size_t staging = 0; // which of staged_targets_ the walk draws into
  std::size_t walks = 0;   // the windows walked so far
  Step step{};
  beside_sizing(
      copy_beside, [&] { size_for(0); },
      [&] { step = prepare(windows_[current], false); });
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
      step = prepare(windows_[current], false);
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
      walk_and_group(
          [&] {
            walk_window(run, windows_[current], staged_targets_[staging],
                        !copy_beside, still_staged(walked), lines, stop);
          },
          sizes_beside(copy_beside, walks, kCopiedStagings),
          [&] { size_for(walks + 1); },
          [&] { next = prepare(windows_[following], true); });
    }
    ++walks;
    walked = WalkedWindow{.run = run,
                          .window = current,
                          .staging = staging,
                          .copied = !copy_beside};
    staging = next_staging(staging, copy_beside);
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

void NegativeEdgeSampler::size_staging(std::size_t k, const WorkLimits &steps,
                                       std::size_t links, std::size_t n) {
  // Where the rows are copied beside the walks, each staging is sized
  // once, for the run's largest window, before its first window: grown as
  // the first windows asked for more rows, each growth (a copy and a zero
  // fill) held up a window's walk on one thread while the others waited
  // for it. Its zero fill (the pages' first touch) is not left to the walk
  // that first draws into it, which it made slower (dense-history at 8
  // CPUs 76 ms against 70); but all three filled before the first window
  // (2.3 to 2.8 ms a call at 8 CPUs for three of 8 MiB) left most threads
  // idle. So the first is filled on all threads beside the first grouping,
  // and each of the others on one thread beside the walk of the window
  // before its first. A window's sampled links are at most a step's links,
  // and its draws at most a step's draws (a batch larger than that runs
  // alone); a staging that the run's windows cannot reach (a run of fewer
  // windows' draws than stagings) is left as it is.
  const std::size_t most =
      std::min(std::min(steps.step_links, links) * n, steps.step_draws);
  Staging &staging = staged_targets_[k];
  if (links * n <= k * most || staging.size() >= most) {
    return;
  }
  staging.resize(most);
  if (k > 0) {
    std::fill(staging.begin(), staging.end(), node_id{0});
    return;
  }
  constexpr std::size_t kGrain = std::size_t{1} << 16U;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, most, kGrain),
                    [&](const tbb::blocked_range<std::size_t> &range) {
                      std::fill_n(staging.data() + range.begin(), range.size(),
                                  node_id{0});
                    });
}

std::size_t NegativeEdgeSampler::next_staging(std::size_t staging,
                                              bool copy_beside) noexcept {
  // Copied beside the walks, the stagings take turns in three: a staging's
  // lines, read by the threads that copied them out, are written again a
  // window later than with two, when fewer of those threads still hold
  // them (tiny-batches at 8 CPUs 5 to 8 % faster). One thread copies at
  // once, from its own caches, and keeps to two.
  return (staging + 1) % (copy_beside ? kCopiedStagings : 2);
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
