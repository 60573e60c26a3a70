#include <algorithm>
#include <atomic>
#include <bit>
#include <optional>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "sampler/sampler_class.hpp"
#include "sampler/stage_times.hpp"
#include "sampler/thread_generator.hpp"
#include "sampler/work_limits.hpp"

namespace tarnwick {

namespace {

constexpr std::uint32_t kNoRow = WindowLinks::kNoRow;
// A part of a window's light nodes is walked in about this many pieces.
constexpr std::size_t kPiecesPerPart = 64;

// The part that this thread walks first, out of `parts` for `threads`.
// With fewer parts than threads, threads 0 and 1 (which group the next
// window and copy out the one before meanwhile) have none of their own,
// and start on the first part and on the middle one.
std::size_t home_of_thread(std::size_t parts, std::size_t threads) {
  const auto index = static_cast<std::size_t>(
      std::max(0, tbb::this_task_arena::current_thread_index()));
  const std::size_t apart = std::min<std::size_t>(threads - parts, 2);
  return (index >= apart ? index - apart : index * parts / 2) % parts;
}

// A node's neighbours in one batch are usually a handful, where an
// insertion sort costs less than std::sort's set-up.
void sort_neighbours(std::vector<node_index> &values) {
  constexpr std::size_t kInsertionSort = 16;
  if (values.size() > kInsertionSort) {
    std::sort(values.begin(), values.end());
    return;
  }
  for (std::size_t i = 1; i < values.size(); ++i) {
    const node_index value = values[i];
    std::size_t j = i;
    for (; j > 0 && values[j - 1] > value; --j) {
      values[j] = values[j - 1];
    }
    values[j] = value;
  }
}

// Where the batch that starts at entries[j] ends, and in `edges` how many
// of its entries are the node's own edges.
std::size_t batch_end(std::span<const WindowLinks::Entry> entries,
                      std::size_t j, std::uint64_t &edges) {
  const std::uint32_t batch = entries[j].batch;
  edges = entries[j].row != kNoRow ? 1 : 0;
  std::size_t end = j + 1;
  for (; end < entries.size() && entries[end].batch == batch; ++end) {
    edges += entries[end].row != kNoRow ? 1 : 0;
  }
  return end;
}

// distinct_neighbours's for several entries, in `values`. A long list among
// few nodes (a hub's batch in a small graph) is marked in `seen`, a bit a
// node of `num_nodes`, and read back in order: a pass over the bits costs
// less than sorting it. `seen` is left all zero.
std::span<const node_index>
distinct_of_several(std::span<const WindowLinks::Entry> entries,
                    std::size_t num_nodes, std::vector<node_index> &values,
                    std::vector<std::uint64_t> &seen) {
  values.clear();
  for (const WindowLinks::Entry &entry : entries) {
    values.push_back(entry.neighbour);
  }
  constexpr std::size_t kMarkedLeast = 64;
  constexpr unsigned kBits = 64;
  const std::size_t words = (num_nodes + kBits - 1) / kBits;
  if (values.size() < kMarkedLeast || words > 2 * values.size()) {
    sort_neighbours(values);
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
  }
  if (seen.size() < words) {
    seen.resize(words, 0);
  }
  for (const node_index node : values) {
    seen[node / kBits] |= std::uint64_t{1} << (node % kBits);
  }
  values.clear();
  for (std::size_t word = 0; word < words; ++word) {
    for (std::uint64_t bits = std::exchange(seen[word], 0); bits != 0;
         bits &= bits - 1) {
      values.push_back(static_cast<node_index>(
          word * kBits + static_cast<unsigned>(std::countr_zero(bits))));
    }
  }
  return values;
}

// The distinct neighbours of one batch's entries, in order: for a batch of
// one (most batches of a node) the entry's own, without a call.
std::span<const node_index>
distinct_neighbours(std::span<const WindowLinks::Entry> entries,
                    std::size_t num_nodes, std::vector<node_index> &values,
                    std::vector<std::uint64_t> &seen) {
  if (entries.size() == 1) {
    return {&entries.front().neighbour, 1};
  }
  return distinct_of_several(entries, num_nodes, values, seen);
}

// Appends the distinct neighbours of one batch's entries to `list`, in
// order, and returns them there; `values` and `seen` are scratch.
std::span<const node_index>
append_neighbours(std::span<const WindowLinks::Entry> entries,
                  std::size_t num_nodes, std::vector<node_index> &values,
                  std::vector<std::uint64_t> &seen,
                  std::vector<node_index> &list) {
  const std::span<const node_index> distinct =
      distinct_neighbours(entries, num_nodes, values, seen);
  const std::size_t first = list.size();
  list.insert(list.end(), distinct.begin(), distinct.end());
  return {list.data() + first, distinct.size()};
}

// The thread's generator, in an unseeded run; a seeded one keys its words by
// edge and slot.
Mt19937 *unseeded_generator(const std::optional<Philox4x64> &seeded) {
  return seeded ? nullptr : &thread_generator();
}

} // namespace

inline void NegativeEdgeSampler::draw_one_edge(
    const WindowRun &run, const WindowLinks &grouped, node_index key,
    std::span<const WindowLinks::Entry> entries, const SourcePlan &plan,
    Mt19937 *generator, LineLog &lines, const HistoryPrefix *as_of) const {
  const std::size_t n = run.slots.n;
  for (const WindowLinks::Entry &entry : entries) {
    if (entry.row == kNoRow) {
      continue;
    }
    const std::uint64_t edge_key =
        grouped.entry_keys.empty()
            ? 0
            : grouped.entry_keys[static_cast<std::size_t>(
                  &entry - grouped.entries.data())];
    const SampleOutput rows = run.output.from(std::size_t{entry.row} * n);
    sample_negatives_for_edge(
        plan, key, run.quotas, run.slots, 0, n, grouped.timestamps[entry.batch],
        edge_key, rows.sources, rows.targets, lines, as_of, generator);
    return;
  }
}

void NegativeEdgeSampler::draw_node_batch(
    const WindowRun &run, const WindowLinks &grouped, node_index key,
    std::span<const WindowLinks::Entry> entries, const SourcePlan &plan,
    WalkScratch &scratch, std::uint64_t edges, LineLog &lines, StopPoller *stop,
    const HistoryPrefix *as_of) const {
  const std::size_t n = run.slots.n;
  const auto edge_key = [&](const WindowLinks::Entry &entry) {
    return grouped.entry_keys.empty()
               ? std::uint64_t{0}
               : grouped.entry_keys[static_cast<std::size_t>(
                     &entry - grouped.entries.data())];
  };
  const timestamp_t &timestamp = grouped.timestamps[entries.front().batch];
  // On this thread, its generator; a hub's draws spread over the threads
  // look each one's up.
  Mt19937 *generator = nullptr;
  const auto draw = [&](const WindowLinks::Entry &entry) {
    if (entry.row == kNoRow) {
      return;
    }
    const SampleOutput rows = run.output.from(std::size_t{entry.row} * n);
    sample_negatives_for_edge(plan, key, run.quotas, run.slots, 0, n, timestamp,
                              edge_key(entry), rows.sources, rows.targets,
                              lines, as_of, generator);
  };
  if (edges * n < limits_.hub_draws) {
    generator = scratch.generator;
    if (edges == 1) {
      draw_one_edge(run, grouped, key, entries, plan, generator, lines, as_of);
      return;
    }
    scratch.rows.clear();
    scratch.keys.clear();
    for (const WindowLinks::Entry &entry : entries) {
      if (entry.row != kNoRow) {
        scratch.rows.push_back(std::size_t{entry.row} * n);
        scratch.keys.push_back(edge_key(entry));
      }
    }
    sample_negatives_for_edges(plan, key, run.quotas, run.slots, scratch.rows,
                               scratch.keys, timestamp, run.output,
                               scratch.drawn, lines, as_of, generator);
    return;
  }
  // A hub's edges in one batch are spread over the threads too. Isolated:
  // a thread waiting here must not start another node's walk, which would
  // reuse this thread's scratch.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, entries.size(), 32),
        [&](const tbb::blocked_range<std::size_t> &range) {
          std::for_each(
              entries.begin() + static_cast<std::ptrdiff_t>(range.begin()),
              entries.begin() + static_cast<std::ptrdiff_t>(range.end()), draw);
          if (stop != nullptr) {
            stop->poll(range.size() * n);
          }
        });
  });
}

