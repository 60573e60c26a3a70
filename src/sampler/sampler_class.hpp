#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <tbb/enumerable_thread_specific.h>

#include "sampler/batch_adjacency.hpp"
#include "sampler/console.hpp"
#include "sampler/mt19937.hpp"
#include "sampler/neighbour_set.hpp"
#include "sampler/node_history.hpp"
#include "sampler/node_numbering.hpp"
#include "sampler/node_slots.hpp"
#include "sampler/philox.hpp"
#include "sampler/pool.hpp"
#include "sampler/quotas.hpp"
#include "sampler/staging.hpp"
#include "sampler/stop_poller.hpp"
#include "sampler/window_links.hpp"
#include "sampler/work_limits.hpp"
#include "types/types.hpp"

namespace tarnwick {

// The links of one sampling run, stably sorted by timestamp, as node
// indices. A batch is a run of equal timestamps.
struct SourceLinks {
  std::span<const node_index> sources;
  std::span<const node_index> targets;
  std::span<const timestamp_t> timestamps;
  // Per batch, in order: how many nodes were first seen in earlier batches
  // of the whole graph (indices below it are known then).
  std::span<const node_index> nodes_before;
  // Per link: nonzero when it is a positive edge to sample. Empty: every
  // link is. A link that is not sampled only enters the histories (in
  // undirected mode, a link whose target is one of the given sources).
  std::span<const std::uint8_t> sampled;
  // Per link: the key of its draws in a seeded run (the positive edge's
  // position in the caller's input). Unused without a seed. The initializer
  // spares callers that name the other fields a missing-field warning.
  std::span<const std::uint64_t>
      keys{}; // NOLINT(readability-redundant-member-init)
};

// Where the negatives go: n rows per sampled link, in link order. Without
// `sources` (null), only the targets are written.
struct SampleOutput {
  node_id *sources;
  node_id *targets;

  // The rows from entry `offset` on.
  SampleOutput from(std::size_t offset) const noexcept {
    return {.sources = sources == nullptr ? nullptr : sources + offset,
            .targets = targets + offset};
  }
};

// Per-edge slot counts of a run: the first `historical` slots of an edge
// take the historical quota, the other `random` ones the random quota.
struct SlotSplit {
  std::size_t n;
  std::size_t historical;
  std::size_t random;
};
SlotSplit split_slots(std::int32_t num_negatives_per_positive,
                      const Quotas &quotas) noexcept;

// A whole graph's id table, read in place by a sampler that keeps state
// only for the nodes of its own links (a partition of the graph's sources).
struct SharedIds {
  std::span<const node_id> ids; // outlives the sampler
};

class NegativeEdgeSampler {
public:
  // `all_nodes` lists every distinct id of the graph; node index k is
  // all_nodes[k], and its size is the node count. Links must number their
  // nodes as index_nodes does. The sampler keeps a history for every node.
  NegativeEdgeSampler(bool is_directed, std::vector<node_id> all_nodes);
  // The same over a table it does not copy, with histories and slot tables
  // only for the nodes that its runs' links and preload_history name: its
  // memory follows them, not the node count. For sample_sources and
  // preload_history.
  NegativeEdgeSampler(bool is_directed, SharedIds table);

  NegativeEdgeSampler(const NegativeEdgeSampler &) = delete;
  NegativeEdgeSampler &operator=(const NegativeEdgeSampler &) = delete;

  // From now on every draw is keyed by the seed, its link's key and its
  // slot, so the negatives depend only on the links, the arguments and the
  // seed: not on the threads, the windows or the steps that made them.
  void use_seed(std::uint64_t seed) noexcept { seeded_.emplace(seed); }
  // How runs cut their work; the defaults suit every size. Seeded draws do
  // not depend on them.
  void set_work_limits(const WorkLimits &limits) noexcept { limits_ = limits; }

  // Gives `node` the history `items`, in that order (the order of its first
  // links), before any run: a run over a stretch of a node's links then
  // starts from the node's history as of the stretch's start.
  void preload_history(node_index node, std::span<const node_index> items);

  // Samples the sampled links of `links` against the links before them,
  // batch after batch, and folds every link into the histories. A source's
  // pools in a batch depend only on its own links, the batch's count of
  // earlier nodes and the node count, so windows of many small batches are
  // worked node by node in parallel, and a large batch source by source.
  // Lines go to `sink` from the calling thread, batch by batch, at the end
  // of each piece of work. A negative n announces the first batch, then
  // throws std::length_error. With a poller, every thread polls it and the
  // run stops with Interrupted.
  void sample_sources(const SourceLinks &links,
                      std::int32_t num_negatives_per_positive,
                      double historical_negative_percentage,
                      SampleOutput output, const ConsoleSink &sink,
                      StopPoller *stop = nullptr);

