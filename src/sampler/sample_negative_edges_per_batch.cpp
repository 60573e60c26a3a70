/*
 * Runs one batch of edges through three stages: plan what each source draws from, draw the
 * negatives into the caller's arrays, then update the sampler's state with the batch. Planning
 * also groups the edges by source and gives each sampled edge its output row; drawing follows that
 * grouping and cuts the work into pieces that may run in parallel. The stages share the sampler's
 * batch, plan and ordering members, so one sampler handles one batch at a time and the stages must
 * keep their order.
 */
#include <algorithm>
#include <stdexcept>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "sampler/sampler_class.hpp"
#include "sampler/stage_times.hpp"
#include "sampler/work_limits.hpp"

namespace tarnwick {

void NegativeEdgeSampler::sample_negative_edges_per_batch(
    std::span<const node_index> batch_sources,
    std::span<const node_index> batch_targets, timestamp_t timestamp,
    std::int32_t num_negatives_per_positive,
    double historical_negative_percentage, node_id *neg_sources,
    node_id *neg_targets, StopPoller *stop) {
  // Computed before the test for an empty batch, so a percentage that is not finite throws even
  // when there are no edges. A negative count, tested after it, passes quietly with an empty
  // batch.
  const Quotas quotas = compute_quotas(num_negatives_per_positive,
                                       historical_negative_percentage);
  if (batch_sources.empty()) {
    return;
  }
  if (num_negatives_per_positive < 0) {
    // The message a vector of B * n (wrapped to a huge count) gives.
    throw std::length_error("cannot create std::vector larger than max_size()");
  }
  LineLog lines;
  ConsoleWriter writer(stop);
  std::vector<LineRecord> records;
  const auto drain = [&] {
    lines.take(records);
    writer.lines(records);
  };
  run_batch({.sources = batch_sources,
             .targets = batch_targets,
             .sampled = {},
             .keys = {},
             .timestamp = timestamp,
             .nodes_before = processed_nodes_,
             .quotas = quotas,
             .slots = split_slots(num_negatives_per_positive, quotas),
             .output = {.sources = neg_sources, .targets = neg_targets}},
            lines, drain, stop);
}

// Each timer lives in its own scope, so a stage's time ends where the next begins. With n = 0
// nothing is planned or drawn, but the batch still updates the state. The draws read the sampler's
// histories, so update_state has to wait until they are done.
void NegativeEdgeSampler::run_batch(const BatchRun &run, LineLog &lines,
                                    const std::function<void()> &drain,
                                    StopPoller *stop) {
  {
    const stages::Timer timer(stages::Stage::batch_plan);
    batch_.build(run.sources, run.targets, is_directed, node_slots_, stop);
    if (run.slots.n > 0) {
      plan_batch(run, stop);
    }
  }
  if (run.slots.n > 0) {
    const stages::Timer timer(stages::Stage::batch_draw);
    draw_batch(run, lines, drain, stop);
  }
  const stages::Timer timer(stages::Stage::batch_fold);
  update_state(batch_, stop);
}

void NegativeEdgeSampler::plan_batch(const BatchRun &run, StopPoller *stop) {
  const std::size_t batch_size = run.sources.size();
  const auto is_sampled = [&](std::size_t i) {
    return run.sampled.empty() || run.sampled[i] != 0;
  };
  const std::size_t keys = batch_.key_count();
  // Grows but never shrinks, so plans beyond this batch's keys may be left from earlier batches.
  // They are not read, since draws look up only the sources of sampled edges.
  if (plans_.size() < keys) {
    plans_.resize(keys);
  }
  // Sampled edges grouped by source (a counting sort by key slot), so that
  // the edges of a hub run one after another while its history is in
  // cache. A key with no edge of its own needs no plan.
  edges_per_key_.assign(keys + 1, 0);
  edge_rows_.resize(batch_size);
  std::size_t rows = 0;
  for (std::size_t i = 0; i < batch_size; ++i) {
    if (is_sampled(i)) {
      // Counted one place past the key's slot, so that the running sum below turns counts into
      // start positions in the same array.
      ++edges_per_key_[batch_.slot_of(node_slots_(run.sources[i])) + 1];
      // Rows follow input order among the sampled edges, whatever order they are drawn in. Entries
      // of unsampled edges keep old values and are not read.
      edge_rows_[i] = rows++;
    }
  }
  // Reads the per-key counts, so it must run before they are summed. Each call writes only its own
  // slot's plan, so the slots can be planned in any order.
  const auto plan = [&](std::size_t slot) {
    const std::uint64_t edges = edges_per_key_[slot + 1];
    if (edges != 0) {
      plan_source(batch_.key(slot), batch_.neighbours(slot), run.nodes_before,
                  edges * run.slots.random, edges * run.slots.historical,
                  plans_[slot]);
    }
  };
  if (batch_.all_neighbours().size() >= limits_.parallel_links) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, keys, 16),
                      [&](const tbb::blocked_range<std::size_t> &range) {
                        for (std::size_t slot = range.begin();
                             slot != range.end(); ++slot) {
                          if (stop != nullptr) {
                            stop->poll(16);
                          }
                          plan(slot);
                        }
                      });
  } else {
    for (std::size_t slot = 0; slot < keys; ++slot) {
      plan(slot);
    }
  }
  // Counts of 2, 0 and 3 are held as 0, 2, 0, 3 and become 0, 2, 2, 5: the keys start at 0, 2 and
  // 2. Placing an edge then advances its key's start, which keeps input order within a source.
  for (std::size_t slot = 0; slot < keys; ++slot) {
    edges_per_key_[slot + 1] += edges_per_key_[slot];
  }
  edge_order_.resize(rows);
  for (std::size_t i = 0; i < batch_size; ++i) {
    if (is_sampled(i)) {
      edge_order_[edges_per_key_[batch_.slot_of(
          node_slots_(run.sources[i]))]++] = i;
    }
  }
}

