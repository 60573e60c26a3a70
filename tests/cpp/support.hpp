#pragma once

// What the tests of the sampler core share: ids numbered as index_nodes
// numbers them (Numbering), a sampler driven batch by batch through
// caller-owned buffers (Call), the candidate rules as a serial model on
// ordered sets of ids (Rules), and the checks of rows and draws against it.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sampler/sampler_class.hpp"
#include "sampler_internals.hpp"

namespace sampler_test {

using tarnwick::BatchAdjacency;
using tarnwick::Buffer;
using tarnwick::compute_quotas;
using tarnwick::HistoryStore;
using tarnwick::index_nodes;
using tarnwick::IndexedNodes;
using tarnwick::kParallelNumbering;
using tarnwick::NegativeEdgeSampler;
using tarnwick::NeighbourSet;
using tarnwick::node_id;
using tarnwick::node_index;
using tarnwick::NodeHistory;
using tarnwick::Pool;
using tarnwick::Quotas;
using tarnwick::SamplerInternals;
using tarnwick::SourcePlan;
using tarnwick::timestamp_t;

// Ordered models of the sampler's state in ids, so that states compare with
// == and failures print readably.
using Adjacency = std::map<node_id, std::set<node_id>>;
using Nodes = std::set<node_id>;
using Edge = std::pair<node_id, node_id>;
using Edges = std::vector<Edge>;

constexpr node_id kMinNode = std::numeric_limits<node_id>::min();
constexpr node_id kMaxNode = std::numeric_limits<node_id>::max();

// The sampler prints fallback lines; keep them out of the test log.
std::string capture_stdout(const std::function<void()> &body);

template <typename Case>
std::string case_name(const testing::TestParamInfo<Case> &info) {
  return info.param.name;
}

std::vector<node_id> node_range(node_id first, node_id last);

// Every key-neighbour pair, as one-way edges.
Edges edges_of(const Adjacency &adjacency);

Nodes nodes_of(const Adjacency &adjacency);

// The console lines a batch printed against those the rules call for, in
// any order (edges are visited grouped by source, and threads interleave
// whole lines).
void expect_same_lines(const std::string &printed,
                       std::vector<std::string> expected);

// ---------------------------------------------------------------------------
// Test harness: a call's ids numbered as index_nodes numbers them, one
// sampler, and batches run through caller-owned buffers, with results and
// state mapped back to ids.

// Numbers ids by first appearance, as index_nodes does over edges.
class Numbering {
public:
  node_index add(node_id id) {
    const auto [found, inserted] =
        index_.try_emplace(id, static_cast<node_index>(ids_.size()));
    if (inserted) {
      ids_.push_back(id);
    }
    return found->second;
  }
  bool contains(node_id id) const { return index_.contains(id); }
  node_index at(node_id id) const { return index_.at(id); }
  const std::vector<node_id> &ids() const { return ids_; }

private:
  std::unordered_map<node_id, node_index> index_;
  std::vector<node_id> ids_;
};

// Fills the output buffers before a batch: a slot still holding it was never
// written, and the guard cells around the B * n slots must keep it.
constexpr node_id kUnwritten = 0x5EED5EED;
constexpr std::size_t kGuard = 8;

struct Output {
  std::vector<node_id> sources;
  std::vector<node_id> targets;
  std::string printed;
};

class Call {
public:
  // `batches` lists the edges in the order they will be processed (a seeded
  // history first); ids of `universe` that no edge has are numbered after
  // all the edges, as nodes that never appear in an edge must be.
  Call(bool is_directed, const std::vector<Edges> &batches,
       const std::vector<node_id> &universe = {}) {
    for (const Edges &batch : batches) {
      for (const auto &[source, target] : batch) {
        numbering_.add(source);
        numbering_.add(target);
      }
    }
    for (const node_id id : universe) {
      numbering_.add(id);
    }
    if (numbering_.contains(kUnwritten)) {
      throw std::logic_error("the universe holds the unwritten marker");
    }
    sampler_ =
        std::make_unique<NegativeEdgeSampler>(is_directed, numbering_.ids());
  }

  NegativeEdgeSampler &sampler() { return *sampler_; }
  const NegativeEdgeSampler &sampler() const { return *sampler_; }
  std::size_t num_nodes() const { return numbering_.ids().size(); }
  node_index index(node_id id) const { return numbering_.at(id); }
  node_id id(node_index index) const { return numbering_.ids().at(index); }
  std::vector<node_id> ids(std::span<const node_index> indices) const {
    std::vector<node_id> result;
    for (const node_index index : indices) {
      result.push_back(id(index));
    }
    return result;
  }