  // Samples one timestamp batch against the batches this sampler processed
  // before it, then folds the batch into the history. Writes B * n sources
  // and targets (as ids) to the two outputs, n per edge in edge order, and
  // its lines to the standard output. A negative n throws std::length_error
  // before anything is drawn. With a poller, long batches poll it and stop
  // with Interrupted.
  void sample_negative_edges_per_batch(
      std::span<const node_index> batch_sources,
      std::span<const node_index> batch_targets, timestamp_t timestamp,
      std::int32_t num_negatives_per_positive,
      double historical_negative_percentage, node_id *neg_sources,
      node_id *neg_targets, StopPoller *stop = nullptr);

  // Every node fit to be a random negative of `source` in the batch, in no
  // particular order. Writes the fallback line when no known node
  // qualifies; never changes the sampler.
  std::vector<node_index>
  get_random_candidates(node_index source,
                        const BatchAdjacency &batch_adjacency) const;

  // Folds a batch into the histories and the processed nodes.
  void update_state(const BatchAdjacency &batch_adjacency,
                    StopPoller *stop = nullptr);

private:
  // The tests' and the fuzzer's view of the state (tests/cpp).
  friend struct SamplerInternals;

  // The random and historical pools of `source`, by counting, with
  // `nodes_before` known nodes. Whether a pool is listed or drawn from by
  // rejection weighs the draws the batch will make from it.
  void plan_source(node_index source,
                   std::span<const node_index> batch_neighbours,
                   node_index nodes_before, std::uint64_t random_draws,
                   std::uint64_t historical_draws, SourcePlan &plan) const;
  // The same against the nodes this sampler processed, for draws without
  // end: lists whatever rejection could not sample cheaply.
  void plan_source(node_index source,
                   std::span<const node_index> batch_neighbours,
                   bool with_historical, SourcePlan &plan) const;

  // What plan_source decides for a source whose only link of a batch is
  // one sampled edge to `neighbour`, in the usual case: a random pool of
  // known nodes drawn by rejection, and a historical one (if any) drawn from
  // the history. `usual` is false otherwise (a listing, a fallback), and
  // plan_source then plans the batch. No neighbour set and no list.
  struct LonePlan {
    bool usual = false;
    bool past = false; // the neighbour is in the history already
    // The history's nodes other than the neighbour; 0: the historical
    // slots draw from the random pool.
    std::uint32_t historical = 0;
  };
  LonePlan plan_lone_link(node_index source, node_index neighbour,
                          node_index nodes_before,
                          const SlotSplit &slots) const;
  // That edge's row from its plan (usual), on an unseeded run: the same
  // draws, word for word, as sample_negatives_for_edge makes from
  // plan_source's plan.
  void draw_lone_link(const LonePlan &plan, node_index source,
                      node_index neighbour, node_index nodes_before,
                      const SlotSplit &slots, SampleOutput row,
                      Mt19937 &generator) const;
  // The same against the history as it stood at `as_of` (a split walk's
  // batch, drawn after later batches were folded in).
  void draw_lone_link(const LonePlan &plan, node_index source,
                      node_index neighbour, node_index nodes_before,
                      const SlotSplit &slots, SampleOutput row,
                      const HistoryPrefix &as_of, Mt19937 &generator) const;

  // The fallback line that a random-candidate request for `source` writes
  // when no known node qualifies.
  void write_fallback_line(node_index source) const;

  // One batch, worked source by source; for batches too large for a window.
  struct BatchRun {
    std::span<const node_index> sources;
    std::span<const node_index> targets;
    std::span<const std::uint8_t> sampled; // empty: every link
    std::span<const std::uint64_t> keys;   // empty: unseeded
    timestamp_t timestamp;
    node_index nodes_before;
    Quotas quotas;
    SlotSplit slots;
    SampleOutput output; // the rows of the batch's first sampled link
  };
  // Consecutive small batches, worked node by node.
  struct WindowRun {
    SourceLinks links; // the window's links; `nodes_before` from its first
    Quotas quotas;
    SlotSplit slots;
    SampleOutput output; // the rows of the window's first sampled link
  };
  // Lists the random candidates: known ones, else (fallback) all nodes.
  void list_random_candidates(node_index source, const NeighbourSet &current,
                              node_index known, bool fallback,
                              std::vector<node_index> &out) const;