void NegativeEdgeSampler::draw_split(const WindowRun &run,
                                     const WindowLinks &grouped, node_index key,
                                     SplitWalk &split, LineLog &lines,
                                     StopPoller *stop) {
  const std::size_t count = split.batches.size();
  if (count == 0) {
    return;
  }
  const NodeHistory &history = history_of(key);
  const std::size_t n = run.slots.n;
  std::uint64_t draws = 0;
  for (const SplitBatch &batch : split.batches) {
    draws += batch.edges * n;
  }
  // Tasks of about the draws that make a parallel loop pay.
  const std::size_t grain = std::max<std::size_t>(
      1, static_cast<std::size_t>(count * limits_.parallel_draws /
                                  std::max<std::uint64_t>(draws, 1)));
  // Isolated: a thread waiting here must not start another node's walk,
  // which would reuse this thread's scratch.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, count, grain),
        [&](const tbb::blocked_range<std::size_t> &range) {
          WalkScratch &mine = walk_scratch_.local();
          mine.generator = unseeded_generator(seeded_);
          std::size_t done = 0;
          for (std::size_t b = range.begin(); b != range.end(); ++b) {
            const SplitBatch &batch = split.batches[b];
            const HistoryPrefix as_of(history, batch.history_size, split.late);
            if (batch.lone.usual) {
              const WindowLinks::Entry &entry = batch.entries.front();
              draw_lone_link(batch.lone, key, entry.neighbour, entry.known,
                             run.slots,
                             run.output.from(std::size_t{entry.row} * n), as_of,
                             *mine.generator);
            } else {
              draw_node_batch(run, grouped, key, batch.entries, split.plans[b],
                              mine, batch.edges, lines, stop, &as_of);
            }
            done += batch.edges * n;
          }
          if (stop != nullptr) {
            stop->poll(done);
          }
        });
  });
  // A plan keeps a listed pool's room up to this many nodes between walks.
  constexpr std::size_t kKeptListed = std::size_t{1} << 12U;
  for (std::size_t b = 0; b < count; ++b) {
    for (Pool *pool : {&split.plans[b].random, &split.plans[b].historical}) {
      if (pool->listed.capacity() > kKeptListed) {
        pool->listed = {};
      }
    }
  }
  split.batches.clear();
}

