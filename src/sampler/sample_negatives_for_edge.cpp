#include <algorithm>
#include <array>
#include <optional>

#include "sampler/philox.hpp"
#include "sampler/sampler_class.hpp"
#include "sampler/thread_generator.hpp"

namespace tarnwick {

namespace {

// The words of an unseeded run: one sequence from the thread's generator,
// shared by all the slots it draws.
class SequentialBits {
public:
  explicit SequentialBits(Mt19937 &generator) noexcept
      : generator_(generator) {}
  // The first word of each of `count` slots, from slot `first` on.
  void first_words(std::size_t /*first*/, std::size_t count,
                   std::uint32_t *out) noexcept {
    generator_.generate(out, count);
  }
  // The next word for the slot `slot`.
  std::uint32_t next(std::size_t /*slot*/) noexcept { return generator_(); }

private:
  Mt19937 &generator_;
};

// The words of a seeded run: each slot of the row draws from its own stream
// (SlotStreams), word after word, so its value is a function of the seed,
// the edge and the slot alone.
class KeyedBits {
public:
  KeyedBits(const Philox4x32 &philox, std::uint64_t edge,
            std::size_t first_slot) noexcept
      : streams_(philox, edge), first_slot_(first_slot) {}
  void first_words(std::size_t first, std::size_t count,
                   std::uint32_t *out) noexcept {
    streams_.first_words(first_slot_ + first, count, out);
    used_first_ = first;
    std::fill_n(used_.begin(), count, std::uint32_t{1});
  }
  std::uint32_t next(std::size_t slot) noexcept {
    std::uint32_t &used = used_[slot - used_first_];
    return streams_.word(first_slot_ + slot, used++);
  }

  static constexpr std::size_t kChunk = 32;

private:
  SlotStreams streams_;
  std::size_t first_slot_;
  std::size_t used_first_ = 0;
  std::array<std::uint32_t, kChunk> used_{};
};

// Lemire's multiply-and-reject on the word `bits`: unbiased, and usually
// no further word and no division. Requires 1 <= m < 2^32.
template <typename Bits>
inline std::uint32_t scale_index(std::uint32_t bits, Bits &words,
                                 std::size_t slot, std::uint32_t m) {
  std::uint64_t product = std::uint64_t{bits} * m;
  auto low = static_cast<std::uint32_t>(product);
  if (low < m) {
    const std::uint32_t threshold = (0U - m) % m;
    while (low < threshold) {
      product = std::uint64_t{words.next(slot)} * m;
      low = static_cast<std::uint32_t>(product);
    }
  }
  return static_cast<std::uint32_t>(product >> 32U);
}

// Fills `out` with the ids of uniform indices below `m`, each mapped to a
// node by `at` and redrawn while `reject` holds. A chunk's first words are
// taken at once and its picks made before they are tested, so that their
// memory loads are independent and their cache misses overlap; each pick
// also starts loading its id. Every slot still takes the first accepted
// value of its own sequence of independent picks.
template <typename Bits, typename At, typename Reject>
void draw_chunked(std::size_t count, node_id *out, Bits &words,
                  std::uint32_t m, const node_id *ids, const At &pick,
                  const Reject &reject) {
  const auto at = [&](std::uint32_t index) {
    const node_index node = pick(index);
    __builtin_prefetch(ids + node);
    return node;
  };
  constexpr std::size_t kChunk = KeyedBits::kChunk;
  std::uint32_t bits[kChunk];
  node_index picks[kChunk];
  for (std::size_t done = 0; done < count;) {
    const std::size_t size = std::min(kChunk, count - done);
    words.first_words(done, size, bits);
    for (std::size_t k = 0; k < size; ++k) {
      picks[k] = at(scale_index(bits[k], words, done + k, m));
    }
    for (std::size_t k = 0; k < size; ++k) {
      node_index node = picks[k];
      while (reject(node)) {
        node = at(scale_index(words.next(done + k), words, done + k, m));
      }
      out[done + k] = ids[node];
    }
    done += size;
  }
}

// Fills `count` slots with uniform draws from `pool`, as ids. A
// rejection kind draws from its larger list until a node qualifies; every
// qualifying node is equally likely, as from the exact list.
template <typename Bits>
void draw_from(const Pool &pool, const NegativeEdgeSampler &sampler,
               node_index source, const SourcePlan &plan, std::size_t count,
               Bits &generator, node_id *out) {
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

// Slots [first, first + count) of the row of the edge keyed `edge`: from
// the edge's own streams in a seeded run, else from the thread's generator.
void draw_slots(const Pool &pool, const NegativeEdgeSampler &sampler,
                const std::optional<Philox4x32> &seeded, node_index source,
                const SourcePlan &plan, std::uint64_t edge, std::size_t first,
                std::size_t count, node_id *out) {
  if (seeded) {
    KeyedBits bits(*seeded, edge, first);
    draw_from(pool, sampler, source, plan, count, bits, out);
    return;
  }
  SequentialBits bits(thread_generator());
  draw_from(pool, sampler, source, plan, count, bits, out);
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
    timestamp_t timestamp, std::uint64_t edge_key, node_id *row_sources,
    node_id *row_targets, LineLog &lines) const {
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
    draw_slots(pool, *this, seeded_, source, plan, edge_key, from, to - from,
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
    std::span<const std::uint64_t> edge_keys, timestamp_t timestamp,
    SampleOutput output, std::vector<node_id> &drawn, LineLog &lines) const {
  const node_id source_id = all_nodes[source];
  const std::size_t n = slots.n;
  for (const std::size_t row : rows) {
    std::fill(output.sources + row, output.sources + row + n, source_id);
    note_lines(plan, quotas, slots, 0, n, timestamp, source_id, lines);
  }
  // Every edge's slots [from, to) from `pool`. Unseeded, they are drawn
  // together and dealt out in edge order: the draws are independent, so any
  // order of making them gives the same distribution. Seeded, each edge
  // draws from its own streams.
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
    if (seeded_) {
      for (std::size_t k = 0; k < rows.size(); ++k) {
        draw_slots(pool, *this, seeded_, source, plan, edge_keys[k], from,
                   width, output.targets + rows[k] + from);
      }
      return;
    }
    drawn.resize(width * rows.size());
    draw_slots(pool, *this, seeded_, source, plan, 0, from, drawn.size(),
               drawn.data());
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
