#include <algorithm>
#include <random>

#include "sampler/sampler_class.hpp"

namespace tarnwick {

namespace {

// Default-constructed, it is reseeded from the random device before its
// first draw on each thread; constructing an engine does not throw.
// NOLINTNEXTLINE(bugprone-random-generator-seed,bugprone-throwing-static-initialization)
thread_local std::mt19937 thread_generator;
thread_local bool thread_generator_seeded = false;

void seed_thread_generator() {
  std::random_device device;
  thread_generator.seed(device());
  thread_generator_seeded = true;
}

// Lemire's multiply-and-reject: unbiased, and usually one generator output
// and no division per draw. Requires 1 <= m < 2^31.
inline std::uint32_t uniform_index(std::mt19937 &generator, std::uint32_t m) {
  std::uint64_t product = std::uint64_t{generator()} * m;
  auto low = static_cast<std::uint32_t>(product);
  if (low < m) {
    const std::uint32_t threshold = (0U - m) % m;
    while (low < threshold) {
      product = std::uint64_t{generator()} * m;
      low = static_cast<std::uint32_t>(product);
    }
  }
  return static_cast<std::uint32_t>(product >> 32U);
}

void warn_no_candidates(const char *kind, node_id source,
                        timestamp_t timestamp) {
  (ConsoleLine{} << "Could not found candidates for " << kind
                 << " negatives. Source " << source << "Timestamp " << timestamp
                 << "\n")
      .write(true);
}

// Fills `out` with `pick()` values, each redrawn while `reject` holds. The
// picks of a chunk are made first and tested after, so that their memory
// loads are independent and their cache misses overlap. Every slot still
// takes the first accepted value of its own sequence of independent picks.
template <typename Pick, typename Reject>
void draw_chunked(std::size_t count, node_id *out, const Pick &pick,
                  const Reject &reject) {
  constexpr std::size_t kChunk = 32;
  node_index picks[kChunk];
  for (std::size_t done = 0; done < count;) {
    const std::size_t size = std::min(kChunk, count - done);
    for (std::size_t k = 0; k < size; ++k) {
      picks[k] = pick();
    }
    for (std::size_t k = 0; k < size; ++k) {
      node_index node = picks[k];
      while (reject(node)) {
        node = pick();
      }
      out[done + k] = static_cast<node_id>(node);
    }
    done += size;
  }
}

// Fills `count` slots with uniform draws from `pool`, as node indices. A
// rejection kind draws from its larger list until a node qualifies; every
// qualifying node is equally likely, as from the exact list.
void draw_from(const Pool &pool, const NegativeEdgeSampler &sampler,
               node_index source, const NeighbourSet &current,
               std::size_t count, std::mt19937 &generator, node_id *out) {
  switch (pool.kind) {
  case Pool::Kind::empty:
    return;
  case Pool::Kind::listed: {
    const node_index *listed = pool.listed.data();
    const std::uint32_t size = pool.size;
    draw_chunked(
        count, out, [&] { return listed[uniform_index(generator, size)]; },
        [](node_index) { return false; });
    return;
  }
  case Pool::Kind::known_nodes: {
    const NodeHistory &history = sampler.historical_adjacency[source];
    const node_index known = sampler.known_nodes;
    draw_chunked(
        count, out, [&] { return uniform_index(generator, known); },
        [&](node_index node) {
          return node == source || current.contains(node) ||
                 history.contains(node);
        });
    return;
  }
  case Pool::Kind::all_nodes: {
    const auto node_count =
        static_cast<std::uint32_t>(sampler.all_nodes.size());
    draw_chunked(
        count, out, [&] { return uniform_index(generator, node_count); },
        [&](node_index node) {
          return node == source || current.contains(node);
        });
    return;
  }
  case Pool::Kind::history: {
    const std::span<const node_index> items =
        sampler.historical_adjacency[source].items();
    const auto item_count = static_cast<std::uint32_t>(items.size());
    draw_chunked(
        count, out, [&] { return items[uniform_index(generator, item_count)]; },
        [&](node_index node) { return current.contains(node); });
    return;
  }
  }
}

} // namespace

void sample_negatives_for_edge(const BatchContext &context, std::size_t i) {
  if (!thread_generator_seeded) {
    seed_thread_generator();
  }
  // One thread-local lookup per edge, not one per draw.
  std::mt19937 &generator = thread_generator;
  const NegativeEdgeSampler &sampler = context.sampler;
  const node_index source = context.batch_sources[i];
  const node_id source_id = sampler.all_nodes[source];
  const auto n = static_cast<std::size_t>(
      std::max(context.num_negatives_per_positive, std::int32_t{0}));
  const std::size_t first_slot = i * n;
  std::fill_n(context.neg_sources + first_slot, n, source_id);

  const std::uint32_t slot = context.batch_adjacency.slot_of(source);
  const SourcePlan &plan = context.plans[slot];
  const NeighbourSet &current = plan.current;

  // Draws go straight into the edge's slots, historical ones first. Draws
  // beyond the n slots would be discarded, so they are not made: a quota far
  // above n (a large percentage) must not cost time or memory. An empty pool
  // draws nothing, and the slots left over are zero.
  node_id *const targets = context.neg_targets + first_slot;
  std::size_t filled = 0;
  const auto draw = [&](const Pool &pool, std::int32_t quota) {
    const std::size_t count =
        std::min(static_cast<std::size_t>(quota), n - filled);
    draw_from(pool, sampler, source, current, count, generator,
              targets + filled);
    if (pool.kind != Pool::Kind::empty) {
      filled += count;
    }
  };

  // Each request for random candidates (the historical fallback and the
  // random quota) writes its own fallback line.
  if (context.num_historical > 0) {
    const Pool *pool = &plan.historical;
    if (pool->kind == Pool::Kind::empty) {
      if (plan.random_is_fallback) {
        sampler.write_fallback_line(source);
      }
      pool = &plan.random;
      if (pool->kind == Pool::Kind::empty) {
        warn_no_candidates("historical", source_id, context.timestamp);
      }
    }
    draw(*pool, context.num_historical);
  }

  if (context.num_random > 0) {
    if (plan.random_is_fallback) {
      sampler.write_fallback_line(source);
    }
    if (plan.random.kind == Pool::Kind::empty) {
      warn_no_candidates("random", source_id, context.timestamp);
    }
    draw(plan.random, context.num_random);
  }
  // Indices become ids in a pass of their own: the lookups are independent
  // of each other, so their cache misses overlap.
  const node_id *const ids = sampler.all_nodes.data();
  for (std::size_t k = 0; k < filled; ++k) {
    targets[k] = ids[static_cast<node_index>(targets[k])];
  }
  std::fill(targets + filled, targets + n, node_id{0});
}

} // namespace tarnwick
