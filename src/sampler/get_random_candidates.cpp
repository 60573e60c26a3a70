#include <iostream>

#include "sampler/sampler_class.hpp"

namespace tarnwick {

namespace {

// Rejection from a list pays while at least a quarter of it qualifies.
bool worth_rejection(std::uint64_t qualifying, std::uint64_t drawn_from) {
  return 4 * qualifying >= drawn_from;
}

} // namespace

void NegativeEdgeSampler::write_fallback_line(node_index source) const {
  if (known_nodes.empty()) {
    std::cout << "First-ever batch \u2014 fallback used.\n";
  } else {
    std::cout << "src=" << all_nodes[source]
              << " connected to all known nodes \u2014 fallback used.\n";
  }
}

void NegativeEdgeSampler::list_random_candidates(
    node_index source, std::span<const node_index> current, bool fallback,
    std::vector<node_index> &out) const {
  out.clear();
  if (!fallback) {
    const NodeHistory &history = historical_adjacency[source];
    for (const node_index node : known_nodes) {
      if (node != source && !history.contains(node) &&
          !sorted_contains(current, node)) {
        out.push_back(node);
      }
    }
    return;
  }
  const auto count = static_cast<node_index>(all_nodes.size());
  for (node_index node = 0; node < count; ++node) {
    if (node != source && !sorted_contains(current, node)) {
      out.push_back(node);
    }
  }
}

void NegativeEdgeSampler::plan_source(node_index source,
                                      std::span<const node_index> current,
                                      bool with_historical,
                                      SourcePlan &plan) const {
  const NodeHistory &history = historical_adjacency[source];

  // Known nodes ruled out for this source: its whole history (every node in
  // it is known), itself, and its known batch neighbours outside the
  // history. One pass over the batch neighbours, whatever the history holds.
  std::uint64_t excluded = history.size();
  std::uint64_t in_history_and_batch = 0;
  std::uint64_t batch_others = 0;
  if (is_known[source] != 0 && !history.contains(source)) {
    ++excluded;
  }
  for (const node_index node : current) {
    const bool past = history.contains(node);
    in_history_and_batch += past ? 1 : 0;
    if (node != source) {
      ++batch_others;
      if (!past && is_known[node] != 0) {
        ++excluded;
      }
    }
  }

  Pool &random = plan.random;
  random.listed.clear();
  const std::uint64_t known = known_nodes.size();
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
    list_random_candidates(source, current, plan.random_is_fallback,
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
    if (!sorted_contains(current, node)) {
      historical.listed.push_back(node);
    }
  }
}

std::vector<node_index> NegativeEdgeSampler::get_random_candidates(
    node_index source, const BatchAdjacency &batch_adjacency) const {
  const std::span<const node_index> current =
      batch_adjacency.neighbours_of(source);
  SourcePlan plan;
  plan_source(source, current, false, plan);
  if (plan.random_is_fallback) {
    write_fallback_line(source);
  }
  std::vector<node_index> candidates;
  if (plan.random.kind != Pool::Kind::empty) {
    list_random_candidates(source, current, plan.random_is_fallback,
                           candidates);
  }
  return candidates;
}

} // namespace tarnwick