std::size_t NegativeEdgeSampler::walk_split(const WindowRun &run,
                                            const WindowLinks &grouped,
                                            std::size_t slot,
                                            WalkScratch &scratch,
                                            LineLog &lines, StopPoller *stop) {
  // The history as of a batch is a prefix of the history after it, since a
  // history only appends: a first pass plans each batch and folds it in,
  // noting where the items it adds lie; then the batches draw in parallel,
  // each against its prefix, from the very pools the walk in order would
  // have used.
  const node_index key = grouped.keys[slot];
  const std::span<const WindowLinks::Entry> entries = grouped.entries_of(slot);
  SplitWalk &split = scratch.split;
  NodeHistory &history = history_of(key);
  const std::size_t n = run.slots.n;
  // The plans' neighbour sets point into this list: it never reallocates.
  split.neighbours.clear();
  split.neighbours.reserve(entries.size());
  split.batches.clear();
  split.late.reset(entries.size());
  // Listed pools held at once, in node indices: past this, the batches
  // planned so far draw before more are planned.
  constexpr std::size_t kHeldListed = std::size_t{1} << 20U;
  std::size_t listed = 0;
  std::size_t work = 0;
  for (std::size_t j = 0; j < entries.size();) {
    std::uint64_t edges = 0;
    const std::size_t end = batch_end(entries, j, edges);
    const std::span<const node_index> neighbours =
        append_neighbours(entries.subspan(j, end - j), all_nodes.size(),
                          scratch.neighbours, scratch.seen, split.neighbours);
    if (edges > 0 && n > 0) {
      const std::size_t index = split.batches.size();
      if (split.plans.size() == index) {
        split.plans.emplace_back();
      }
      // A lone sampled link, the usual batch of a hub of a graph of about
      // one edge a timestamp, is planned and drawn as walk_lone_link does:
      // the general plan and draw cost its short row several times over.
      LonePlan lone;
      if (is_lone_link(entries.subspan(j, end - j), edges, n)) {
        lone = plan_lone_link(key, entries[j].neighbour, entries[j].known,
                              run.slots);
      }
      if (!lone.usual) {
        SourcePlan &plan = split.plans[index];
        plan_source(key, neighbours, entries[j].known, edges * run.slots.random,
                    edges * run.slots.historical, plan);
        listed += plan.random.listed.size() + plan.historical.listed.size();
      }
      split.batches.push_back({.entries = entries.subspan(j, end - j),
                               .edges = edges,
                               .history_size = history.size(),
                               .lone = lone});
      work += edges * n;
    }
    for (const node_index neighbour : neighbours) {
      if (history.insert(neighbour, all_nodes.size(), history_store_)) {
        split.late.put(neighbour, history.size() - 1);
      }
    }
    work += end - j;
    j = end;
    if (listed > kHeldListed || split.batches.size() >= limits_.split_batches) {
      draw_split(run, grouped, key, split, lines, stop);
      listed = 0;
    }
  }
  draw_split(run, grouped, key, split, lines, stop);
  return work;
}

