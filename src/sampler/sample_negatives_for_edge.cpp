#include <algorithm>

#include "sampler/sampler_class.hpp"
#include "sampler/thread_generator.hpp"

namespace tarnwick {

namespace {

// Lemire's multiply-and-reject: unbiased, and usually one generator output
// and no division per draw. Requires 1 <= m < 2^31.
inline std::uint32_t uniform_index(Mt19937 &generator, std::uint32_t m) {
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
               node_index source, const SourcePlan &plan, std::size_t count,
               Mt19937 &generator, node_id *out) {
  const NeighbourSet &current = plan.current;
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
    const node_index known = plan.known;
    draw_chunked(
        count, out,
        [&] {
          const node_index node = uniform_index(generator, known);
          // The history's probe is the draw's likely cache miss: start it
          // now, so the misses of a chunk overlap.
          history.prefetch(node);
          return node;
        },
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

namespace {

// Records the lines of the quotas whose first slot lies in [first, last):
// each request for random candidates (the historical fallback and the
// random quota) writes its own fallback line, and an empty pool a warning.
void note_lines(const SourcePlan &plan, const Quotas &quotas,
                const SlotSplit &slots, std::size_t first, std::size_t last,
                timestamp_t timestamp, node_id source, LineLog &lines) {
  const auto note = [&](LineKind kind) {
    lines.add(
        {.timestamp = timestamp, .source = source, .count = 1, .kind = kind});
  };
  const LineKind fallback = plan.known == 0 ? LineKind::first_ever_fallback
                                            : LineKind::known_fallback;
  const bool random_empty = plan.random.kind == Pool::Kind::empty;
  if (quotas.num_historical > 0 && slots.historical > 0 && first == 0 &&
      plan.historical.kind == Pool::Kind::empty) {
    if (plan.random_is_fallback) {
      note(fallback);
    }
    if (random_empty) {
      note(LineKind::historical_warning);
    }
  }
  if (quotas.num_random > 0 && slots.random > 0 && first <= slots.historical &&
      slots.historical < last) {
    if (plan.random_is_fallback) {
      note(fallback);
    }
    if (random_empty) {
      note(LineKind::random_warning);
    }
  }
}

} // namespace

void NegativeEdgeSampler::sample_negatives_for_edge(
    const SourcePlan &plan, node_index source, const Quotas &quotas,
    const SlotSplit &slots, std::size_t first, std::size_t last,
    timestamp_t timestamp, node_id *row_sources, node_id *row_targets,
    LineLog &lines) const {
  Mt19937 &generator = thread_generator();
  const node_id source_id = all_nodes[source];
  std::fill(row_sources + first, row_sources + last, source_id);
  note_lines(plan, quotas, slots, first, last, timestamp, source_id, lines);

  // The historical quota takes the first slots, the random one the rest;
  // an empty pool draws nothing and leaves zeros.
  const auto draw = [&](const Pool &pool, std::size_t from, std::size_t to) {
    from = std::max(from, first);
    to = std::min(to, last);
    if (from >= to) {
      return;
    }
    if (pool.kind == Pool::Kind::empty) {
      std::fill(row_targets + from, row_targets + to, node_id{0});
      return;
    }
    draw_from(pool, *this, source, plan, to - from, generator,
              row_targets + from);
    // Indices become ids in a pass of their own: the lookups are
    // independent of each other, so their cache misses overlap.
    const node_id *const ids = all_nodes.data();
    for (std::size_t k = from; k < to; ++k) {
      row_targets[k] = ids[static_cast<node_index>(row_targets[k])];
    }
  };
  if (quotas.num_historical > 0) {
    const bool own = plan.historical.kind != Pool::Kind::empty;
    draw(own ? plan.historical : plan.random, 0, slots.historical);
  }
  if (quotas.num_random > 0) {
    draw(plan.random, slots.historical, slots.n);
  }
}

} // namespace tarnwick