  // `drain` is called after every piece of work, on the calling thread.
  void run_batch(const BatchRun &run, LineLog &lines,
                 const std::function<void()> &drain, StopPoller *stop);
  // The plans of the batch's sources and its sampled edges by source.
  void plan_batch(const BatchRun &run, StopPoller *stop);
  void draw_batch(const BatchRun &run, LineLog &lines,
                  const std::function<void()> &drain, StopPoller *stop);
  // The window's links by node, into `grouped`. Reads only the run's links,
  // so it may run while another window is walked; `beside_walk` says
  // whether one is.
  void group_window(const WindowRun &run, WindowLinks &grouped,
                    bool beside_walk);
  // The parts of a window's light nodes, one a thread of its walk.
  std::size_t window_parts(const WindowRun &run) const;
  // The same for a window that one thread walks: its links' nodes sorted,
  // the keys in node order.
  void group_by_sorting(const WindowRun &run, WindowLinks &grouped);
  // The same on the calling thread alone, its light keys in `parts` parts.
  void group_serially(const WindowRun &run, WindowLinks &grouped,
                      std::size_t parts);
  // The same in `parts` parts on all threads.
  void group_in_parts(const WindowRun &run, WindowLinks &grouped,
                      std::size_t parts);
  // Of group_in_parts: deals the links to the parts, notes each link's
  // batch, and writes the window's timestamps.
  void deal_links(const SourceLinks &links, WindowLinks &grouped);
  // Of group_in_parts: counts one part's keys and their entries and rows.
  void count_part(const SourceLinks &links, GroupParts::Part &part);
  // Of group_in_parts: gives the heavy keys their slots, heaviest first,
  // and each part where its light keys, entries and rows start.
  void place_heavy_keys(const SourceLinks &links, WindowLinks &grouped);
  // Of group_in_parts: one part's links into `grouped`'s entries.
  void place_part(const SourceLinks &links, GroupParts::Part &part,
                  WindowLinks &grouped);
  // Of group_in_parts: the window's rows, in link order.
  void place_rows(const SourceLinks &links, WindowLinks &grouped);
  // The window walked last, whose rows may still be in its staging.
  struct WalkedWindow {
    WindowRun run;
    std::size_t window;  // of windows_
    std::size_t staging; // of staged_targets_
    bool copied;         // its walk copied its rows out already
  };
  // Works a grouped window node by node into `staging`, then counts its
  // nodes as known; its rows are copied out at once if `copy_out`, else
  // later by unstage_rows. The rows of `before` (the window before, if
  // its rows are still staged) are copied out meanwhile.
  void walk_window(const WindowRun &run, const WindowLinks &grouped,
                   Staging &staging, bool copy_out, const WalkedWindow *before,
                   LineLog &lines, StopPoller *stop);
  // Copies the rows of `before`, if any, out of their staging if `here`,
  // unless `copied` says that another thread has taken them.
  void copy_staged(const WalkedWindow *before, std::atomic<bool> &copied,
                   bool here, StopPoller *stop) const;
  // The walked window whose rows are still in their staging, if any.
  static const WalkedWindow *
  still_staged(const std::optional<WalkedWindow> &walked) noexcept {
    return walked && !walked->copied ? &*walked : nullptr;
  }
  // Copies the rows of `walked`, if any are left, out of its staging, and
  // forgets it.
  void copy_out(std::optional<WalkedWindow> &walked, StopPoller *stop) const;
  // The staging the walk of the window after one drawn into `staging`
  // draws into.
  static std::size_t next_staging(std::size_t staging,
                                  bool copy_beside) noexcept;
  // Sizes staging `k` of those that the copies beside the walks take in
  // turn, for a run of `links` links at n = `n` cut into windows by
  // `steps`.
  void size_staging(std::size_t k, const WorkLimits &steps, std::size_t links,
                    std::size_t n);
  // The one of the three windows that is neither `current` nor the walked
  // one whose rows are still to be copied out.
  static std::size_t free_window(std::size_t current,
                                 const std::optional<WalkedWindow> &walked);
  // Starts loading what the walks a few slots after `slot`, before `end`,
  // will read first.
  void load_walk_ahead(const WindowLinks &grouped, std::size_t slot,
                       std::size_t end, std::size_t n,
                       const Mt19937 *generator) const;
  // The run as its walk sees it: drawing into `staging`, which it sizes
  // for the window's rows, unless the window is drawn in place.
  static WindowRun staged_run(const WindowRun &run, const WindowLinks &grouped,
                              Staging &staging);
  // Copies the walked window's rows from `staging` into its output, in link
  // order (nothing for a window drawn in place).
  void unstage_rows(const WindowRun &run, const WindowLinks &grouped,
                    std::span<const node_id> staging, StopPoller *stop) const;
  // A thread's scratch for the walks it makes.
  struct WalkScratch;
  // One node's walk through the window, split over the threads when it
  // draws at least `split_floor` times over several batches; returns its
  // work, for the stop poller.
  std::size_t walk_slot(const WindowRun &run, const WindowLinks &grouped,
                        std::size_t slot, std::size_t split_floor,
                        WalkScratch &scratch, LineLog &lines, StopPoller *stop);
  // One node's walk through the window; returns the work done.
  std::size_t walk_node(const WindowRun &run, const WindowLinks &grouped,
                        std::size_t slot, WalkScratch &scratch, LineLog &lines,
                        StopPoller *stop);
  // Draws the slots [first, last) of one edge's row, recording the lines of
  // the quotas whose first slot is among them. Null `row_sources`: the
  // row's sources are not written. Null `as_of`: against the source's
  // history as it stands, else against that prefix of it. `timestamp` is
  // read only when a line is recorded: a walk's batch timestamps lie in
  // memory that another core wrote last.
  void sample_negatives_for_edge(const SourcePlan &plan, node_index source,
                                 const Quotas &quotas, const SlotSplit &slots,
                                 std::size_t first, std::size_t last,
                                 const timestamp_t &timestamp,
                                 std::uint64_t edge_key, node_id *row_sources,
                                 node_id *row_targets, LineLog &lines,
                                 const HistoryPrefix *as_of = nullptr,
                                 Mt19937 *generator = nullptr) const;
  // Draws whole rows for several edges of one source in one batch, whose
  // rows start at `rows`: each quota's draws for all of them in one pass,
  // into `drawn`, so that more of their cache misses overlap. Both draw an
  // unseeded run's words from `generator`, the calling thread's, or when
  // null from the thread's generator looked up.
  void sample_negatives_for_edges(
      const SourcePlan &plan, node_index source, const Quotas &quotas,
      const SlotSplit &slots, std::span<const std::size_t> rows,
      std::span<const std::uint64_t> edge_keys, const timestamp_t &timestamp,
      SampleOutput output, std::vector<node_id> &drawn, LineLog &lines,
      const HistoryPrefix *as_of = nullptr, Mt19937 *generator = nullptr) const;

