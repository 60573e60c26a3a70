#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "sampler/first_words.hpp"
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
  // The first word of each of `count` slots, from slot `first` on, in
  // `out` (which has room for them); returns where they are.
  const std::uint32_t *first_words(std::size_t /*first*/, std::size_t count,
                                   std::uint32_t *out) noexcept {
    generator_.generate(out, count);
    return out;
  }
  // The next word for the slot `slot`.
  std::uint32_t next(std::size_t /*slot*/) noexcept { return generator_(); }

private:
  Mt19937 &generator_;
};

// `count` words from `from` to `to`; both have room for kWordSlack words past
// the count.
void move_words(const std::uint32_t *from, std::size_t count,
                std::uint32_t *to) noexcept {
  for (std::size_t done = 0; done < count; done += kWordSlack) {
    std::memcpy(to + done, from + done, kWordSlack * sizeof(std::uint32_t));
  }
}

// The first words of one call's rows, slots [first, last) of each: both
// quotas of a row take theirs from one bulk computation, where a row's
// blocks are few enough to keep.
class RowWords {
public:
  RowWords(const Philox4x64 &philox, std::span<const std::uint64_t> edges,
           std::size_t first, std::size_t last)
      : first_(first), width_(last - first),
        bulk_(edges.size() * width_ <= kBulkWords) {
    if (!bulk_) {
      return;
    }
    const std::size_t count = edges.size() * width_;
    // Most calls' words fit in the object: no thread's storage to look up.
    std::uint32_t *words = local_.data();
    if (count + kWordSlack > local_.size()) {
      std::vector<std::uint32_t> &more = words_of_thread();
      more.resize(count + kWordSlack);
      words = more.data();
    }
    compute_first_words(philox, edges, first, width_, words);
    words_ = words;
  }
  RowWords(const RowWords &) = delete;
  RowWords &operator=(const RowWords &) = delete;
  bool bulk() const noexcept { return bulk_; }
  // Word 0 of slot `slot` of row `row`.
  const std::uint32_t *at(std::size_t row, std::size_t slot) const noexcept {
    return words_ + row * width_ + (slot - first_);
  }

private:
  static constexpr std::size_t kBulkWords = std::size_t{1} << 14U;
  // A call on a thread finishes before the next one there starts.
  static std::vector<std::uint32_t> &words_of_thread() {
    thread_local std::vector<std::uint32_t> words;
    return words;
  }

  std::size_t first_;
  std::size_t width_;
  bool bulk_;
  const std::uint32_t *words_ = nullptr;
  std::array<std::uint32_t, 256 + kWordSlack> local_;
};

// The words of a seeded run: each slot of a row draws from its own stream
// (SlotStreams), word after word, so its value is a function of the seed,
// the edge and the slot alone. Draw i is slot first_slot + i % width of the
// row of edges[i / width]: several rows of one source are drawn in one pass,
// as the unseeded draws are, so that more of their cache misses overlap.
class KeyedBits {
public:
  KeyedBits(const Philox4x64 &philox, std::span<const std::uint64_t> edges,
            std::size_t first_slot, std::size_t width,
            const RowWords &row_words) noexcept
      : philox_(&philox), edges_(edges), first_slot_(first_slot), width_(width),
        row_words_(row_words), streams_(philox, edges.front()) {}
  // The draws come in order, chunk after chunk, so the row and slot where
  // each chunk starts are followed by counting; a further word, which few
  // draws need, finds its row and slot by division.
  const std::uint32_t *first_words(std::size_t first, std::size_t count,
                                   std::uint32_t *out) {
    used_first_ = first;
    used_.fill(1);
    if (row_words_.bulk() && offset_ + count <= width_) {
      // Within one row: the words lie in order already.
      const std::uint32_t *words = row_words_.at(row_, first_slot_ + offset_);
      offset_ += count;
      if (offset_ == width_) {
        offset_ = 0;
        ++row_;
      }
      return words;
    }
    for (std::size_t k = 0; k < count;) {
      const std::size_t take = std::min(count - k, width_ - offset_);
      const std::size_t slot = first_slot_ + offset_;
      if (row_words_.bulk()) {
        move_words(row_words_.at(row_, slot), take, out + k);
      } else {
        compute_first_words(*philox_, edges_.subspan(row_, 1), slot, take,
                            out + k);
      }
      k += take;
      offset_ += take;
      if (offset_ == width_) {
        offset_ = 0;
        ++row_;
      }
    }
    return out;
  }
  // Out of line: few draws need it, and inlined, its rounds crowd the
  // registers of the loops that make the first picks.
  [[gnu::noinline]] std::uint32_t next(std::size_t i) noexcept {
    const std::size_t row = i / width_;
    if (row != streams_row_) {
      streams_ = SlotStreams(*philox_, edges_[row]);
      streams_row_ = row;
    }
    std::uint32_t &used = used_[i - used_first_];
    return streams_.word(first_slot_ + i % width_, used++);
  }