inline bool
NegativeEdgeSampler::walk_lone_link(const WindowRun &run, node_index key,
                                    std::span<const WindowLinks::Entry> batch,
                                    std::uint64_t edges, NodeHistory &history,
                                    Mt19937 *generator) {
  // The usual batch, a lone sampled edge, unseeded: planned and drawn
  // without the sets and pools of a general batch.
  const std::size_t n = run.slots.n;
  if (!is_lone_link(batch, edges, n)) {
    return false;
  }
  const WindowLinks::Entry &entry = batch.front();
  const LonePlan plan =
      plan_lone_link(key, entry.neighbour, entry.known, run.slots);
  if (!plan.usual) {
    return false;
  }
  draw_lone_link(plan, key, entry.neighbour, entry.known, run.slots,
                 run.output.from(std::size_t{entry.row} * n), *generator);
  if (!plan.past) {
    history.append(entry.neighbour, all_nodes.size(), history_store_);
  }
  return true;
}

std::size_t NegativeEdgeSampler::walk_node(const WindowRun &run,
                                           const WindowLinks &grouped,
                                           std::size_t slot,
                                           WalkScratch &scratch, LineLog &lines,
                                           StopPoller *stop) {
  // The node walks its own links through the window: in every batch it
  // draws for its own edges against its history so far, then folds the
  // batch in. No node reads another's history, so nodes run in parallel.
  const node_index key = grouped.keys[slot];
  const std::span<const WindowLinks::Entry> entries = grouped.entries_of(slot);
  std::vector<node_index> &neighbours = scratch.neighbours;
  NodeHistory &history = history_of(key);
  const std::size_t n = run.slots.n;
  std::size_t work = 0;
  for (std::size_t j = 0; j < entries.size();) {
    std::uint64_t edges = 0;
    const std::size_t end = batch_end(entries, j, edges);
    if (walk_lone_link(run, key, entries.subspan(j, end - j), edges, history,
                       scratch.generator)) {
      work += n + 1;
      j = end;
      continue;
    }
    const std::span<const node_index> batch_neighbours =
        distinct_neighbours(entries.subspan(j, end - j), all_nodes.size(),
                            neighbours, scratch.seen);
    const bool planned = edges > 0 && n > 0;
    if (planned) {
      plan_source(key, batch_neighbours, entries[j].known,
                  edges * run.slots.random, edges * run.slots.historical,
                  scratch.plan);
      // One edge, the usual case, draws here: the general batch's set-up
      // cost it more than its draws at n = 1.
      if (edges == 1 && n < limits_.hub_draws) {
        draw_one_edge(run, grouped, key, entries.subspan(j, end - j),
                      scratch.plan, scratch.generator, lines, nullptr);
      } else {
        draw_node_batch(run, grouped, key, entries.subspan(j, end - j),
                        scratch.plan, scratch, edges, lines, stop, nullptr);
      }
      work += edges * n;
    }
    // The plan tested the first neighbours against the history, which the
    // draws left as it was.
    for (std::size_t k = 0; k < batch_neighbours.size(); ++k) {
      if (planned && k < SourcePlan::kFreshBits) {
        if (((scratch.plan.fresh >> k) & 1U) != 0) {
          history.append(batch_neighbours[k], all_nodes.size(), history_store_);
        }
      } else {
        history.insert(batch_neighbours[k], all_nodes.size(), history_store_);
      }
    }
    work += end - j;
    j = end;
  }
  return work;
}