  std::optional<Philox4x64> seeded_;
  WorkLimits limits_;
  bool is_directed;
  std::vector<node_id> owned_ids_; // empty with a shared table
  std::span<const node_id> all_nodes;
  // The nodes of the batches processed by the whole-graph operations
  // (sample_negative_edges_per_batch, update_state and the windows of a
  // whole graph's run): numbered by first appearance, they are the indices
  // below it. A run over a partition's links counts its batches' earlier
  // nodes from its links instead.
  node_index processed_nodes_ = 0;
  // Where each node's state is kept in the tables by node.
  NodeSlots node_slots_;
  HistoryStore history_store_;                   // the histories' blocks
  std::vector<NodeHistory> historical_adjacency; // by node slot
  NodeHistory &history_of(node_index node) noexcept {
    return historical_adjacency[node_slots_(node)];
  }
  const NodeHistory &history_of(node_index node) const noexcept {
    return historical_adjacency[node_slots_(node)];
  }
  // Gives the nodes slots (a shared table's sampler numbers them now) and
  // histories.
  void keep_state_for(std::span<const node_index> nodes);
  // The same for the nodes that a run's links give a history: the sources,
  // and in undirected mode the targets too.
  void keep_state_for(const SourceLinks &links);

  BatchAdjacency batch_;
  std::vector<SourcePlan> plans_;
  std::vector<std::size_t> edges_per_key_;
  std::vector<std::size_t> edge_order_;
  std::vector<std::size_t> edge_rows_;

