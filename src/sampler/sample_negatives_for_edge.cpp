#include <algorithm>

#include "sampler/sampler_class.hpp"
#include "sampler/thread_generator.hpp"

namespace tarnwick {

namespace {

// Lemire's multiply-and-reject on the output `bits`: unbiased, and usually
// no further output and no division. Requires 1 <= m < 2^31.
inline std::uint32_t scale_index(std::uint32_t bits, Mt19937 &generator,
                                 std::uint32_t m) {
  std::uint64_t product = std::uint64_t{bits} * m;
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

// Fills `out` with the ids of uniform indices below `m`, each mapped to a
// node by `at` and redrawn while `reject` holds. A chunk's generator
// outputs are copied out at once and its picks made before they are
// tested, so that their memory loads are independent and their cache
// misses overlap; each pick also starts loading its id. Every slot still
// takes the first accepted value of its own sequence of independent picks.
template <typename At, typename Reject>
void draw_chunked(std::size_t count, node_id *out, Mt19937 &generator,
                  std::uint32_t m, const node_id *ids, const At &pick,
                  const Reject &reject) {
  const auto at = [&](std::uint32_t index) {
    const node_index node = pick(index);
    __builtin_prefetch(ids + node);
    return node;
  };
  constexpr std::size_t kChunk = 32;
  std::uint32_t bits[kChunk];
  node_index picks[kChunk];
  for (std::size_t done = 0; done < count;) {
    const std::size_t size = std::min(kChunk, count - done);
    generator.generate(bits, size);
    for (std::size_t k = 0; k < size; ++k) {
      picks[k] = at(scale_index(bits[k], generator, m));
    }
    for (std::size_t k = 0; k < size; ++k) {
      node_index node = picks[k];
      while (reject(node)) {
        node = at(scale_index(generator(), generator, m));
      }
      out[done + k] = ids[node];
    }
    done += size;
  }
}

// Fills `count` slots with uniform draws from `pool`, as ids. A
// rejection kind draws from its larger list until a node qualifies; every
// qualifying node is equally likely, as from the exact list.
void draw_from(const Pool &pool, const NegativeEdgeSampler &sampler,
               node_index source, const SourcePlan &plan, std::size_t count,
               Mt19937 &generator, node_id *out) {
  const NeighbourSet &current = plan.current;
  const node_id *const ids = sampler.all_nodes.data();
  switch (pool.kind) {
  case Pool::Kind::empty:
    return;
  case Pool::Kind::listed: {
    const node_index *listed = pool.listed.data();
    draw_chunked(
        count, out, generator, pool.size, ids,
        [listed](std::uint32_t index) { return listed[index]; },
        [](node_index) { return false; });
    return;
  }
  case Pool::Kind::known_nodes: {
    const NodeHistory &history = sampler.historical_adjacency[source];
    draw_chunked(
        count, out, generator, plan.known, ids,
        [&history](std::uint32_t node) {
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
    draw_chunked(
        count, out, generator,
        static_cast<std::uint32_t>(sampler.all_nodes.size()), ids,
        [](std::uint32_t node) { return node; },
        [&](node_index node) {
          return node == source || current.contains(node);
        });
    return;
  }
  case Pool::Kind::history: {
    const std::span<const node_index> items =
        sampler.historical_adjacency[source].items();
    draw_chunked(
        count, out, generator, static_cast<std::uint32_t>(items.size()), ids,
        [items](std::uint32_t index) { return items[index]; },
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
  };
  if (quotas.num_historical > 0) {
    const bool own = plan.historical.kind != Pool::Kind::empty;
    draw(own ? plan.historical : plan.random, 0, slots.historical);
  }
  if (quotas.num_random > 0) {
    draw(plan.random, slots.historical, slots.n);
  }
}

void NegativeEdgeSampler::sample_negatives_for_edges(
    const SourcePlan &plan, node_index source, const Quotas &quotas,
    const SlotSplit &slots, std::span<const std::size_t> rows,
    timestamp_t timestamp, SampleOutput output, std::vector<node_id> &drawn,
    LineLog &lines) const {
  Mt19937 &generator = thread_generator();
  const node_id source_id = all_nodes[source];
  const std::size_t n = slots.n;
  for (const std::size_t row : rows) {
    std::fill(output.sources + row, output.sources + row + n, source_id);
    note_lines(plan, quotas, slots, 0, n, timestamp, source_id, lines);
  }
  // Every edge's slots [from, to) from `pool`, drawn together and dealt
  // out in edge order: the draws are independent, so any order of making
  // them gives the same distribution.
  const auto draw = [&](const Pool &pool, std::size_t from, std::size_t to) {
    const std::size_t width = to - from;
    if (width == 0) {
      return;
    }
    if (pool.kind == Pool::Kind::empty) {
      for (const std::size_t row : rows) {
        std::fill(output.targets + row + from, output.targets + row + to,
                  node_id{0});
      }
      return;
    }
    drawn.resize(width * rows.size());
    draw_from(pool, *this, source, plan, drawn.size(), generator, drawn.data());
    const node_id *next = drawn.data();
    for (const std::size_t row : rows) {
      std::copy_n(next, width, output.targets + row + from);
      next += width;
    }
  };
  if (quotas.num_historical > 0) {
    const bool own = plan.historical.kind != Pool::Kind::empty;
    draw(own ? plan.historical : plan.random, 0, slots.historical);
  }
  if (quotas.num_random > 0) {
    draw(plan.random, slots.historical, n);
  }
}

} // namespace tarnwick