  std::vector<node_index> sources_of(const Edges &edges) const {
    std::vector<node_index> result;
    for (const auto &edge : edges) {
      result.push_back(index(edge.first));
    }
    return result;
  }
  std::vector<node_index> targets_of(const Edges &edges) const {
    std::vector<node_index> result;
    for (const auto &edge : edges) {
      result.push_back(index(edge.second));
    }
    return result;
  }

  BatchAdjacency adjacency(const Edges &edges, bool is_directed) const {
    BatchAdjacency result;
    result.build(sources_of(edges), targets_of(edges), is_directed,
                 num_nodes());
    return result;
  }
  BatchAdjacency adjacency(const Edges &edges) const {
    return adjacency(edges, SamplerInternals::is_directed(*sampler_));
  }

  // Folds edges into the history exactly as given (one way, whatever the
  // mode), as update_state folds a processed batch.
  void seed(const Edges &edges) {
    expect_numbered_in_order(edges);
    sampler_->update_state(adjacency(edges, true));
  }

  // Runs one batch into fresh buffers of B * n slots (none for n <= 0). A
  // refused batch must write nothing; a run batch must write every slot and
  // nothing around them.
  Output run(const Edges &batch, timestamp_t timestamp, std::int32_t n,
             double pct) {
    expect_numbered_in_order(batch);
    const std::vector<node_index> sources = sources_of(batch);
    const std::vector<node_index> targets = targets_of(batch);
    const std::size_t slots =
        batch.size() * static_cast<std::size_t>(std::max(n, 0));
    std::vector<node_id> source_buffer(slots + 2 * kGuard, kUnwritten);
    std::vector<node_id> target_buffer(slots + 2 * kGuard, kUnwritten);
    const auto count_unwritten = [&](std::size_t first, std::size_t last) {
      std::size_t count = 0;
      for (std::size_t k = first; k < last; ++k) {
        count += source_buffer[k] == kUnwritten ? 1U : 0U;
        count += target_buffer[k] == kUnwritten ? 1U : 0U;
      }
      return count;
    };
    Output out;
    try {
      out.printed = capture_stdout([&] {
        sampler_->sample_negative_edges_per_batch(
            sources, targets, timestamp, n, pct, source_buffer.data() + kGuard,
            target_buffer.data() + kGuard);
      });
    } catch (...) {
      EXPECT_EQ(count_unwritten(0, source_buffer.size()),
                2 * source_buffer.size())
          << "a refused batch wrote to its buffers";
      throw;
    }
    EXPECT_EQ(count_unwritten(0, kGuard) +
                  count_unwritten(kGuard + slots, slots + 2 * kGuard),
              4 * kGuard)
        << "the batch wrote outside its B * n slots";
    EXPECT_EQ(count_unwritten(kGuard, kGuard + slots), 0U)
        << "the batch left slots unwritten";
    out.sources.assign(source_buffer.begin() + kGuard,
                       source_buffer.end() - kGuard);
    out.targets.assign(target_buffer.begin() + kGuard,
                       target_buffer.end() - kGuard);
    return out;
  }

  // The history in ids; each node's items must be distinct.
  Adjacency history() const {
    Adjacency result;
    for (node_index v = 0; v < SamplerInternals::histories(*sampler_).size();
         ++v) {
      const NodeHistory &history = SamplerInternals::histories(*sampler_)[v];
      if (history.size() == 0) {
        continue;
      }
      const std::vector<node_id> items = ids(history.items());
      std::set<node_id> &set = result[id(v)];
      set.insert(items.begin(), items.end());
      EXPECT_EQ(set.size(), items.size())
          << "the history of " << id(v) << " repeats a node";
    }
    return result;
  }

  Nodes known() const {
    Nodes result;
    for (node_index v = 0; v < SamplerInternals::processed_nodes(*sampler_);
         ++v) {
      result.insert(id(v));
    }
    return result;
  }

private:
  // The sampler relies on a batch's new nodes being the next indices in
  // line; a test batch that broke that would test nothing real.
  void expect_numbered_in_order(const Edges &batch) const {
    std::set<node_index> fresh;
    for (const auto &[source, target] : batch) {
      for (const node_id v : {source, target}) {
        if (index(v) >= SamplerInternals::processed_nodes(*sampler_)) {
          fresh.insert(index(v));
        }
      }
    }
    node_index expected = SamplerInternals::processed_nodes(*sampler_);
    for (const node_index v : fresh) {
      EXPECT_EQ(v, expected++) << "test batch breaks first-appearance order";
    }
  }

