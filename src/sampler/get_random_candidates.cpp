#include <bit>

#include "sampler/sampler_class.hpp"

namespace tarnwick {

namespace {

// Rejection from a list pays while at least half of it qualifies (two
// tries a draw at most, in expectation); below that, listing the candidates
// costs at most twice the exclusions, which the source's degree bounds.
bool worth_rejection(std::uint64_t qualifying, std::uint64_t drawn_from) {
  return 2 * qualifying >= drawn_from;
}

} // namespace

void NegativeEdgeSampler::write_fallback_line(node_index source) const {
  if (known_nodes == 0) {
    (ConsoleLine{} << "First-ever batch \u2014 fallback used.\n").write(false);
  } else {
    (ConsoleLine{} << "src=" << all_nodes[source]
                   << " connected to all known nodes \u2014 fallback used.\n")
        .write(false);
  }
}

namespace {

// The known nodes outside a hub's history: a scan of its bitmap's words for
// the few bits it lacks.
void list_known_outside_bitmap(std::span<const node_index> bitmap,
                               node_index known_nodes, node_index source,
                               const NeighbourSet &current,
                               std::vector<node_index> &out) {
  constexpr node_index word_bits = 32;
  for (node_index word = 0; word * word_bits < known_nodes; ++word) {
    node_index missing = ~bitmap[word];
    while (missing != 0) {
      const node_index node =
          word * word_bits + static_cast<node_index>(std::countr_zero(missing));
      missing &= missing - 1;
      if (node >= known_nodes) {
        return;
      }
      if (node != source && !current.contains(node)) {
        out.push_back(node);
      }
    }
  }
}

} // namespace

void NegativeEdgeSampler::list_random_candidates(
    node_index source, const NeighbourSet &current, bool fallback,
    std::vector<node_index> &out) const {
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
  const NodeHistory &history = historical_adjacency[source];
  const std::span<const node_index> bitmap = history.bitmap();
  if (!bitmap.empty()) {
    list_known_outside_bitmap(bitmap, known_nodes, source, current, out);
    return;
  }
  for (node_index node = 0; node < known_nodes; ++node) {
    if (node != source && !history.contains(node) && !current.contains(node)) {
      out.push_back(node);
    }
  }
}

void NegativeEdgeSampler::plan_source(
    node_index source, std::span<const node_index> batch_neighbours,
    bool with_historical, SourcePlan &plan) const {
  const NodeHistory &history = historical_adjacency[source];
  plan.current.assign(batch_neighbours);

  // Known nodes ruled out for this source: its whole history (every node in
  // it is known), itself, and its known batch neighbours outside the
  // history. One pass over the batch neighbours, whatever the history holds.
  std::uint64_t excluded = history.size();
  std::uint64_t in_history_and_batch = 0;
  std::uint64_t batch_others = 0;
  if (is_known(source) && !history.contains(source)) {
    ++excluded;
  }
  for (const node_index node : batch_neighbours) {
    const bool past = history.contains(node);
    in_history_and_batch += past ? 1 : 0;
    if (node != source) {
      ++batch_others;
      if (!past && is_known(node)) {
        ++excluded;
      }
    }
  }

  Pool &random = plan.random;
  random.listed.clear();
  const std::uint64_t known = known_nodes;
  plan.random_is_fallback = known <= excluded;
  if (!plan.random_is_fallback) {
    random.size = static_cast<std::uint32_t>(known - excluded);
    random.kind = Pool::Kind::known_nodes;
  } else {
    // Every node of the call but the source and its batch neighbours.
    random.size =
        static_cast<std::uint32_t>(all_nodes.size() - 1 - batch_others);
    random.kind = Pool::Kind::all_nodes;
  }
  const std::uint64_t drawn_from =
      plan.random_is_fallback ? all_nodes.size() : known;
  if (random.size == 0) {
    random.kind = Pool::Kind::empty;
  } else if (!worth_rejection(random.size, drawn_from)) {
    random.kind = Pool::Kind::listed;
    list_random_candidates(source, plan.current, plan.random_is_fallback,
                           random.listed);
  }

  Pool &historical = plan.historical;
  historical.listed.clear();
  historical.kind = Pool::Kind::empty;
  historical.size = 0;
  if (!with_historical) {
    return;
  }
  historical.size =
      static_cast<std::uint32_t>(history.size() - in_history_and_batch);
  if (historical.size == 0) {
    return;
  }
  if (worth_rejection(historical.size, history.size())) {
    historical.kind = Pool::Kind::history;
    return;
  }
  historical.kind = Pool::Kind::listed;
  for (const node_index node : history.items()) {
    if (!plan.current.contains(node)) {
      historical.listed.push_back(node);
    }
  }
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
    list_random_candidates(source, plan.current, plan.random_is_fallback,
                           candidates);
  }
  return candidates;
}

} // namespace tarnwick