void NegativeEdgeSampler::unstage_rows(const WindowRun &run,
                                       const WindowLinks &grouped,
                                       std::span<const node_id> staging,
                                       StopPoller *stop) const {
  const std::size_t n = run.slots.n;
  const std::size_t rows = grouped.rows.size();
  const SampleOutput output = run.output;
  const node_id *const staged = staging.data();
  // The staged rows lie in node order, each where another thread wrote it:
  // a few rows ahead are loaded first, so that their misses overlap. For a
  // long row the hardware's own prefetch follows after its first lines.
  constexpr std::size_t kRowsAhead = 8;
  constexpr std::size_t kLinesAhead = 4;
  constexpr std::size_t kIdsALine = 64 / sizeof(node_id);
  const std::size_t lines =
      std::min(kLinesAhead, (n + kIdsALine - 1) / kIdsALine);
  const auto copy = [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) {
      if (r + kRowsAhead < last) {
        const WindowLinks::StagedRow &ahead = grouped.rows[r + kRowsAhead];
        const node_id *from = staged + std::size_t{ahead.stage} * n;
        for (std::size_t line = 0; line < lines; ++line) {
          __builtin_prefetch(from + line * kIdsALine);
        }
        __builtin_prefetch(&all_nodes[ahead.source]);
      }
      const WindowLinks::StagedRow &row = grouped.rows[r];
      if (n == 1) {
        output.targets[r] = staged[row.stage]; // no call for one id
      } else {
        std::copy_n(staged + std::size_t{row.stage} * n, n,
                    output.targets + r * n);
      }
      if (output.sources != nullptr) {
        std::fill_n(output.sources + r * n, n, all_nodes[row.source]);
      }
    }
  };
  if (n == 0 || grouped.in_place) {
    return; // drawn in place
  }
  if (rows * n < limits_.parallel_draws) {
    copy(0, rows);
    return;
  }
  // Each task writes a stretch of rows of about a parallel loop's worth.
  const std::size_t grain =
      std::max<std::size_t>(1, limits_.parallel_draws / n);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows, grain),
                    [&](const tbb::blocked_range<std::size_t> &range) {
                      copy(range.begin(), range.end());
                      if (stop != nullptr) {
                        stop->poll(range.size() * n);
                      }
                    });
}

NegativeEdgeSampler::WindowRun
NegativeEdgeSampler::staged_run(const WindowRun &run,
                                const WindowLinks &grouped, Staging &staging) {
  if (grouped.in_place) {
    return run;
  }
  const std::size_t staged = grouped.rows.size() * run.slots.n;
  if (staging.size() < staged) {
    staging.resize(staged);
  }
  WindowRun walked = run;
  walked.output = {.sources = nullptr, .targets = staging.data()};
  return walked;
}