  // A split walk's batch of one node: its entries, its sampled edges, and
  // how many items the node's history held when the batch was planned.
  // A lone sampled link (unseeded) has a lone plan (usual) instead of a
  // SourcePlan.
  struct SplitBatch {
    std::span<const WindowLinks::Entry> entries;
    std::uint64_t edges;
    std::uint32_t history_size;
    LonePlan lone;
  };
  // What a split walk keeps between its planning and its draws.
  struct SplitWalk {
    std::vector<node_index> neighbours; // every batch's, one after another
    std::vector<SourcePlan> plans;      // by batch; only the first in use
    std::vector<SplitBatch> batches;
    LatePositions late; // the items the walk folded in
  };
  struct WalkScratch {
    std::vector<node_index> neighbours;
    SourcePlan plan; // the walking node's, in the current batch
    std::vector<std::size_t> rows;
    std::vector<std::uint64_t> keys; // the rows' edge keys, when seeded
    std::vector<node_id> drawn;
    SplitWalk split;
    // A bit a node, for the distinct neighbours of a long batch; all zero
    // between uses.
    std::vector<std::uint64_t> seen;
    // The thread's generator in an unseeded run, looked up (and reseeded
    // after a fork) when the thread starts a window's walks: a lookup an
    // edge cost the short walks two thread-local lookups each.
    Mt19937 *generator = nullptr;
  };
  // Whether a node's batch (its entries of one batch, `edges` of them its
  // sampled edges) is a lone link: one entry, a sampled edge, in an
  // unseeded run of fewer than a hub's draws an edge, which plan_lone_link
  // and draw_lone_link may take.
  bool is_lone_link(std::span<const WindowLinks::Entry> batch,
                    std::uint64_t edges, std::size_t n) const noexcept {
    return batch.size() == 1 && edges == 1 && n < limits_.hub_draws && !seeded_;
  }
  // A node's batch of one entry, a sampled edge, on an unseeded run:
  // planned, drawn and folded in with plan_lone_link and draw_lone_link.
  // False, with nothing done, where those do not apply.
  bool walk_lone_link(const WindowRun &run, node_index key,
                      std::span<const WindowLinks::Entry> batch,
                      std::uint64_t edges, NodeHistory &history,
                      Mt19937 *generator);
  // The draws for the one edge of `entries` (one batch's entries of a node)
  // that has a row, on this thread.
  void draw_one_edge(const WindowRun &run, const WindowLinks &grouped,
                     node_index key,
                     std::span<const WindowLinks::Entry> entries,
                     const SourcePlan &plan, Mt19937 *generator, LineLog &lines,
                     const HistoryPrefix *as_of) const;
  // Draws for a node's edges of one batch (its entries of that batch), from
  // `plan`, against its history as it stands or (`as_of`) a prefix of it.
  void draw_node_batch(const WindowRun &run, const WindowLinks &grouped,
                       node_index key,
                       std::span<const WindowLinks::Entry> entries,
                       const SourcePlan &plan, WalkScratch &scratch,
                       std::uint64_t edges, LineLog &lines, StopPoller *stop,
                       const HistoryPrefix *as_of) const;
  // A heavy node's walk: its batches planned and folded in on this thread,
  // then drawn for on all threads, each against the history as of its
  // batch.
  std::size_t walk_split(const WindowRun &run, const WindowLinks &grouped,
                         std::size_t slot, WalkScratch &scratch, LineLog &lines,
                         StopPoller *stop);
  // A split walk's draws for the batches it has planned, over the threads;
  // leaves no batch planned.
  void draw_split(const WindowRun &run, const WindowLinks &grouped,
                  node_index key, SplitWalk &split, LineLog &lines,
                  StopPoller *stop);
  // The grouping's scratch: one window is grouped at a time.
  std::vector<std::uint32_t> window_slots_; // by node; stale unless keys agree
  std::vector<std::uint32_t> window_ends_;
  std::vector<std::uint32_t> window_rows_; // per key: its next staged row
  // The targets of a walked window's rows, by staged row (the sources are
  // the rows' own, written as the rows are copied out): two at least, since
  // one window's rows can be copied out while the next one is walked; three
  // in turn where they are (kCopiedStagings).
  static constexpr std::size_t kCopiedStagings = 3;
  std::array<Staging, kCopiedStagings> staged_targets_;
  HeavyFirst heavy_first_;
  GroupParts group_parts_;
  SortedLinks sorted_links_;
  // The window being walked, the next one, being grouped meanwhile, and
  // the one before, whose rows may be being copied out.
  std::array<WindowLinks, 3> windows_;
  tbb::enumerable_thread_specific<WalkScratch> walk_scratch_;
  // Per part of a window's light nodes, its next slot to walk; each on a
  // line of its own, since every thread takes from every part.
  struct alignas(kCacheLine) PartCursor {
    std::atomic<std::size_t> next{0};
  };
  std::vector<PartCursor> part_cursors_;
};

} // namespace tarnwick