  static constexpr std::size_t kChunk = 32;

private:
  const Philox4x64 *philox_;
  std::span<const std::uint64_t> edges_;
  std::size_t first_slot_;
  std::size_t width_;
  const RowWords &row_words_;
  SlotStreams streams_;
  std::size_t streams_row_ = 0;
  // Where the next chunk starts: its row and its offset in the row.
  std::size_t row_ = 0;
  std::size_t offset_ = 0;
  // The words each draw of the current chunk has used.
  std::size_t used_first_ = 0;
  std::array<std::uint32_t, kChunk> used_;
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
void draw_chunked(std::size_t count, node_id *out, Bits &words, std::uint32_t m,
                  const node_id *ids, const At &pick, const Reject &reject) {
  if (count == 1) {
    // One slot (n = 1): the same words and picks as a chunk of one, without
    // the chunk's buffers and loads ahead, which cost more than one pick.
    std::uint32_t buffer[1 + kWordSlack];
    node_index node =
        pick(scale_index(*words.first_words(0, 1, buffer), words, 0, m));
    while (reject(node)) {
      node = pick(scale_index(words.next(0), words, 0, m));
    }
    out[0] = ids[node];
    return;
  }
  const auto at = [&](std::uint32_t index) {
    const node_index node = pick(index);
    __builtin_prefetch(ids + node);
    return node;
  };
  constexpr std::size_t kChunk = KeyedBits::kChunk;
  std::uint32_t buffer[kChunk + kWordSlack];
  node_index picks[kChunk];
  for (std::size_t done = 0; done < count;) {
    const std::size_t size = std::min(kChunk, count - done);
    const std::uint32_t *const bits = words.first_words(done, size, buffer);
    for (std::size_t k = 0; k < size; ++k) {
      picks[k] = at(scale_index(bits[k], words, done + k, m));
    }
    // The rejected picks are redrawn round by round, each taking its next
    // word in a round: the rounds' picks overlap their misses as the first
    // ones do, and seeded, the slots of one group that need the same word
    // take it from one block.
    // Each pick's id is written whether or not it is rejected (a redraw
    // writes over it), and a rejected one is listed by a count, not a
    // branch: where many picks are rejected, the branch would be a coin
    // the processor cannot predict.
    std::uint8_t redraw[kChunk];
    std::size_t pending = 0;
    for (std::size_t k = 0; k < size; ++k) {
      out[done + k] = ids[picks[k]];
      redraw[pending] = static_cast<std::uint8_t>(k);
      pending += reject(picks[k]) ? 1 : 0;
    }
    while (pending > 0) {
      for (std::size_t p = 0; p < pending; ++p) {
        const std::size_t slot = done + redraw[p];
        picks[redraw[p]] = at(scale_index(words.next(slot), words, slot, m));
      }
      std::size_t still = 0;
      for (std::size_t p = 0; p < pending; ++p) {
        const std::size_t k = redraw[p];
        out[done + k] = ids[picks[k]];
        redraw[still] = static_cast<std::uint8_t>(k);
        still += reject(picks[k]) ? 1 : 0;
      }
      pending = still;
    }
    done += size;
  }
}

// What the draws of one source read of the sampler: the id table and the
// source's history as of the batch drawn for.
struct NodeTable {
  std::span<const node_id> ids;
  HistoryPrefix history;
};

// Fills `count` slots with uniform draws from `pool`, as ids. A
// rejection kind draws from its larger list until a node qualifies; every
// qualifying node is equally likely, as from the exact list.
template <typename Bits>
void draw_from(const Pool &pool, const NodeTable &sampler, node_index source,
               const SourcePlan &plan, std::size_t count, Bits &generator,
               node_id *out) {
  const NeighbourSet &current = plan.current;
  const node_id *const ids = sampler.ids.data();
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
    const auto draw = [&](const auto &history) {
      draw_chunked(
          count, out, generator, plan.nodes_before, ids,
          [&history](std::uint32_t node) {
            // The history's probe is the draw's likely cache miss: start
            // it now, so the misses of a chunk overlap.
            history.prefetch(node);
            return node;
          },
          [&](node_index node) {
            return node == source || current.contains(node) ||
                   history.contains(node);
          });
    };
    // For several draws the history's kind of index is chosen once for
    // all of them; for one, choosing it costs more than it saves.
    if (count == 1) {
      draw(sampler.history);
    } else {
      sampler.history.with_lookup(draw);
    }
    return;
  }
  case Pool::Kind::all_nodes: {
    draw_chunked(
        count, out, generator, static_cast<std::uint32_t>(sampler.ids.size()),
        ids, [](std::uint32_t node) { return node; },
        [&](node_index node) {
          return node == source || current.contains(node);
        });
    return;
  }
  case Pool::Kind::history: {
    const std::span<const node_index> items = sampler.history.items();
    draw_chunked(
        count, out, generator, static_cast<std::uint32_t>(items.size()), ids,
        [items](std::uint32_t index) { return items[index]; },
        [&](node_index node) { return current.contains(node); });
    return;
  }
  }
}