void NegativeEdgeSampler::load_walk_ahead(const WindowLinks &grouped,
                                          std::size_t slot, std::size_t end,
                                          std::size_t n,
                                          const Mt19937 *generator) const {
  // A node's history record, its id and then its items are each a likely
  // cache miss, and the walk of a node of one or two links is short: they
  // are loaded a few nodes ahead, the record first, so that the items'
  // address is known by the time they are asked for.
  constexpr std::size_t kRecordAhead = 8;
  constexpr std::size_t kItemsAhead = 4;
  constexpr std::size_t kProbesAhead = 2;
  // From this many draws a node's walk loads its history's whole block (at
  // most kMostBlockLines lines) ahead, not just its first lines: a history
  // read one window ago is out of the caches, and each of the draws would
  // otherwise miss on an item or a probe of its own.
  constexpr std::size_t kBlockDraws = 16;
  constexpr std::size_t kMostBlockLines = 64;
  if (slot + kRecordAhead < end) {
    const node_index key = grouped.keys[slot + kRecordAhead];
    __builtin_prefetch(&history_of(key));
    __builtin_prefetch(&all_nodes[key]);
    __builtin_prefetch(&grouped.entries[grouped.offsets[slot + kRecordAhead]]);
  }
  if (slot + kItemsAhead < end) {
    const std::size_t ahead = slot + kItemsAhead;
    const std::size_t draws =
        std::size_t{grouped.offsets[ahead + 1] - grouped.offsets[ahead]} * n;
    const NodeHistory &history = history_of(grouped.keys[ahead]);
    if (draws >= kBlockDraws) {
      history.prefetch_block(std::min(draws, kMostBlockLines));
    } else {
      history.prefetch_items();
    }
  }
  if (slot + kProbesAhead >= end) {
    return;
  }
  // Then the probes of its first batch: its plan tests the first
  // neighbour against the history, and its first draw most likely takes
  // the word that lies as many draws ahead as the entries before it ask
  // for (a guess: a wrong one costs a load, never a draw).
  const std::size_t ahead = slot + kProbesAhead;
  const WindowLinks::Entry &first = grouped.entries[grouped.offsets[ahead]];
  const NodeHistory &history = history_of(grouped.keys[ahead]);
  history.prefetch(first.neighbour);
  std::uint32_t word = 0;
  if (generator != nullptr &&
      generator->peek((grouped.offsets[ahead] - grouped.offsets[slot]) * n,
                      word)) {
    const auto pick =
        static_cast<node_index>((std::uint64_t{word} * first.known) >> 32U);
    history.prefetch(pick);
    __builtin_prefetch(&all_nodes[pick]);
  }
}

std::size_t NegativeEdgeSampler::walk_slot(const WindowRun &run,
                                           const WindowLinks &grouped,
                                           std::size_t slot,
                                           std::size_t split_floor,
                                           WalkScratch &scratch, LineLog &lines,
                                           StopPoller *stop) {
  // A node that draws often over several batches of the window, so often
  // that its walk would outlast the window's other walks: a split walk's
  // thread waits for its draws and walks nothing else meanwhile.
  const std::span<const WindowLinks::Entry> entries = grouped.entries_of(slot);
  const bool split = run.slots.n > 0 &&
                     entries.size() * run.slots.n >= split_floor &&
                     entries.front().batch != entries.back().batch;
  // The heaviest node's walk, which no other thread can share.
  std::optional<stages::Timer> timed;
  if (slot == 0 && grouped.heavy > 0) {
    timed.emplace(stages::Stage::window_heavy);
  }
  return split ? walk_split(run, grouped, slot, scratch, lines, stop)
               : walk_node(run, grouped, slot, scratch, lines, stop);
}

void NegativeEdgeSampler::copy_staged(const WalkedWindow *before,
                                      std::atomic<bool> &copied, bool here,
                                      StopPoller *stop) const {
  if (here && before != nullptr && !copied.exchange(true)) {
    unstage_rows(before->run, windows_[before->window],
                 staged_targets_[before->staging], stop);
  }
}

