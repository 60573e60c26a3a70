#include <bit>
#include <limits>

#include "sampler/sampler_class.hpp"

namespace tarnwick {

namespace {

constexpr auto kEndless = std::numeric_limits<std::uint64_t>::max();

// Whether to draw by rejection from a list of `drawn_from` nodes of which
// `qualifying` are candidates, rather than list the candidates once.
// Rejection pays while at least half of the list qualifies (two tries a
// draw at most, in expectation). Below that it is weighed: `draws` draws
// cost draws * drawn_from / qualifying tries in expectation, a listing one
// pass of `scan` steps (a step is cheaper than a try, which tests
// membership) plus one append per candidate. So a hub that draws twice
// from a pool of most known nodes never lists them all.
bool worth_rejection(std::uint64_t qualifying, std::uint64_t drawn_from,
                     std::uint64_t draws, std::uint64_t scan) {
  if (2 * qualifying >= drawn_from) {
    return true;
  }
  const double tries = static_cast<double>(draws) *
                       static_cast<double>(drawn_from) /
                       static_cast<double>(qualifying);
  return tries <=
         static_cast<double>(scan) / 2 + static_cast<double>(qualifying);
}

// The known nodes outside a hub's history: a scan of its bitmap's words for
// the few bits it lacks.
void list_known_outside_bitmap(std::span<const node_index> bitmap,
                               node_index known, node_index source,
                               const NeighbourSet &current,
                               std::vector<node_index> &out) {
  constexpr node_index word_bits = 32;
  for (node_index word = 0; word * word_bits < known; ++word) {
    node_index missing = ~bitmap[word];
    while (missing != 0) {
      const node_index node =
          word * word_bits + static_cast<node_index>(std::countr_zero(missing));
      missing &= missing - 1;
      if (node >= known) {
        return;
      }
      if (node != source && !current.contains(node)) {
        out.push_back(node);
      }
    }
  }
}

} // namespace

void NegativeEdgeSampler::write_fallback_line(node_index source) const {
  if (processed_nodes_ == 0) {
    (ConsoleLine{} << "First-ever batch \u2014 fallback used.\n").write(false);
  } else {
    (ConsoleLine{} << "src=" << all_nodes[source]
                   << " connected to all known nodes \u2014 fallback used.\n")
        .write(false);
  }
}

void NegativeEdgeSampler::list_random_candidates(
    node_index source, const NeighbourSet &current, node_index known,
    bool fallback, std::vector<node_index> &out) const {
  out.clear();
  if (fallback) {
    const auto count = static_cast<node_index>(all_nodes.size());
    for (node_index node = 0; node < count; ++node) {
      if (node != source && !current.contains(node)) {
        out.push_back(node);
      }
    }
    return;
  }
  const NodeHistory &history = history_of(source);
  const std::span<const node_index> bitmap = history.bitmap();
  if (!bitmap.empty()) {
    list_known_outside_bitmap(bitmap, known, source, current, out);
    return;
  }
  for (node_index node = 0; node < known; ++node) {
    if (node != source && !history.contains(node) && !current.contains(node)) {
      out.push_back(node);
    }
  }
}

void NegativeEdgeSampler::plan_source(
    node_index source, std::span<const node_index> batch_neighbours,
    bool with_historical, SourcePlan &plan) const {
  plan_source(source, batch_neighbours, processed_nodes_, kEndless,
              with_historical ? kEndless : 0, plan);
}

namespace {

// What a source's pools exclude, from one pass over its batch neighbours.
struct Exclusions {
  // Known nodes ruled out: its whole history (every node in it is known),
  // itself, and its known batch neighbours outside the history.
  std::uint64_t excluded_known;
  std::uint64_t in_history_and_batch;
  std::uint64_t batch_others; // batch neighbours other than the source
  std::uint64_t fresh;        // SourcePlan::fresh
};

Exclusions count_exclusions(node_index source, const NodeHistory &history,
                            std::span<const node_index> batch_neighbours,
                            node_index known) {
  Exclusions ex{.excluded_known = history.size(),
                .in_history_and_batch = 0,
                .batch_others = 0,
                .fresh = 0};
  if (source < known && !history.contains(source)) {
    ++ex.excluded_known;
  }
  for (std::size_t k = 0; k < batch_neighbours.size(); ++k) {
    const node_index node = batch_neighbours[k];
    const bool past = history.contains(node);
    ex.in_history_and_batch += past ? 1 : 0;
    if (!past && k < SourcePlan::kFreshBits) {
      ex.fresh |= std::uint64_t{1} << k;
    }
    if (node != source) {
      ++ex.batch_others;
      if (!past && node < known) {
        ++ex.excluded_known;
      }
    }
  }
  return ex;
}

// The history minus the batch neighbours, by rejection or listed.
void plan_historical(const NodeHistory &history, const NeighbourSet &current,
                     const Exclusions &ex, std::uint64_t draws, Pool &pool) {
  pool.listed.clear();
  pool.kind = Pool::Kind::empty;
  pool.size = 0;
  if (draws == 0) {
    return;
  }
  pool.size =
      static_cast<std::uint32_t>(history.size() - ex.in_history_and_batch);
  if (pool.size == 0) {
    return;
  }
  pool.kind = Pool::Kind::history;
  if (worth_rejection(pool.size, history.size(), draws, history.size())) {
    return;
  }
  pool.kind = Pool::Kind::listed;
  for (const node_index node : history.items()) {
    if (!current.contains(node)) {
      pool.listed.push_back(node);
    }
  }
}

} // namespace

void NegativeEdgeSampler::plan_source(
    node_index source, std::span<const node_index> batch_neighbours,
    node_index nodes_before, std::uint64_t random_draws,
    std::uint64_t historical_draws, SourcePlan &plan) const {
  const NodeHistory &history = history_of(source);
  plan.current.assign(batch_neighbours, all_nodes.size());
  plan.nodes_before = nodes_before;
  const Exclusions ex =
      count_exclusions(source, history, batch_neighbours, nodes_before);
  plan.fresh = ex.fresh;

  // The historical pool first: when it is empty, its draws come from the
  // random pool too.
  plan_historical(history, plan.current, ex, historical_draws, plan.historical);
  if (plan.historical.kind == Pool::Kind::empty) {
    random_draws = random_draws > kEndless - historical_draws
                       ? kEndless
                       : random_draws + historical_draws;
  }

  Pool &random = plan.random;
  random.listed.clear();
  const std::uint64_t known = nodes_before;
  plan.random_is_fallback = known <= ex.excluded_known;
  // Otherwise every node of the graph but the source and its batch
  // neighbours.
  random.size = static_cast<std::uint32_t>(
      plan.random_is_fallback ? all_nodes.size() - 1 - ex.batch_others
                              : known - ex.excluded_known);
  random.kind =
      plan.random_is_fallback ? Pool::Kind::all_nodes : Pool::Kind::known_nodes;
  const std::uint64_t drawn_from =
      plan.random_is_fallback ? all_nodes.size() : known;
  // A hub's bitmap is scanned a word (32 nodes) at a time.
  const bool bitmap = !plan.random_is_fallback && !history.bitmap().empty();
  const std::uint64_t scan = bitmap ? drawn_from / 32 : drawn_from;
  if (random.size == 0) {
    random.kind = Pool::Kind::empty;
  } else if (random_draws > 0 &&
             !worth_rejection(random.size, drawn_from, random_draws, scan)) {
    random.kind = Pool::Kind::listed;
    list_random_candidates(source, plan.current, nodes_before,
                           plan.random_is_fallback, random.listed);
  }
}

NegativeEdgeSampler::LonePlan
NegativeEdgeSampler::plan_lone_link(node_index source, node_index neighbour,
                                    node_index nodes_before,
                                    const SlotSplit &slots) const {
  // plan_source's counts and choices for a batch of one neighbour.
  const NodeHistory &history = history_of(source);
  const node_index known = nodes_before;
  LonePlan plan;
  bool source_outside = false; // a known source, not in its own history
  history.with_lookup([&](const auto &lookup) {
    plan.past = lookup.contains(neighbour);
    source_outside = source < known && !lookup.contains(source);
  });
  std::uint64_t excluded = history.size();
  excluded += source_outside ? 1 : 0;
  if (neighbour != source && !plan.past && neighbour < known) {
    ++excluded;
  }
  std::uint64_t random_draws = slots.random;
  if (slots.historical > 0) {
    plan.historical = history.size() - (plan.past ? 1U : 0U);
    if (plan.historical == 0) {
      random_draws += slots.historical;
    } else if (!worth_rejection(plan.historical, history.size(),
                                slots.historical, history.size())) {
      return plan; // listed
    }
  }
  if (known <= excluded) {
    return plan; // the fallback, with its lines
  }
  const std::uint64_t scan = history.bitmap().empty() ? known : known / 32;
  plan.usual = random_draws == 0 ||
               worth_rejection(known - excluded, known, random_draws, scan);
  return plan;
}

std::vector<node_index> NegativeEdgeSampler::get_random_candidates(
    node_index source, const BatchAdjacency &batch_adjacency) const {
  SourcePlan plan;
  plan_source(source, batch_adjacency.neighbours_of(source), false, plan);
  if (plan.random_is_fallback) {
    write_fallback_line(source);
  }
  std::vector<node_index> candidates;
  if (plan.random.kind != Pool::Kind::empty) {
    list_random_candidates(source, plan.current, processed_nodes_,
                           plan.random_is_fallback, candidates);
  }
  return candidates;
}

} // namespace tarnwick