void NegativeEdgeSampler::draw_batch(const BatchRun &run, LineLog &lines,
                                     const std::function<void()> &drain,
                                     StopPoller *stop) {
  // The draws in pieces of at most piece_draws slots, and in steps of
  // pieces of at most step_draws draws, each step's lines written before the
  // next one starts: a huge batch, or one edge with a huge n, shows its
  // lines as it goes and answers a stop request within milliseconds.
  const std::size_t n = run.slots.n;
  struct Piece {
    std::size_t edge;
    std::size_t first;
    std::size_t last;
  };
  std::vector<Piece> pieces;
  const auto body = [&](const Piece &piece) {
    if (stop != nullptr) {
      stop->poll(piece.last - piece.first);
    }
    const node_index source = run.sources[piece.edge];
    // The offset of the edge's first slot in the output: with n = 10, the third sampled edge
    // starts at 20. Pieces of one edge share this offset and fill separate slot ranges.
    const std::size_t row = edge_rows_[piece.edge] * n;
    const std::uint64_t key = run.keys.empty() ? 0 : run.keys[piece.edge];
    const SampleOutput rows = run.output.from(row);
    sample_negatives_for_edge(plans_[batch_.slot_of(node_slots_(source))],
                              source, run.quotas, run.slots, piece.first,
                              piece.last, run.timestamp, key, rows.sources,
                              rows.targets, lines);
  };
  const auto run_pieces = [&] {
    // The product is an upper bound on the draws, since a piece may hold fewer than n slots. Small
    // steps run on the calling thread.
    if (pieces.size() * n < limits_.parallel_draws && pieces.size() < 64) {
      std::for_each(pieces.begin(), pieces.end(), body);
    } else {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pieces.size(), 4),
                        [&](const tbb::blocked_range<std::size_t> &range) {
                          for (std::size_t k = range.begin(); k != range.end();
                               ++k) {
                            body(pieces[k]);
                          }
                        });
    }
    // Reached once the step's pieces have all finished, so drain sees their lines and the list can
    // be reused.
    pieces.clear();
    drain();
  };
  std::size_t step_draws = 0;
  for (const std::size_t i : edge_order_) {
    // With n = 10 and piece_draws = 4, an edge gives the pieces 0 to 4, 4 to 8 and 8 to 10, each
    // end excluded.
    for (std::size_t first = 0; first < n; first += limits_.piece_draws) {
      const std::size_t last = std::min(n, first + limits_.piece_draws);
      pieces.push_back({.edge = i, .first = first, .last = last});
      step_draws += last - first;
      if (step_draws >= limits_.step_draws ||
          pieces.size() >= limits_.step_links) {
        run_pieces();
        step_draws = 0;
      }
    }
  }
  // Runs what the last step left below both limits. With no pieces left it draws nothing and just
  // drains.
  run_pieces();
}

} // namespace tarnwick