void NegativeEdgeSampler::walk_window(const WindowRun &run,
                                      const WindowLinks &grouped,
                                      Staging &staging, bool copy_out,
                                      const WalkedWindow *before,
                                      LineLog &lines, StopPoller *stop) {
  const stages::Timer timer(stages::Stage::window_walk);
  // The walk draws into the staging (or in place); its rows go to the
  // output at its end, or beside the next window's walk.
  const WindowRun walked = staged_run(run, grouped, staging);
  const std::size_t count = run.links.sources.size();
  const std::size_t keys = grouped.keys.size();
  const std::size_t threads = static_cast<std::size_t>(
      std::max(1, tbb::this_task_arena::max_concurrency()));
  const std::size_t split_floor =
      std::max(limits_.split_draws, grouped.entries.size() * run.slots.n /
                                        (limits_.split_share * threads));
  // The rows of the window before, still in their staging: copied out by
  // thread 1 before it walks, or else after the walk.
  std::atomic<bool> copied{false};
  if (count * std::max<std::size_t>(run.slots.n, 1) < limits_.parallel_draws) {
    copy_staged(before, copied, true, stop);
    WalkScratch &scratch = walk_scratch_.local();
    scratch.generator = unseeded_generator(seeded_);
    for (std::size_t slot = 0; slot < keys; ++slot) {
      load_walk_ahead(grouped, slot, keys, run.slots.n, scratch.generator);
      walk_node(walked, grouped, slot, scratch, lines, stop);
    }
  } else {
    // Each heavy node is an item of its own, taken first: the heaviest
    // walks start first, each on a thread of its own. Then each thread
    // walks the pieces of its home part, whose nodes it walked in the
    // windows before (their histories are in its cache), and then takes
    // the pieces left in the other parts. (Pieces cut by splitting the
    // range kept the heavy nodes together in its first piece, walked one
    // after another by one thread while the others waited at the window's
    // end.)
    const std::size_t heavy = grouped.heavy;
    const std::size_t parts = grouped.parts.size() - 1;
    if (part_cursors_.size() < parts) {
      part_cursors_ = std::vector<PartCursor>(parts);
    }
    for (std::size_t p = 0; p < parts; ++p) {
      part_cursors_[p].next.store(0, std::memory_order_relaxed);
    }
    alignas(kCacheLine) std::atomic<std::size_t> next_heavy{0};
    const auto walk_slots = [&](const WindowRun &mine, WalkScratch &scratch,
                                std::size_t first, std::size_t last) {
      for (std::size_t slot = first; slot != last; ++slot) {
        load_walk_ahead(grouped, slot, last, mine.slots.n, scratch.generator);
        const std::size_t work =
            walk_slot(mine, grouped, slot, split_floor, scratch, lines, stop);
        if (stop != nullptr) {
          stop->poll(work);
        }
      }
    };
    // Takes the pieces of part `p` until none is left.
    const auto walk_part = [&](const WindowRun &mine, WalkScratch &scratch,
                               std::size_t p) {
      const std::size_t first = grouped.parts[p];
      const std::size_t size = grouped.parts[p + 1] - first;
      const std::size_t piece = std::max<std::size_t>(1, size / kPiecesPerPart);
      std::atomic<std::size_t> &next = part_cursors_[p].next;
      for (std::size_t at = next.fetch_add(piece, std::memory_order_relaxed);
           at < size; at = next.fetch_add(piece, std::memory_order_relaxed)) {
        walk_slots(mine, scratch, first + at,
                   first + std::min(size, at + piece));
      }
    };
    // One task a thread.
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, threads, 1),
        [&](const tbb::blocked_range<std::size_t> & /*range*/) {
          // One thread, always the same, so that the thread that has no
          // part for it is the one that copies.
          copy_staged(before, copied,
                      tbb::this_task_arena::current_thread_index() == 1, stop);
          // Looked up once a task: a lookup a node cost the short walks.
          WalkScratch &scratch = walk_scratch_.local();
          scratch.generator = unseeded_generator(seeded_);
          // The run as this thread's own copy: the calling thread's stack,
          // where it lies, holds lines that the other threads write.
          const WindowRun mine = walked;
          for (std::size_t slot =
                   next_heavy.fetch_add(1, std::memory_order_relaxed);
               slot < heavy;
               slot = next_heavy.fetch_add(1, std::memory_order_relaxed)) {
            walk_slots(mine, scratch, slot, slot + 1);
          }
          const std::size_t home = home_of_thread(parts, threads);
          for (std::size_t k = 0; k < parts; ++k) {
            walk_part(mine, scratch, (home + k) % parts);
          }
        },
        tbb::simple_partitioner{});
    copy_staged(before, copied, true, stop);
  }
  if (copy_out) {
    unstage_rows(run, grouped, staging, stop);
  }
  // The window's new nodes are the indices up to its largest one.
  processed_nodes_ = std::max(processed_nodes_, grouped.nodes_after);
}

} // namespace tarnwick