// Slots [first, first + width) of the rows of the edges keyed `edges`, row
// after row into `out`: from each edge's own streams in a seeded run, else
// from `generator`, the thread's.
void draw_slots(const Pool &pool, const NodeTable &sampler,
                const std::optional<Philox4x64> &seeded,
                const RowWords *row_words, Mt19937 *generator,
                node_index source, const SourcePlan &plan,
                std::span<const std::uint64_t> edges, std::size_t first,
                std::size_t width, node_id *out) {
  const std::size_t count = width * edges.size();
  if (seeded) {
    KeyedBits bits(*seeded, edges, first, width, *row_words);
    draw_from(pool, sampler, source, plan, count, bits, out);
    return;
  }
  SequentialBits bits(*generator);
  draw_from(pool, sampler, source, plan, count, bits, out);
}

} // namespace

namespace {

// Records the lines of the quotas whose first slot lies in [first, last):
// each request for random candidates (the historical fallback and the
// random quota) writes its own fallback line, and an empty pool a warning.
void note_lines(const SourcePlan &plan, const Quotas &quotas,
                const SlotSplit &slots, std::size_t first, std::size_t last,
                const timestamp_t &timestamp, node_id source, LineLog &lines) {
  const bool random_empty = plan.random.kind == Pool::Kind::empty;
  if (!plan.random_is_fallback && !random_empty) {
    return; // the common case: nothing to say
  }
  const auto note = [&](LineKind kind) {
    lines.add(
        {.timestamp = timestamp, .source = source, .count = 1, .kind = kind});
  };
  const LineKind fallback = plan.nodes_before == 0
                                ? LineKind::first_ever_fallback
                                : LineKind::known_fallback;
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

namespace {

// What the draws of several rows of one source read and fill.
struct RowsDraw {
  const NodeTable &table;
  const std::optional<Philox4x64> &seeded;
  const RowWords *row_words; // seeded runs
  Mt19937 *generator;        // unseeded ones
  node_index source;
  const SourcePlan &plan;
  std::span<const std::size_t> rows;
  std::span<const std::uint64_t> edge_keys;
  node_id *targets;
  std::vector<node_id> &drawn;
};

// Every row's slots [from, to) from `pool`, drawn together and dealt out
// in row order. Unseeded the draws are independent, so any order of making
// them gives the same distribution; seeded each edge's slots come from its
// own streams.
void draw_rows(const RowsDraw &call, const Pool &pool, std::size_t from,
               std::size_t to) {
  const std::size_t width = to - from;
  if (width == 0) {
    return;
  }
  if (pool.kind == Pool::Kind::empty) {
    for (const std::size_t row : call.rows) {
      std::fill(call.targets + row + from, call.targets + row + to, node_id{0});
    }
    return;
  }
  std::vector<node_id> &drawn = call.drawn;
  drawn.resize(width * call.rows.size());
  if (call.row_words != nullptr) {
    draw_slots(pool, call.table, call.seeded, call.row_words, nullptr,
               call.source, call.plan, call.edge_keys, from, width,
               drawn.data());
  } else {
    // One sequence for all rows: a single "edge" of every row's slots.
    const std::uint64_t unkeyed = 0;
    draw_slots(pool, call.table, call.seeded, nullptr, call.generator,
               call.source, call.plan, std::span(&unkeyed, 1), 0, drawn.size(),
               drawn.data());
  }
  const node_id *next = drawn.data();
  for (const std::size_t row : call.rows) {
    std::copy_n(next, width, call.targets + row + from);
    next += width;
  }
}

} // namespace

void NegativeEdgeSampler::sample_negatives_for_edge(
    const SourcePlan &plan, node_index source, const Quotas &quotas,
    const SlotSplit &slots, std::size_t first, std::size_t last,
    const timestamp_t &timestamp, std::uint64_t edge_key, node_id *row_sources,
    node_id *row_targets, LineLog &lines, const HistoryPrefix *as_of,
    Mt19937 *generator) const {
  const node_id source_id = all_nodes[source];
  const NodeTable table{
      .ids = all_nodes,
      .history = as_of != nullptr ? *as_of : HistoryPrefix(history_of(source))};
  if (row_sources != nullptr) {
    std::fill(row_sources + first, row_sources + last, source_id);
  }
  note_lines(plan, quotas, slots, first, last, timestamp, source_id, lines);
  const std::span<const std::uint64_t> edges(&edge_key, 1);

  // The historical quota takes the first slots, the random one the rest;
  // an empty pool draws nothing and leaves zeros.
  const auto draw_quotas = [&](const RowWords *row_words, Mt19937 *generator) {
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
      draw_slots(pool, table, seeded_, row_words, generator, source, plan,
                 edges, from, to - from, row_targets + from);
    };
    if (quotas.num_historical > 0) {
      const bool own = plan.historical.kind != Pool::Kind::empty;
      draw(own ? plan.historical : plan.random, 0, slots.historical);
    }
    if (quotas.num_random > 0) {
      draw(plan.random, slots.historical, slots.n);
    }
  };
  // Only a seeded run has row words: an unseeded one, the function's,
  // sets up no such object for each edge, and looks its thread's generator
  // up once.
  if (seeded_) {
    const RowWords row_words(*seeded_, edges, first, last);
    draw_quotas(&row_words, nullptr);
  } else {
    draw_quotas(nullptr,
                generator != nullptr ? generator : &thread_generator());
  }
}

namespace {

// draw_lone_link's draws from `history` (a node's, or a prefix of it):
// `historical` is its plan's count of history nodes other than the
// neighbour.
template <typename History>
void draw_lone(const History &history, std::uint32_t historical,
               const node_id *ids, node_index source, node_index neighbour,
               node_index nodes_before, const SlotSplit &slots,
               SampleOutput row, Mt19937 &generator) {
  SequentialBits bits(generator);
  if (slots.n == 1) {
    // One slot: draw_chunked's chunk of one, called here with plain tests,
    // not through the lookup's visit and the lambdas of several slots.
    if (row.sources != nullptr) {
      *row.sources = ids[source];
    }
    if (slots.historical == 1 && historical > 0) {
      const node_index *const items = history.items().data();
      draw_chunked(
          1, row.targets, bits, history.size(), ids,
          [items](std::uint32_t index) { return items[index]; },
          [neighbour](node_index node) { return node == neighbour; });
    } else {
      draw_chunked(
          1, row.targets, bits, nodes_before, ids,
          [](std::uint32_t node) { return node; },
          [&](node_index node) {
            return node == source || node == neighbour ||
                   history.contains(node);
          });
    }
    return;
  }
  if (row.sources != nullptr) {
    std::fill_n(row.sources, slots.n, ids[source]);
  }
  const auto from_known = [&](std::size_t count, node_id *out) {
    history.with_lookup([&](const auto &lookup) {
      const auto reject = [&](node_index node) {
        return node == source || node == neighbour || lookup.contains(node);
      };
      draw_chunked(
          count, out, bits, nodes_before, ids,
          [&lookup](std::uint32_t node) {
            lookup.prefetch(node);
            return node;
          },
          reject);
    });
  };
  if (slots.historical > 0) {
    if (historical > 0) {
      const node_index *const items = history.items().data();
      draw_chunked(
          slots.historical, row.targets, bits, history.size(), ids,
          [items](std::uint32_t index) { return items[index]; },
          [neighbour](node_index node) { return node == neighbour; });
    } else {
      from_known(slots.historical, row.targets);
    }
  }
  if (slots.random > 0) {
    from_known(slots.random, row.targets + slots.historical);
  }
}

} // namespace

void NegativeEdgeSampler::draw_lone_link(
    const LonePlan &plan, node_index source, node_index neighbour,
    node_index nodes_before, const SlotSplit &slots, SampleOutput row,
    Mt19937 &generator) const {
  // sample_negatives_for_edge's draws for this plan, without its pools,
  // sets and the calls between them: at n = 1 those cost more than the
  // draw.
  draw_lone(history_of(source), plan.historical, all_nodes.data(), source,
            neighbour, nodes_before, slots, row, generator);
}

void NegativeEdgeSampler::draw_lone_link(
    const LonePlan &plan, node_index source, node_index neighbour,
    node_index nodes_before, const SlotSplit &slots, SampleOutput row,
    const HistoryPrefix &as_of, Mt19937 &generator) const {
  draw_lone(as_of, plan.historical, all_nodes.data(), source, neighbour,
            nodes_before, slots, row, generator);
}

void NegativeEdgeSampler::sample_negatives_for_edges(
    const SourcePlan &plan, node_index source, const Quotas &quotas,
    const SlotSplit &slots, std::span<const std::size_t> rows,
    std::span<const std::uint64_t> edge_keys, const timestamp_t &timestamp,
    SampleOutput output, std::vector<node_id> &drawn, LineLog &lines,
    const HistoryPrefix *as_of, Mt19937 *generator) const {
  const node_id source_id = all_nodes[source];
  const NodeTable table{
      .ids = all_nodes,
      .history = as_of != nullptr ? *as_of : HistoryPrefix(history_of(source))};
  const std::size_t n = slots.n;
  for (const std::size_t row : rows) {
    if (output.sources != nullptr) {
      std::fill(output.sources + row, output.sources + row + n, source_id);
    }
    note_lines(plan, quotas, slots, 0, n, timestamp, source_id, lines);
  }
  const auto draw_quotas = [&](const RowWords *row_words, Mt19937 *generator) {
    const RowsDraw call{.table = table,
                        .seeded = seeded_,
                        .row_words = row_words,
                        .generator = generator,
                        .source = source,
                        .plan = plan,
                        .rows = rows,
                        .edge_keys = edge_keys,
                        .targets = output.targets,
                        .drawn = drawn};
    if (quotas.num_historical > 0) {
      const bool own = plan.historical.kind != Pool::Kind::empty;
      draw_rows(call, own ? plan.historical : plan.random, 0, slots.historical);
    }
    if (quotas.num_random > 0) {
      draw_rows(call, plan.random, slots.historical, n);
    }
  };
  if (seeded_) {
    const RowWords row_words(*seeded_, edge_keys, 0, n);
    draw_quotas(&row_words, nullptr);
  } else {
    draw_quotas(nullptr,
                generator != nullptr ? generator : &thread_generator());
  }
}

} // namespace tarnwick