  Numbering numbering_;
  std::unique_ptr<NegativeEdgeSampler> sampler_;
};

// ---------------------------------------------------------------------------
// The candidate rules, serially on ordered sets of ids: the model that pools
// and sampled rows are checked against.

struct PoolCounts {
  bool fallback;
  std::size_t random;     // size of the random pool (fallback one if so)
  std::size_t historical; // size of history minus batch neighbours
};

class Rules {
public:
  Rules(bool is_directed_, std::vector<node_id> all_)
      : is_directed(is_directed_), all(all_.begin(), all_.end()) {}

  // Each node's neighbours in a batch.
  Adjacency links(const Edges &batch) const {
    Adjacency result;
    for (const auto &[source, target] : batch) {
      result[source].insert(target);
      if (!is_directed) {
        result[target].insert(source);
      }
    }
    return result;
  }

  const Nodes &history_of(node_id v) const {
    static const Nodes empty;
    const auto found = history.find(v);
    return found == history.end() ? empty : found->second;
  }

  // Brute force over every node.
  Nodes random_pool(node_id s, const Nodes &now) const {
    const Nodes &past = history_of(s);
    Nodes pool;
    for (const node_id v : known) {
      if (v != s && !past.contains(v) && !now.contains(v)) {
        pool.insert(v);
      }
    }
    if (pool.empty()) {
      for (const node_id v : all) {
        if (v != s && !now.contains(v)) {
          pool.insert(v);
        }
      }
    }
    return pool;
  }
  Nodes historical_pool(node_id s, const Nodes &now) const {
    Nodes pool;
    for (const node_id v : history_of(s)) {
      if (!now.contains(v)) {
        pool.insert(v);
      }
    }
    return pool;
  }

  // The same sizes by set algebra, cheap enough for hubs of large batches.
  PoolCounts count(node_id s, const Nodes &now) const {
    const Nodes &past = history_of(s);
    Nodes excluded(past.begin(), past.end());
    for (const node_id v : now) {
      if (known.contains(v)) {
        excluded.insert(v);
      }
    }
    if (known.contains(s)) {
      excluded.insert(s);
    }
    PoolCounts counts{};
    counts.fallback = excluded.size() == known.size();
    if (!counts.fallback) {
      counts.random = known.size() - excluded.size();
    } else {
      counts.random = all.size() - 1 - now.size() + now.count(s);
    }
    counts.historical = 0;
    for (const node_id v : past) {
      counts.historical += !now.contains(v) ? 1U : 0U;
    }
    return counts;
  }
  bool in_random(node_id s, const Nodes &now, bool fallback, node_id v) const {
    if (v == s || now.contains(v) || !all.contains(v)) {
      return false;
    }
    return fallback || (known.contains(v) && !history_of(s).contains(v));
  }
  bool in_historical(node_id s, const Nodes &now, node_id v) const {
    return history_of(s).contains(v) && !now.contains(v);
  }

  std::string fallback_line(node_id s) const {
    if (known.empty()) {
      return "First-ever batch \u2014 fallback used.\n";
    }
    return "src=" + std::to_string(s) +
           " connected to all known nodes \u2014 fallback used.\n";
  }

  void absorb(const Edges &batch) {
    for (const auto &[key, neighbours] : links(batch)) {
      known.insert(key);
      known.insert(neighbours.begin(), neighbours.end());
      history[key].insert(neighbours.begin(), neighbours.end());
    }
  }

  bool is_directed;
  Nodes all;
  Nodes known;
  Adjacency history;
};

// The quotas by the rules: trunc(n * pct) historical, the rest random.
std::pair<std::int64_t, std::int64_t> model_quotas(std::int32_t n, double pct);

// Draws of one source from one pool, for coverage checks.
struct Tally {
  std::map<std::pair<node_id, bool>, std::map<node_id, std::size_t>> draws;
};

// Checks every row of a batch against the rules (before they absorb the
// batch) and returns the console lines the rules call for. A few failures
// are reported, not thousands.
std::vector<std::string> check_rows(const Rules &rules, const Edges &batch,
                                    timestamp_t timestamp, std::int32_t n,
                                    double pct, const Output &out,
                                    Tally *tally = nullptr);

// The upper 1e-9 quantile of chi-square with `df` degrees of freedom
// (Wilson-Hilferty), a threshold no fair sampler reaches by chance.
double chi_square_limit(std::size_t df);

double chi_square(const std::map<node_id, std::size_t> &counts,
                  const Nodes &pool, std::size_t total);

} // namespace sampler_test

// The test files' own namespace. Failure messages name the case instead of
// dumping its bytes: GoogleTest finds this by argument-dependent lookup, so
// it is declared where the cases are.
namespace {
template <typename Case>
auto operator<<(std::ostream &os, const Case &c) -> decltype(c.name, os) {
  return os << c.name;
}
} // namespace
