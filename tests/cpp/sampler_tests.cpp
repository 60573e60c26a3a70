#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <ostream>
#include <random>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sampler/mt19937.hpp"
#include "sampler/sampler_class.hpp"

namespace {

using tarnwick::BatchAdjacency;
using tarnwick::compute_quotas;
using tarnwick::index_nodes;
using tarnwick::IndexedNodes;
using tarnwick::Mt19937;
using tarnwick::NegativeEdgeSampler;
using tarnwick::NeighbourSet;
using tarnwick::node_id;
using tarnwick::node_index;
using tarnwick::NodeHistory;
using tarnwick::Pool;
using tarnwick::Quotas;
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
std::string capture_stdout(const std::function<void()> &body) {
  testing::internal::CaptureStdout();
  try {
    body();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

template <typename Case>
std::string case_name(const testing::TestParamInfo<Case> &info) {
  return info.param.name;
}

// Failure messages name the case instead of dumping its bytes.
template <typename Case>
auto operator<<(std::ostream &os, const Case &c) -> decltype(c.name, os) {
  return os << c.name;
}

std::vector<node_id> node_range(node_id first, node_id last) {
  std::vector<node_id> result;
  for (node_id v = first; v <= last; ++v) {
    result.push_back(v);
  }
  return result;
}

// Every key-neighbour pair, as one-way edges.
Edges edges_of(const Adjacency &adjacency) {
  Edges result;
  for (const auto &[key, neighbours] : adjacency) {
    for (const node_id neighbour : neighbours) {
      result.emplace_back(key, neighbour);
    }
  }
  return result;
}

Nodes nodes_of(const Adjacency &adjacency) {
  Nodes result;
  for (const auto &[key, neighbours] : adjacency) {
    result.insert(key);
    result.insert(neighbours.begin(), neighbours.end());
  }
  return result;
}

std::vector<std::string> sorted_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos;
       end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  if (start < text.size()) {
    lines.push_back(text.substr(start));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The console lines a batch printed against those the rules call for, in
// any order (edges are visited grouped by source, and threads interleave
// whole lines).
void expect_same_lines(const std::string &printed,
                       std::vector<std::string> expected) {
  const std::vector<std::string> lines = sorted_lines(printed);
  std::sort(expected.begin(), expected.end());
  if (lines == expected) {
    return;
  }
  const auto [got, want] = std::mismatch(lines.begin(), lines.end(),
                                         expected.begin(), expected.end());
  ADD_FAILURE() << lines.size() << " console lines, expected "
                << expected.size() << "; first difference: "
                << (got == lines.end() ? "(none)" : *got) << " instead of "
                << (want == expected.end() ? "(none)" : *want);
}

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
    return adjacency(edges, sampler_->is_directed);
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
    for (node_index v = 0; v < sampler_->historical_adjacency.size(); ++v) {
      const NodeHistory &history = sampler_->historical_adjacency[v];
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
    for (node_index v = 0; v < sampler_->known_nodes; ++v) {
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
        if (index(v) >= sampler_->known_nodes) {
          fresh.insert(index(v));
        }
      }
    }
    node_index expected = sampler_->known_nodes;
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
std::pair<std::int64_t, std::int64_t> model_quotas(std::int32_t n, double pct) {
  const auto historical =
      static_cast<std::int64_t>(std::trunc(static_cast<double>(n) * pct));
  return {historical, std::int64_t{n} - historical};
}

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
                                    Tally *tally = nullptr) {
  std::vector<std::string> lines;
  const auto slots = static_cast<std::size_t>(std::max(n, 0));
  EXPECT_EQ(out.sources.size(), batch.size() * slots);
  EXPECT_EQ(out.targets.size(), batch.size() * slots);
  if (out.targets.size() != batch.size() * slots || slots == 0) {
    return lines;
  }
  const auto [num_historical, num_random] = model_quotas(n, pct);
  const auto historical_slots =
      static_cast<std::size_t>(std::clamp<std::int64_t>(num_historical, 0, n));
  const Adjacency links = rules.links(batch);
  std::map<node_id, PoolCounts> counts;
  int failures = 0;
  const auto warn = [&](const char *kind, node_id source) {
    lines.push_back("Could not found candidates for " + std::string(kind) +
                    " negatives. Source " + std::to_string(source) +
                    "Timestamp " + std::to_string(timestamp) + "\n");
  };
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const node_id s = batch[i].first;
    const Nodes &now = links.at(s);
    auto found = counts.find(s);
    if (found == counts.end()) {
      found = counts.emplace(s, rules.count(s, now)).first;
    }
    const PoolCounts &pools = found->second;
    const bool historical_own = pools.historical > 0;
    if (num_historical > 0 && !historical_own) {
      if (pools.fallback) {
        lines.push_back(rules.fallback_line(s));
      }
      if (pools.random == 0) {
        warn("historical", s);
      }
    }
    if (num_random > 0) {
      if (pools.fallback) {
        lines.push_back(rules.fallback_line(s));
      }
      if (pools.random == 0) {
        warn("random", s);
      }
    }
    for (std::size_t k = 0; k < slots && failures < 5; ++k) {
      const node_id source = out.sources[i * slots + k];
      const node_id target = out.targets[i * slots + k];
      const bool from_history = k < historical_slots && historical_own;
      bool ok = false;
      if (from_history) {
        ok = rules.in_historical(s, now, target);
      } else if (pools.random == 0) {
        ok = target == 0;
      } else {
        ok = rules.in_random(s, now, pools.fallback, target);
      }
      if (source != s || !ok) {
        ++failures;
        ADD_FAILURE() << "edge " << i << " (" << s << ", " << batch[i].second
                      << ") slot " << k << ": row (" << source << ", " << target
                      << ") breaks the rules ("
                      << (from_history ? "historical" : "random") << " pool"
                      << (pools.fallback ? ", fallback" : "") << ")";
      }
      if (tally != nullptr) {
        ++tally->draws[{s, from_history}][target];
      }
    }
  }
  return lines;
}

// The upper 1e-9 quantile of chi-square with `df` degrees of freedom
// (Wilson-Hilferty), a threshold no fair sampler reaches by chance.
double chi_square_limit(std::size_t df) {
  const auto k = static_cast<double>(df);
  const double z = 6.0;
  const double term = 1.0 - 2.0 / (9.0 * k) + z * std::sqrt(2.0 / (9.0 * k));
  return k * term * term * term;
}

double chi_square(const std::map<node_id, std::size_t> &counts,
                  const Nodes &pool, std::size_t total) {
  const double expected =
      static_cast<double>(total) / static_cast<double>(pool.size());
  double statistic = 0;
  for (const node_id v : pool) {
    const auto found = counts.find(v);
    const double observed =
        found == counts.end() ? 0.0 : static_cast<double>(found->second);
    statistic += (observed - expected) * (observed - expected) / expected;
  }
  return statistic;
}

// ---------------------------------------------------------------------------
// index_nodes

void expect_indexed_like_first_appearance(const std::vector<node_id> &sources,
                                          const std::vector<node_id> &targets) {
  const IndexedNodes result = index_nodes(sources, targets);
  Numbering expected;
  std::vector<node_index> expected_sources;
  std::vector<node_index> expected_targets;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    expected_sources.push_back(expected.add(sources[i]));
    expected_targets.push_back(expected.add(targets[i]));
  }
  EXPECT_EQ(result.ids, expected.ids());
  EXPECT_EQ(result.sources, expected_sources);
  EXPECT_EQ(result.targets, expected_targets);
  ASSERT_EQ(result.sources.size(), sources.size());
  ASSERT_EQ(result.targets.size(), targets.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    ASSERT_LT(result.sources[i], result.ids.size());
    ASSERT_LT(result.targets[i], result.ids.size());
    EXPECT_EQ(result.ids[result.sources[i]], sources[i]) << "edge " << i;
    EXPECT_EQ(result.ids[result.targets[i]], targets[i]) << "edge " << i;
  }
}

// Numbered with timestamps, in batches of `batch_size` edges: the same
// numbering, and for every batch the count of distinct ids before it.
void expect_known_counted(const std::vector<node_id> &sources,
                          const std::vector<node_id> &targets,
                          std::size_t batch_size) {
  std::vector<timestamp_t> timestamps(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    timestamps[i] = static_cast<timestamp_t>(i / batch_size) * 10 - 7;
  }
  const IndexedNodes plain = index_nodes(sources, targets);
  const IndexedNodes counted = index_nodes(sources, targets, timestamps);
  EXPECT_EQ(counted.ids, plain.ids);
  EXPECT_EQ(counted.sources, plain.sources);
  EXPECT_EQ(counted.targets, plain.targets);
  EXPECT_TRUE(plain.known.empty());
  std::vector<node_index> expected;
  Nodes seen;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i % batch_size == 0) {
      expected.push_back(static_cast<node_index>(seen.size()));
    }
    seen.insert(sources[i]);
    seen.insert(targets[i]);
  }
  EXPECT_EQ(counted.known, expected) << "batches of " << batch_size;
}

struct IndexCase {
  std::string name;
  std::vector<node_id> sources;
  std::vector<node_id> targets;
};

class IndexNodesTest : public testing::TestWithParam<IndexCase> {};

TEST_P(IndexNodesTest, NumbersIdsByFirstAppearance) {
  const IndexCase &c = GetParam();
  expect_indexed_like_first_appearance(c.sources, c.targets);
  for (const std::size_t batch_size : {1, 2, 3}) {
    expect_known_counted(c.sources, c.targets, batch_size);
  }
}

TEST(IndexNodesTimestampsTest, RefusesAnythingButOnePerEdge) {
  const std::vector<node_id> sources{1, 2, 3};
  const std::vector<node_id> targets{2, 3, 4};
  const std::vector<timestamp_t> timestamps{5, 6};
  EXPECT_THROW(index_nodes(sources, targets, timestamps),
               std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IndexNodesTest,
    testing::Values(
        IndexCase{"Empty", {}, {}}, IndexCase{"SelfLoop", {5}, {5}},
        IndexCase{"TargetsBeforeLaterSources", {3, 1, 3, 2}, {1, 4, 0, 3}},
        IndexCase{"NegativeIds", {-5, -3, -5}, {-4, -5, -1}},
        IndexCase{"OneIdRepeated", {9, 9, 9}, {9, 9, 9}},
        // Ids spanning the whole 32-bit range take the sparse path.
        IndexCase{
            "Extremes", {kMinNode, kMaxNode, 0}, {kMaxNode, kMinNode, -1}},
        IndexCase{"NearMaximum",
                  {kMaxNode, kMaxNode - 3, kMaxNode - 1},
                  {kMaxNode - 3, kMaxNode - 2, kMaxNode}},
        IndexCase{"NearMinimum",
                  {kMinNode + 2, kMinNode, kMinNode + 2},
                  {kMinNode, kMinNode + 1, kMinNode + 3}},
        // Two edges: a range of 4 * 2 + 4096 ids is still compact, one more
        // is sparse; both must number alike.
        IndexCase{"RangeAtCompactLimit", {0, 4103}, {4103, 7}},
        IndexCase{"RangeJustPastCompactLimit", {0, 4104}, {4104, 7}},
        IndexCase{"NegativeRangePastCompactLimit", {-100000, 3}, {3, -100000}}),
    case_name<IndexCase>);

TEST(IndexNodesRandomTest, NumbersIdsByFirstAppearance) {
  std::mt19937 generator(11);
  const std::vector<std::pair<node_id, node_id>> ranges{
      {-50, 50},
      {kMinNode, kMaxNode},
      {kMaxNode - 300, kMaxNode},
      {kMinNode, kMinNode + 300},
      {0, 1000000}};
  for (int trial = 0; trial < 300; ++trial) {
    const auto [low, high] = ranges[static_cast<std::size_t>(trial) % 5];
    std::uniform_int_distribution<node_id> pick(low, high);
    std::uniform_int_distribution<int> extreme(0, 9);
    const auto draw = [&] {
      // Now and then an extreme id pushes a narrow range onto the sparse
      // path.
      const int roll = extreme(generator);
      if (roll == 0) {
        return kMinNode;
      }
      return roll == 1 ? kMaxNode : pick(generator);
    };
    const auto size =
        std::uniform_int_distribution<std::size_t>(0, 300)(generator);
    std::vector<node_id> sources;
    std::vector<node_id> targets;
    for (std::size_t i = 0; i < size; ++i) {
      sources.push_back(trial % 2 == 0 ? draw() : pick(generator));
      // Repeats of earlier ids and self-loops.
      targets.push_back(
          i > 0 && extreme(generator) < 3
              ? sources[static_cast<std::size_t>(extreme(generator)) % i]
              : draw());
    }
    SCOPED_TRACE("trial " + std::to_string(trial));
    expect_indexed_like_first_appearance(sources, targets);
    expect_known_counted(sources, targets,
                         1 + static_cast<std::size_t>(trial) % 4);
  }
}

// ---------------------------------------------------------------------------
// NodeHistory and NeighbourSet

// Size, items in first-insertion order, membership of every node of the
// universe, and the bitmap's bits whenever one is kept.
testing::AssertionResult matches(const NodeHistory &history,
                                 const std::vector<node_index> &order,
                                 const std::vector<char> &member) {
  if (history.size() != order.size()) {
    return testing::AssertionFailure()
           << "size " << history.size() << ", expected " << order.size();
  }
  if (!std::equal(order.begin(), order.end(), history.items().begin(),
                  history.items().end())) {
    return testing::AssertionFailure() << "items not in insertion order";
  }
  for (node_index v = 0; v < member.size(); ++v) {
    if (history.contains(v) != (member[v] != 0)) {
      return testing::AssertionFailure()
             << "contains(" << v << ") is " << history.contains(v);
    }
  }
  const std::span<const node_index> bitmap = history.bitmap();
  if (!bitmap.empty()) {
    const std::size_t words = (member.size() + 31) / 32;
    if (bitmap.size() != words) {
      return testing::AssertionFailure()
             << "bitmap of " << bitmap.size() << " words, expected " << words;
    }
    for (std::size_t v = 0; v < 32 * words; ++v) {
      const bool bit = ((bitmap[v / 32] >> (v % 32)) & 1U) != 0;
      const bool expected = v < member.size() && member[v] != 0;
      if (bit != expected) {
        return testing::AssertionFailure() << "bitmap bit " << v << " wrong";
      }
    }
  }
  return testing::AssertionSuccess();
}

bool is_checkpoint(std::size_t size) {
  if (size <= 40) {
    return true;
  }
  // Around every doubling of the capacity, where the index is rebuilt.
  for (std::size_t power = 32; power <= (std::size_t{1} << 20U); power *= 2) {
    if (size + 1 >= power && size <= power + 1) {
      return true;
    }
  }
  return false;
}

// Nodes whose home slots in tables of 64 and 128 slots are the last ones,
// so that their probes wrap around to the first.
std::vector<node_index> colliding_nodes(std::size_t count,
                                        std::size_t universe) {
  std::vector<node_index> result;
  for (node_index v = 0; v < universe && result.size() < count; ++v) {
    if (NodeHistory::home_slot(v, 64) == 63) {
      result.push_back(v);
    }
  }
  return result;
}

class NodeHistoryTest : public testing::TestWithParam<std::size_t> {};

// Through the scan, table and bitmap indexes, against a set model: sequences
// with repeats, the whole universe (a hub), from the top down, and nodes
// that collide in the table.
TEST_P(NodeHistoryTest, MatchesSetModelAcrossIndexChanges) {
  const std::size_t universe = GetParam();
  std::mt19937 generator(static_cast<std::uint32_t>(universe));
  std::vector<std::pair<std::string, std::vector<node_index>>> sequences;
  {
    std::uniform_int_distribution<node_index> pick(
        0, static_cast<node_index>(universe - 1));
    std::vector<node_index> nodes;
    for (std::size_t k = 0; k < std::min<std::size_t>(3 * universe, 3000);
         ++k) {
      nodes.push_back(pick(generator));
    }
    sequences.emplace_back("random with repeats", std::move(nodes));
  }
  if (universe <= 5000) {
    std::vector<node_index> nodes(universe);
    std::iota(nodes.begin(), nodes.end(), node_index{0});
    std::shuffle(nodes.begin(), nodes.end(), generator);
    nodes.insert(nodes.end(), nodes.begin(),
                 nodes.begin() + static_cast<std::ptrdiff_t>(universe / 2));
    sequences.emplace_back("whole universe", std::move(nodes));
  }
  {
    std::vector<node_index> nodes;
    for (std::size_t k = 0; k < std::min<std::size_t>(universe, 3000); ++k) {
      nodes.push_back(static_cast<node_index>(universe - 1 - k));
    }
    sequences.emplace_back("descending", std::move(nodes));
  }
  {
    std::vector<node_index> nodes = colliding_nodes(60, universe);
    if (nodes.size() > 20) {
      const std::vector<node_index> again = nodes;
      nodes.insert(nodes.end(), again.begin(), again.end());
      sequences.emplace_back("colliding", std::move(nodes));
    }
  }

  for (const auto &[name, nodes] : sequences) {
    SCOPED_TRACE(name);
    NodeHistory history;
    std::vector<node_index> order;
    std::vector<char> member(universe, 0);
    ASSERT_TRUE(matches(history, order, member));
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      const node_index v = nodes[k];
      const bool fresh = member[v] == 0;
      ASSERT_EQ(history.insert(v, universe), fresh)
          << "insert " << k << " of " << v;
      if (fresh) {
        member[v] = 1;
        order.push_back(v);
      }
      ASSERT_EQ(history.size(), order.size());
      if (fresh && is_checkpoint(order.size())) {
        ASSERT_TRUE(matches(history, order, member))
            << "after " << order.size() << " nodes";
      }
    }
    ASSERT_TRUE(matches(history, order, member)) << "at the end";
    // A hub linked to a whole large universe keeps a bitmap, far smaller
    // than a table of its items.
    if (order.size() == universe && universe >= 1000) {
      EXPECT_FALSE(history.bitmap().empty());
    }
    // A moved history keeps everything.
    NodeHistory moved(std::move(history));
    ASSERT_TRUE(matches(moved, order, member)) << "after a move";
  }
}

INSTANTIATE_TEST_SUITE_P(UniverseSizes, NodeHistoryTest,
                         testing::Values(1, 2, 17, 31, 32, 33, 64, 65, 1000,
                                         1025, 4096, 100000));

// The first items are kept in the object itself, later ones on the heap:
// moves and move assignments in both directions carry every item over and
// leave an empty history that takes new items.
TEST(NodeHistoryMoveTest, KeepsItemsOnEitherSideOfTheInlineLimit) {
  constexpr std::size_t kUniverse = 50;
  const auto filled = [](std::size_t count, node_index first) {
    NodeHistory history;
    for (std::size_t k = 0; k < count; ++k) {
      history.insert(static_cast<node_index>(first + 3 * k), kUniverse);
    }
    return history;
  };
  const auto expect_items = [](const NodeHistory &history, std::size_t count,
                               node_index first) {
    std::vector<node_index> order;
    std::vector<char> member(kUniverse, 0);
    for (std::size_t k = 0; k < count; ++k) {
      order.push_back(static_cast<node_index>(first + 3 * k));
      member[order.back()] = 1;
    }
    return matches(history, order, member);
  };
  for (std::size_t size = 0; size <= 6; ++size) {
    for (std::size_t other = 0; other <= 6; other += 3) {
      SCOPED_TRACE("size " + std::to_string(size) + ", assigned over " +
                   std::to_string(other));
      NodeHistory source = filled(size, 1);
      NodeHistory moved(std::move(source));
      EXPECT_TRUE(expect_items(moved, size, 1));
      NodeHistory target = filled(other, 2);
      target = std::move(moved);
      EXPECT_TRUE(expect_items(target, size, 1));
      // Moved-from histories are empty and usable again.
      // NOLINTNEXTLINE(bugprone-use-after-move)
      for (NodeHistory *left : {&source, &moved}) {
        EXPECT_TRUE(expect_items(*left, 0, 0));
        for (std::size_t k = 0; k < 5; ++k) {
          EXPECT_TRUE(
              left->insert(static_cast<node_index>(1 + 3 * k), kUniverse));
        }
        EXPECT_TRUE(expect_items(*left, 5, 1));
      }
      EXPECT_TRUE(expect_items(target, size, 1));
    }
  }
}

// The sampler's generator is the standard MT19937: the same outputs as the
// standard library's engine, across many regenerations of the state and
// after reseeding (seeds at both ends of the range included).
TEST(Mt19937Test, MatchesTheStandardEngine) {
  Mt19937 ours;
  for (const std::uint32_t seed : {0U, 1U, 5489U, 0x9908b0dfU, 0xffffffffU}) {
    ours.seed(seed);
    std::mt19937 standard(seed);
    for (int k = 0; k < 200000; ++k) {
      ASSERT_EQ(ours(), standard()) << "seed " << seed << " output " << k;
    }
  }
}

// Runs copied out in bulk continue the same sequence, across refills.
TEST(Mt19937Test, BulkOutputsContinueTheSequence) {
  Mt19937 ours;
  ours.seed(42U);
  std::mt19937 standard(42U);
  std::vector<std::uint32_t> run;
  for (int round = 0; round < 40; ++round) {
    for (const std::size_t count :
         {std::size_t{1}, std::size_t{7}, std::size_t{623}, std::size_t{624},
          std::size_t{1000}, std::size_t{0}}) {
      run.assign(count, 0);
      ours.generate(run.data(), count);
      for (std::size_t k = 0; k < count; ++k) {
        ASSERT_EQ(run[k], standard()) << "round " << round << " run " << count;
      }
      ASSERT_EQ(ours(), standard()) << "round " << round << " after " << count;
    }
  }
}

// One set reassigned from list to list, as plans are reused from batch to
// batch: membership must follow the current list only.
TEST(NeighbourSetTest, MatchesSortedListAcrossReassignments) {
  std::mt19937 generator(5);
  NeighbourSet set;
  const std::vector<node_index> colliding = colliding_nodes(40, 200000);
  for (const std::size_t size : std::initializer_list<std::size_t>{
           0,   1,    2, 7, 8, 9,  15, 16,  17, 33,
           100, 1000, 8, 9, 3, 40, 0,  500, 20, 1}) {
    for (const bool collide : {false, true}) {
      std::vector<node_index> sorted;
      const std::size_t span = 4 * size + 10;
      if (collide && size <= colliding.size()) {
        sorted.assign(colliding.begin(),
                      colliding.begin() + static_cast<std::ptrdiff_t>(size));
      } else {
        std::set<node_index> chosen;
        std::uniform_int_distribution<node_index> pick(
            0, static_cast<node_index>(span - 1));
        while (chosen.size() < size) {
          chosen.insert(pick(generator));
        }
        sorted.assign(chosen.begin(), chosen.end());
      }
      const node_index top =
          std::max<node_index>(static_cast<node_index>(span),
                               sorted.empty() ? 0 : sorted.back() + 2);
      // A universe just above the nodes tested takes a bitmap for the
      // larger lists, a large one a table.
      for (const std::size_t universe :
           {std::size_t{top}, std::size_t{1} << 24U}) {
        set.assign(sorted, universe);
        ASSERT_TRUE(std::equal(sorted.begin(), sorted.end(),
                               set.items().begin(), set.items().end()));
        for (node_index v = 0; v < top; ++v) {
          ASSERT_EQ(set.contains(v),
                    std::binary_search(sorted.begin(), sorted.end(), v))
              << "size " << size << " node " << v << " universe " << universe;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// BatchAdjacency

// One adjacency rebuilt batch after batch, against a model: keys in order
// of first appearance, neighbours sorted and distinct, and nothing left over
// from an earlier batch.
TEST(BatchAdjacencyTest, MatchesModelAcrossRebuilds) {
  std::mt19937 generator(3);
  BatchAdjacency adjacency;
  for (int trial = 0; trial < 200; ++trial) {
    const bool is_directed = trial % 2 == 0;
    const auto num_nodes =
        std::uniform_int_distribution<node_index>(1, 40)(generator);
    std::uniform_int_distribution<node_index> pick(0, num_nodes - 1);
    const auto size = std::uniform_int_distribution<int>(0, 60)(generator);
    std::vector<node_index> sources;
    std::vector<node_index> targets;
    // Keys in order of first appearance, source before target.
    std::vector<std::pair<node_index, std::set<node_index>>> model;
    std::map<node_index, std::size_t> slot_of;
    const auto link = [&](node_index key, node_index neighbour) {
      const auto [found, fresh] = slot_of.try_emplace(key, model.size());
      if (fresh) {
        model.emplace_back(key, std::set<node_index>{});
      }
      model[found->second].second.insert(neighbour);
    };
    for (int i = 0; i < size; ++i) {
      sources.push_back(pick(generator));
      targets.push_back(trial % 5 == 0 ? sources.back() : pick(generator));
      link(sources.back(), targets.back());
      if (!is_directed) {
        link(targets.back(), sources.back());
      }
    }
    // A larger node count than the batch uses, as in the sampler.
    adjacency.build(sources, targets, is_directed, num_nodes + 5);
    SCOPED_TRACE("trial " + std::to_string(trial));

    ASSERT_EQ(adjacency.key_count(), model.size());
    std::size_t total = 0;
    std::size_t slot = 0;
    for (const auto &[key, neighbours] : model) {
      ASSERT_EQ(adjacency.key(slot), key);
      ASSERT_EQ(adjacency.keys()[slot], key);
      ASSERT_EQ(adjacency.slot_of(key), slot);
      const std::span<const node_index> listed = adjacency.neighbours(slot);
      EXPECT_TRUE(std::equal(neighbours.begin(), neighbours.end(),
                             listed.begin(), listed.end()))
          << "key " << key;
      total += neighbours.size();
      ++slot;
    }
    EXPECT_EQ(adjacency.all_neighbours().size(), total);
    for (node_index v = 0; v < num_nodes + 5; ++v) {
      const std::span<const node_index> listed = adjacency.neighbours_of(v);
      const auto found = slot_of.find(v);
      if (found == slot_of.end()) {
        EXPECT_TRUE(listed.empty()) << "node " << v << " is not in the batch";
      } else {
        const std::set<node_index> &neighbours = model[found->second].second;
        EXPECT_TRUE(std::equal(neighbours.begin(), neighbours.end(),
                               listed.begin(), listed.end()))
            << "node " << v;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// update_state

struct UpdateCase {
  std::string name;
  Adjacency history;
  Adjacency batch;
  Adjacency expected_history;
};

class UpdateStateTest : public testing::TestWithParam<UpdateCase> {};

TEST_P(UpdateStateTest, MergesBatchIntoHistoryAndIsIdempotent) {
  const UpdateCase &c = GetParam();
  Call call(true, {edges_of(c.history), edges_of(c.batch)}, node_range(1, 10));
  call.seed(edges_of(c.history));
  const Nodes expected_known = nodes_of(c.expected_history);
  const BatchAdjacency batch = call.adjacency(edges_of(c.batch), true);

  call.sampler().update_state(batch);
  EXPECT_EQ(call.history(), c.expected_history);
  EXPECT_EQ(call.known(), expected_known);

  // A second pass with the same batch must be a no-op.
  call.sampler().update_state(batch);
  EXPECT_EQ(call.history(), c.expected_history);
  EXPECT_EQ(call.known(), expected_known);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateStateTest,
    testing::Values(UpdateCase{"EmptyBatchKeepsHistory",
                               {{1, {3}}, {4, {5, 6}}},
                               {},
                               {{1, {3}}, {4, {5, 6}}}},
                    UpdateCase{"FirstBatch", {}, {{1, {2, 3}}}, {{1, {2, 3}}}},
                    UpdateCase{"UnionWithExistingKey",
                               {{1, {3}}, {7, {8}}},
                               {{1, {2}}},
                               {{1, {2, 3}}, {7, {8}}}},
                    UpdateCase{"NegativeAndExtremeIds",
                               {{-1, {kMinNode}}},
                               {{-1, {kMaxNode}}, {kMinNode, {-1}}},
                               {{-1, {kMinNode, kMaxNode}}, {kMinNode, {-1}}}}),
    case_name<UpdateCase>);

// Enough entries that the parallel merge spreads over several threads, and
// hub keys whose histories switch to bitmaps during it; any lost or
// misplaced insert shows up against the serial model.
TEST(UpdateStateLargeTest, MatchesSerialModel) {
  constexpr int kKeys = 20000;
  constexpr int kNeighbours = 6;

  Adjacency prior;
  for (int k = 0; k < kKeys; k += 4) {
    prior[k - 10000].insert(1000000 + k);
  }
  Adjacency batch;
  for (int k = 0; k < kKeys; ++k) {
    for (int j = 0; j < kNeighbours; ++j) {
      batch[k - 10000].insert((k * 7919 + j * 104729) % 25000 - 5000);
    }
  }
  for (int hub = 0; hub < 4; ++hub) {
    for (int v = 0; v < 25000; v += 1 + hub) {
      batch[-10000 + hub * 4].insert(v - 5000);
    }
  }

  Adjacency expected = prior;
  for (const auto &[key, neighbours] : batch) {
    expected[key].insert(neighbours.begin(), neighbours.end());
  }

  Call call(false, {edges_of(prior), edges_of(batch)});
  call.seed(edges_of(prior));
  call.sampler().update_state(call.adjacency(edges_of(batch), true));
  EXPECT_EQ(call.history(), expected);
  EXPECT_EQ(call.known(), nodes_of(expected));
  EXPECT_FALSE(
      call.sampler().historical_adjacency[call.index(-10000)].bitmap().empty());
}

// ---------------------------------------------------------------------------
// sample_negative_edges_per_batch

struct BatchHistoryCase {
  std::string name;
  bool is_directed;
  std::vector<node_id> sources;
  std::vector<node_id> targets;
  Adjacency expected_history;
  Nodes expected_known;
};

Edges zip(const std::vector<node_id> &sources,
          const std::vector<node_id> &targets) {
  Edges result;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    result.emplace_back(sources[i], targets[i]);
  }
  return result;
}

class BatchHistoryTest : public testing::TestWithParam<BatchHistoryCase> {};

TEST_P(BatchHistoryTest, BatchEntersHistory) {
  const BatchHistoryCase &c = GetParam();
  const Edges batch = zip(c.sources, c.targets);
  Call call(c.is_directed, {batch}, node_range(1, 8));
  call.run(batch, 0, 2, 0.5);
  EXPECT_EQ(call.history(), c.expected_history);
  EXPECT_EQ(call.known(), c.expected_known);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BatchHistoryTest,
    testing::Values(
        BatchHistoryCase{"Directed", true, {1}, {2}, {{1, {2}}}, {1, 2}},
        BatchHistoryCase{
            "Undirected", false, {1}, {2}, {{1, {2}}, {2, {1}}}, {1, 2}},
        BatchHistoryCase{"DirectedSelfLoop", true, {3}, {3}, {{3, {3}}}, {3}},
        BatchHistoryCase{
            "UndirectedSelfLoop", false, {3}, {3}, {{3, {3}}}, {3}},
        // 2 and 3 are only ever targets: known, but no key.
        BatchHistoryCase{"DirectedSeveralEdges",
                         true,
                         {1, 1, 4, 1},
                         {2, 3, 1, 2},
                         {{1, {2, 3}}, {4, {1}}},
                         {1, 2, 3, 4}},
        BatchHistoryCase{"UndirectedSeveralEdges",
                         false,
                         {1, 1, 4, 1},
                         {2, 3, 1, 2},
                         {{1, {2, 3, 4}}, {2, {1}}, {3, {1}}, {4, {1}}},
                         {1, 2, 3, 4}}),
    case_name<BatchHistoryCase>);

struct QuotaShape {
  std::string name;
  std::int32_t n;
  double pct;
};

class BatchShapeTest
    : public testing::TestWithParam<std::tuple<bool, QuotaShape>> {};

// Quotas above n (or negative ones) must still fill exactly the edge's own n
// slots (Call::run checks that every slot and nothing else is written); the
// universe leaves out 0, so a zero-filled slot shows up too.
TEST_P(BatchShapeTest, EachEdgeOwnsExactlyNSlots) {
  const auto &[is_directed, shape] = GetParam();
  constexpr node_id kUniverseSize = 50;
  constexpr std::size_t kBatchSize = 25;

  // Two batches: the first runs on an empty history, the second on a real one.
  std::vector<Edges> rounds(2);
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < kBatchSize; ++i) {
      const auto k = static_cast<node_id>(i) + round * 5;
      rounds[static_cast<std::size_t>(round)].emplace_back(
          1 + (k * 7) % 20, 1 + (k * 11 + 3) % 20);
    }
  }
  const std::vector<node_id> universe = node_range(1, kUniverseSize);
  const Nodes all(universe.begin(), universe.end());
  Call call(is_directed, rounds, universe);

  for (int round = 0; round < 2; ++round) {
    const Edges &batch = rounds[static_cast<std::size_t>(round)];
    const Output result = call.run(batch, round, shape.n, shape.pct);
    const auto n = static_cast<std::size_t>(shape.n);
    ASSERT_EQ(result.sources.size(), kBatchSize * n);
    ASSERT_EQ(result.targets.size(), kBatchSize * n);
    for (std::size_t i = 0; i < kBatchSize; ++i) {
      for (std::size_t k = 0; k < n; ++k) {
        EXPECT_EQ(result.sources[i * n + k], batch[i].first)
            << "round " << round << " edge " << i << " slot " << k;
        EXPECT_TRUE(all.count(result.targets[i * n + k]) == 1)
            << "round " << round << " edge " << i << " slot " << k << " target "
            << result.targets[i * n + k];
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BatchShapeTest,
    testing::Combine(
        testing::Bool(),
        testing::Values(QuotaShape{"n1_half", 1, 0.5},
                        QuotaShape{"n3_half", 3, 0.5},
                        QuotaShape{"n7_pct29", 7, 0.29},
                        QuotaShape{"n4_allRandom", 4, 0.0},
                        QuotaShape{"n4_allHistorical", 4, 1.0},
                        QuotaShape{"n4_historicalAboveN", 4, 1.5},
                        QuotaShape{"n4_randomAboveN", 4, -0.5},
                        // Quotas of two billion: drawing them in
                        // full would run far past the buffer.
                        QuotaShape{"n4_historicalFarAboveN", 4, 5e8},
                        QuotaShape{"n4_randomFarAboveN", 4, -5e8})),
    [](const testing::TestParamInfo<std::tuple<bool, QuotaShape>> &info) {
      return std::string(std::get<0>(info.param) ? "Directed_"
                                                 : "Undirected_") +
             std::get<1>(info.param).name;
    });

struct RefusedCase {
  std::string name;
  std::size_t batch_size;
  std::int32_t n;
  double pct;
  bool length_error; // else std::invalid_argument
};

class RefusedBatchTest : public testing::TestWithParam<RefusedCase> {};

// A refused batch throws before drawing (Call::run checks that nothing is
// written) and leaves no trace: the next batch is still the first-ever one.
TEST_P(RefusedBatchTest, ThrowsBeforeTouchingHistory) {
  const RefusedCase &c = GetParam();
  Edges batch;
  for (std::size_t i = 0; i < c.batch_size; ++i) {
    batch.emplace_back(static_cast<node_id>(i) + 1,
                       static_cast<node_id>(i) + 2);
  }
  Call call(false, {batch}, node_range(1, 8));

  bool thrown = false;
  try {
    call.run(batch, 0, c.n, c.pct);
  } catch (const std::length_error &error) {
    thrown = c.length_error;
    EXPECT_STREQ(error.what(),
                 "cannot create std::vector larger than max_size()");
  } catch (const std::invalid_argument &) {
    thrown = !c.length_error;
  }
  EXPECT_TRUE(thrown);
  EXPECT_EQ(call.sampler().known_nodes, 0U);
  EXPECT_TRUE(call.history().empty());

  const Output next = call.run(batch, 1, 1, 0.0);
  std::string expected;
  for (std::size_t i = 0; i < c.batch_size; ++i) {
    expected += "First-ever batch \u2014 fallback used.\n";
  }
  EXPECT_EQ(next.printed, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedBatchTest,
    testing::Values(RefusedCase{"OneEdgeMinusOne", 1, -1, 0.5, true},
                    RefusedCase{"ThreeEdgesMinusFour", 3, -4, 0.5, true},
                    RefusedCase{"OneEdgeInt32Min", 1, kMinNode, 0.5, true},
                    RefusedCase{"NaNPercentage", 2, 3, std::nan(""), false},
                    RefusedCase{"QuotaOutOfRange", 2, 3, 1e300, false}),
    case_name<RefusedCase>);

TEST(BatchZeroNTest, ReturnsNothingButRecordsBatch) {
  const Edges batch{{1, 2}, {3, 4}};
  Call call(true, {batch}, node_range(1, 8));
  const Output result = call.run(batch, 0, 0, 0.5);
  EXPECT_TRUE(result.sources.empty());
  EXPECT_TRUE(result.targets.empty());
  EXPECT_EQ(result.printed, "");
  EXPECT_EQ(call.history(), (Adjacency{{1, {2}}, {3, {4}}}));
  EXPECT_EQ(call.known(), (Nodes{1, 2, 3, 4}));
}

// ---------------------------------------------------------------------------
// plan_source and get_random_candidates against brute force, then the batch
// itself, on many random small graphs.

struct KindTally {
  std::map<std::pair<Pool::Kind, bool>, int> random; // (kind, fallback)
  std::map<Pool::Kind, int> historical;
};

void expect_listed(const Call &call, const Pool &pool, const Nodes &expected,
                   const char *what) {
  std::vector<node_id> listed = call.ids(pool.listed);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, std::vector<node_id>(expected.begin(), expected.end()))
      << what << " pool listed wrongly";
}

// The plans of every node of the universe (batch sources, other batch
// nodes, nodes not in the batch), with and without a historical quota.
void check_plans(const Call &call, const Rules &rules, const Edges &batch,
                 KindTally &kinds) {
  const BatchAdjacency adjacency = call.adjacency(batch);
  const Adjacency links = rules.links(batch);
  const NegativeEdgeSampler &sampler = call.sampler();
  for (node_index v = 0; v < call.num_nodes(); ++v) {
    const node_id s = call.id(v);
    const auto found = links.find(s);
    const Nodes now = found == links.end() ? Nodes{} : found->second;
    const Nodes random = rules.random_pool(s, now);
    const Nodes historical = rules.historical_pool(s, now);
    const PoolCounts counts = rules.count(s, now);
    SCOPED_TRACE("source " + std::to_string(s));
    // The two models agree.
    ASSERT_EQ(counts.random, random.size());
    ASSERT_EQ(counts.historical, historical.size());

    for (const bool with_historical : {true, false}) {
      SourcePlan plan;
      sampler.plan_source(v, adjacency.neighbours_of(v), with_historical, plan);
      EXPECT_EQ(plan.random_is_fallback, counts.fallback);
      EXPECT_EQ(plan.random.size, random.size());
      const std::size_t random_from =
          counts.fallback ? rules.all.size() : rules.known.size();
      const Pool::Kind rejection =
          counts.fallback ? Pool::Kind::all_nodes : Pool::Kind::known_nodes;
      // Rejection only while at least half of what it draws from qualifies.
      EXPECT_EQ(plan.random.kind, random.empty() ? Pool::Kind::empty
                                  : 2 * random.size() >= random_from
                                      ? rejection
                                      : Pool::Kind::listed);
      if (plan.random.kind == Pool::Kind::listed) {
        expect_listed(call, plan.random, random, "random");
      }
      ++kinds.random[{plan.random.kind, plan.random_is_fallback}];

      if (!with_historical) {
        EXPECT_EQ(plan.historical.kind, Pool::Kind::empty);
        EXPECT_EQ(plan.historical.size, 0U);
        continue;
      }
      EXPECT_EQ(plan.historical.size, historical.size());
      EXPECT_EQ(plan.historical.kind,
                historical.empty() ? Pool::Kind::empty
                : 2 * historical.size() >= rules.history_of(s).size()
                    ? Pool::Kind::history
                    : Pool::Kind::listed);
      if (plan.historical.kind == Pool::Kind::listed) {
        expect_listed(call, plan.historical, historical, "historical");
      }
      ++kinds.historical[plan.historical.kind];
    }

    std::vector<node_index> candidates;
    const std::string printed = capture_stdout(
        [&] { candidates = sampler.get_random_candidates(v, adjacency); });
    std::vector<node_id> ids = call.ids(candidates);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, std::vector<node_id>(random.begin(), random.end()));
    EXPECT_EQ(printed, counts.fallback ? rules.fallback_line(s) : "");
  }
}

TEST(PlanRandomTest, PoolsAndRowsMatchBruteForce) {
  std::mt19937 generator(17);
  const std::vector<node_id> palette{
      kMinNode, kMinNode + 1, -7, -1, 0, 1, 2, 3, 9, 42, kMaxNode};
  const std::vector<double> percentages{0.0, 0.5, 1.0, 0.29, 1.5, -0.5, 0.99};
  KindTally kinds;
  for (int trial = 0; trial < 300; ++trial) {
    const bool is_directed = trial % 2 == 0;
    // Mostly tiny graphs; every fourth has a hub over a few dozen nodes,
    // whose history and links cover most of the known nodes.
    const bool hub = trial % 4 == 3;
    const std::size_t num_ids = hub ? 20 + static_cast<std::size_t>(trial % 40)
                                    : 1 + static_cast<std::size_t>(trial % 9);
    std::vector<node_id> ids;
    std::set<node_id> taken;
    for (std::size_t k = 0; ids.size() < num_ids; ++k) {
      const node_id id = k < palette.size() && generator() % 2 == 0
                             ? palette[k]
                             : static_cast<node_id>(generator());
      if (id != kUnwritten && taken.insert(id).second) {
        ids.push_back(id);
      }
    }
    std::shuffle(ids.begin(), ids.end(), generator);
    std::uniform_int_distribution<std::size_t> pick(0, num_ids - 1);
    const std::size_t batches =
        std::uniform_int_distribution<std::size_t>(1, 5)(generator);
    std::vector<Edges> edges(batches);
    for (Edges &batch : edges) {
      const std::size_t size = std::uniform_int_distribution<std::size_t>(
          1, hub ? 80 : 12)(generator);
      for (std::size_t i = 0; i < size; ++i) {
        const node_id source =
            hub && i % 2 == 0 ? ids[0] : ids[pick(generator)];
        const std::size_t roll = pick(generator);
        // Repeats of the previous edge and self-loops now and then.
        if (roll == 1 && !batch.empty()) {
          batch.push_back(batch.back());
          continue;
        }
        batch.emplace_back(source, roll == 0 ? source : ids[pick(generator)]);
      }
    }
    // The last few ids of a graph may never appear in an edge; a few more
    // are in the universe only.
    std::vector<node_id> universe = ids;
    for (int extra = trial % 3; extra > 0; --extra) {
      const auto id = static_cast<node_id>(generator());
      if (id != kUnwritten && taken.insert(id).second) {
        universe.push_back(id);
      }
    }
    Call call(is_directed, edges, universe);
    Rules rules(is_directed, call.sampler().all_nodes);
    SCOPED_TRACE("trial " + std::to_string(trial));

    std::vector<std::vector<node_id>> before(call.num_nodes());
    for (std::size_t b = 0; b < edges.size(); ++b) {
      SCOPED_TRACE("batch " + std::to_string(b));
      check_plans(call, rules, edges[b], kinds);
      const auto n =
          std::uniform_int_distribution<std::int32_t>(0, 5)(generator);
      const double pct = percentages[generator() % percentages.size()];
      const auto timestamp = static_cast<timestamp_t>(b) * 1000 - 1;
      const Output out = call.run(edges[b], timestamp, n, pct);
      expect_same_lines(out.printed,
                        check_rows(rules, edges[b], timestamp, n, pct, out));
      rules.absorb(edges[b]);
      EXPECT_EQ(call.history(), rules.history);
      EXPECT_EQ(call.known(), rules.known);
      // Items keep first-linked order: earlier batches' nodes come first.
      for (node_index v = 0; v < call.num_nodes(); ++v) {
        const std::vector<node_id> items =
            call.ids(call.sampler().historical_adjacency[v].items());
        ASSERT_GE(items.size(), before[v].size());
        EXPECT_TRUE(
            std::equal(before[v].begin(), before[v].end(), items.begin()))
            << "history of " << call.id(v) << " reordered";
        before[v] = items;
      }
    }
  }
  // Each pool kind, of both quotas, came up.
  for (const auto &kind : {std::pair{Pool::Kind::empty, true},
                           std::pair{Pool::Kind::known_nodes, false},
                           std::pair{Pool::Kind::listed, false},
                           std::pair{Pool::Kind::all_nodes, true},
                           std::pair{Pool::Kind::listed, true}}) {
    EXPECT_GT(kinds.random[kind], 0)
        << "random pool kind " << static_cast<int>(kind.first) << " fallback "
        << kind.second << " never planned";
  }
  for (const Pool::Kind kind :
       {Pool::Kind::empty, Pool::Kind::history, Pool::Kind::listed}) {
    EXPECT_GT(kinds.historical[kind], 0)
        << "historical pool kind " << static_cast<int>(kind)
        << " never planned";
  }
}

// ---------------------------------------------------------------------------
// Uniform draws from every kind of pool

struct UniformCase {
  std::string name;
  Edges history; // an earlier batch, run first
  Edges batch;   // the source's edges
  std::vector<node_id> universe_only;
  node_id source;
  double pct; // 0: random quota only, 1: historical quota only
  Pool::Kind kind;
  bool fallback;
};

constexpr std::size_t kRepeats = 200;

Edges ring(node_id first, node_id last, node_id step = 1) {
  Edges result;
  for (node_id v = first; v <= last; v += step) {
    result.emplace_back(v, v + step <= last ? v + step : first);
  }
  return result;
}

Edges links_from(node_id source, node_id first, node_id last,
                 std::size_t repeats_of_first = 0) {
  Edges result;
  for (node_id v = first; v <= last; ++v) {
    result.emplace_back(source, v);
  }
  for (std::size_t k = 0; k < repeats_of_first; ++k) {
    result.emplace_back(source, first);
  }
  return result;
}

Edges join(Edges a, const Edges &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<UniformCase> uniform_cases() {
  std::vector<UniformCase> cases;
  cases.push_back({"KnownNodesRejection",
                   ring(10, 59),
                   links_from(100, 10, 10, kRepeats),
                   {},
                   100,
                   0.0,
                   Pool::Kind::known_nodes,
                   false});
  // 35 batch links out of 50 known nodes: the rest is listed.
  cases.push_back({"KnownListedByBatchLinks",
                   ring(10, 59),
                   links_from(10, 11, 45, kRepeats),
                   {},
                   10,
                   0.0,
                   Pool::Kind::listed,
                   false});
  // A hub's bitmap history lacks 20 of 201 known nodes; universe-only
  // nodes leave bits above the known ones.
  {
    Edges history;
    for (node_id v = 1; v <= 200; ++v) {
      if (v % 10 != 0) {
        history.emplace_back(0, v);
      }
    }
    cases.push_back({"KnownListedFromHubBitmap",
                     join(history, ring(10, 200, 10)),
                     links_from(0, 1, 1, kRepeats), node_range(1000, 1099), 0,
                     0.0, Pool::Kind::listed, false});
  }
  cases.push_back({"HistoryRejection",
                   links_from(10, 11, 40),
                   links_from(10, 11, 11, kRepeats),
                   {},
                   10,
                   1.0,
                   Pool::Kind::history,
                   true});
  cases.push_back({"HistoryListed",
                   links_from(10, 11, 80),
                   links_from(10, 11, 50, kRepeats),
                   {},
                   10,
                   1.0,
                   Pool::Kind::listed,
                   true});
  cases.push_back({"FallbackRejection", links_from(1, 2, 30),
                   links_from(1, 31, 31, kRepeats), node_range(50, 59), 1, 0.0,
                   Pool::Kind::all_nodes, true});
  cases.push_back({"FallbackListedFirstBatch",
                   {},
                   links_from(0, 1, 60, kRepeats),
                   node_range(100, 129),
                   0,
                   0.0,
                   Pool::Kind::listed,
                   true});
  // No history outside the batch: the historical quota draws from the
  // listed random pool.
  cases.push_back({"HistoricalQuotaFromListedRandom",
                   ring(10, 59),
                   links_from(10, 11, 45, kRepeats),
                   {},
                   10,
                   1.0,
                   Pool::Kind::listed,
                   false});
  return cases;
}

class UniformDrawTest : public testing::TestWithParam<UniformCase> {};

TEST_P(UniformDrawTest, EveryMemberEquallyLikely) {
  const UniformCase &c = GetParam();
  constexpr std::int32_t kN = 50;
  Call call(true, {c.history, c.batch}, c.universe_only);
  Rules rules(true, call.sampler().all_nodes);
  if (!c.history.empty()) {
    call.run(c.history, 0, 0, 0.0);
    rules.absorb(c.history);
  }

  const node_index source = call.index(c.source);
  SourcePlan plan;
  call.sampler().plan_source(
      source, call.adjacency(c.batch).neighbours_of(source), c.pct > 0, plan);
  const Pool &pool = c.pct > 0 && plan.historical.kind != Pool::Kind::empty
                         ? plan.historical
                         : plan.random;
  EXPECT_EQ(pool.kind, c.kind);
  EXPECT_EQ(plan.random_is_fallback, c.fallback);

  const Nodes now = rules.links(c.batch).at(c.source);
  Nodes members = c.pct > 0 ? rules.historical_pool(c.source, now) : Nodes{};
  if (members.empty()) {
    members = rules.random_pool(c.source, now);
  }
  ASSERT_GT(members.size(), 10U);

  const Output out = call.run(c.batch, 1, kN, c.pct);
  ASSERT_EQ(out.targets.size(), c.batch.size() * kN);
  std::map<node_id, std::size_t> counts;
  for (std::size_t k = 0; k < out.targets.size(); ++k) {
    ASSERT_EQ(out.sources[k], c.source);
    ASSERT_EQ(members.count(out.targets[k]), 1U)
        << "target " << out.targets[k] << " outside the pool";
    ++counts[out.targets[k]];
  }
  EXPECT_EQ(counts.size(), members.size()) << "a member was never drawn";
  const double statistic = chi_square(counts, members, out.targets.size());
  EXPECT_LT(statistic, chi_square_limit(members.size() - 1))
      << members.size() << " members, " << out.targets.size() << " draws";
}

INSTANTIATE_TEST_SUITE_P(Cases, UniformDrawTest,
                         testing::ValuesIn(uniform_cases()),
                         case_name<UniformCase>);

// ---------------------------------------------------------------------------
// Large batches on several threads

// Batches large enough that every parallel loop (the adjacency's sort, the
// plans, the draws, the merge into the history) runs on several threads at
// once; this is what the TSan build runs. Every row is checked against a
// serial model of its pool, so a lost or torn write fails here too. Hubs
// make the pools that cost most: a bitmap history lacking a few known nodes
// (listed random pool), links to most of a history (listed historical
// pool), a history covering every known node (fallback, listed or by
// rejection), and a history of half the known nodes (rejection that often
// rejects).
class BatchLargeTest : public testing::TestWithParam<bool> {};

TEST_P(BatchLargeTest, EveryTargetFromItsPoolAcrossBatches) {
  const bool is_directed = GetParam();
  constexpr std::size_t kNodes = 3000;
  constexpr std::size_t kUniverseOnly = 50;
  constexpr std::size_t kEdges = 40000;
  constexpr std::int32_t kN = 4; // two historical and two random slots
  constexpr double kPct = 0.5;
  constexpr std::size_t kRounds = 4;
  constexpr std::size_t kActive[kRounds] = {1200, 2000, 2600, kNodes};
  constexpr std::size_t kFirstRegular = 5; // nodes 0-4 are the hubs
  constexpr std::size_t kLacking = 40;     // regular nodes hub 0 never links

  // Distinct ids spread over the 32-bit range, the extremes included.
  std::vector<node_id> id_of;
  {
    std::set<node_id> taken;
    for (std::uint32_t k = 0; id_of.size() < kNodes + kUniverseOnly; ++k) {
      auto id = static_cast<node_id>(k * 2654435761U);
      if (k < 2) {
        id = k == 0 ? kMinNode : kMaxNode;
      }
      if (id != kUnwritten && taken.insert(id).second) {
        id_of.push_back(id);
      }
    }
  }
  const auto node = [&](std::size_t k) { return id_of[k]; };

  std::mt19937 generator(23);
  std::vector<Edges> rounds(kRounds);
  for (std::size_t r = 0; r < kRounds; ++r) {
    Edges &batch = rounds[r];
    const std::size_t active = kActive[r];
    const std::size_t previous = r == 0 ? 0 : kActive[r - 1];
    std::uniform_int_distribution<std::size_t> regular(kFirstRegular,
                                                       active - 1);
    const auto link = [&](std::size_t a, std::size_t b, std::size_t times) {
      for (std::size_t k = 0; k < times; ++k) {
        batch.emplace_back(node(a), node(b));
      }
    };
    for (std::size_t v = kFirstRegular; v < active; ++v) {
      link(v, regular(generator), 1); // every active node appears
    }
    // Hub 0: every active regular node but the lacking ones.
    for (std::size_t v = kFirstRegular + kLacking; v < active; ++v) {
      link(0, v, 1);
    }
    link(0, kFirstRegular + kLacking, 300);
    // Linked each round, so that hubs 2 and 3 (linked to hub 0 at first)
    // stay out of hub 0's historical pool in undirected mode too.
    link(0, 2, 1);
    link(0, 3, 1);
    // Hub 1: 900 nodes at first, then all of them but 20, and a few new.
    for (std::size_t v = kFirstRegular + (r == 0 ? 0 : 20); v < 905; ++v) {
      link(1, v, 1);
    }
    for (std::size_t v = previous; r > 0 && v < previous + 10; ++v) {
      link(1, v, 1);
    }
    link(1, 25, 300);
    // Hubs 2 and 3 are linked to every node there is, the hubs included;
    // then hub 2 to every active node again, hub 3 to the new ones only.
    for (const std::size_t h : {std::size_t{2}, std::size_t{3}}) {
      for (std::size_t v = 0; r == 0 && v < kFirstRegular; ++v) {
        if (v != h) {
          link(h, v, 1);
        }
      }
      const std::size_t first = h == 2 || r == 0 ? kFirstRegular : previous;
      for (std::size_t v = first; v < active; ++v) {
        link(h, v, 1);
      }
      link(h, first, 300);
    }
    // Hub 4: 45% of each round's new nodes, and itself.
    const std::size_t fresh = r == 0 ? kFirstRegular : previous;
    for (std::size_t v = fresh; v < fresh + (active - fresh) * 45 / 100; ++v) {
      link(4, v, 1);
    }
    link(4, 4, 1);
    link(4, kFirstRegular, 300);
    // The rest: random links among regular nodes, a few self-loops.
    while (batch.size() < kEdges) {
      const std::size_t a = regular(generator);
      link(a, generator() % 100 == 0 ? a : regular(generator), 1);
    }
    std::shuffle(batch.begin(), batch.end(), generator);
  }
  const std::vector<node_id> universe_only(id_of.begin() + kNodes, id_of.end());
  // Numbered as index_nodes numbers the call's edges; the shuffle leaves
  // each round's new nodes after the earlier rounds' ones.
  Call call(is_directed, rounds, universe_only);
  Rules rules(is_directed, call.sampler().all_nodes);

  for (std::size_t r = 0; r < kRounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    const Edges &batch = rounds[r];
    if (r > 0) {
      // The hubs still take the paths they are here for.
      const BatchAdjacency adjacency = call.adjacency(batch);
      const auto plan_of = [&](std::size_t hub) {
        SourcePlan plan;
        const node_index v = call.index(node(hub));
        call.sampler().plan_source(v, adjacency.neighbours_of(v), true, plan);
        return plan;
      };
      const SourcePlan hub0 = plan_of(0);
      EXPECT_EQ(hub0.random.kind, Pool::Kind::listed);
      EXPECT_FALSE(hub0.random_is_fallback);
      EXPECT_EQ(hub0.historical.kind, Pool::Kind::empty);
      EXPECT_FALSE(call.sampler()
                       .historical_adjacency[call.index(node(0))]
                       .bitmap()
                       .empty());
      EXPECT_EQ(plan_of(1).historical.kind, Pool::Kind::listed);
      const SourcePlan hub2 = plan_of(2);
      EXPECT_TRUE(hub2.random_is_fallback);
      EXPECT_EQ(hub2.random.kind, Pool::Kind::listed);
      const SourcePlan hub3 = plan_of(3);
      EXPECT_TRUE(hub3.random_is_fallback);
      EXPECT_EQ(hub3.random.kind, Pool::Kind::all_nodes);
      const SourcePlan hub4 = plan_of(4);
      EXPECT_EQ(hub4.random.kind, Pool::Kind::known_nodes);
      EXPECT_LT(2 * hub4.random.size, 3 * call.sampler().known_nodes / 2);
    }

    const Output out = call.run(batch, static_cast<timestamp_t>(r), kN, kPct);
    Tally tally;
    const std::vector<std::string> lines = check_rows(
        rules, batch, static_cast<timestamp_t>(r), kN, kPct, out, &tally);
    expect_same_lines(out.printed, lines);
    const auto starting = [&](const char *start) {
      return std::count_if(lines.begin(), lines.end(), [&](const auto &line) {
        return line.starts_with(start);
      });
    };
    EXPECT_EQ(starting("First-ever") > 0, r == 0);
    EXPECT_EQ(starting("src=") > 0, r > 0);

    // Where a source drew often enough from a small pool, every member
    // came up (a truncated list would not).
    const Adjacency links = rules.links(batch);
    std::size_t covered = 0;
    for (const auto &[key, counts] : tally.draws) {
      const auto &[source, from_history] = key;
      const Nodes &now = links.at(source);
      const PoolCounts sizes = rules.count(source, now);
      const std::size_t size = from_history ? sizes.historical : sizes.random;
      std::size_t draws = 0;
      for (const auto &entry : counts) {
        draws += entry.second;
      }
      if (size == 0 || size > 2000 || draws < 30 * size) {
        continue;
      }
      const Nodes pool = from_history ? rules.historical_pool(source, now)
                                      : rules.random_pool(source, now);
      EXPECT_EQ(counts.size(), pool.size())
          << "source " << source << " drew " << counts.size() << " of the "
          << pool.size() << " members of its "
          << (from_history ? "historical" : "random") << " pool";
      ++covered;
    }
    EXPECT_GE(covered, r == 0 ? 0U : 3U);

    rules.absorb(batch);
    EXPECT_EQ(call.history(), rules.history);
    EXPECT_EQ(call.known(), rules.known);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, BatchLargeTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "Directed"
                                                         : "Undirected");
                         });

// ---------------------------------------------------------------------------
// get_random_candidates

struct CandidateCase {
  std::string name;
  std::vector<node_id> universe;
  Adjacency history;
  Adjacency batch;
  node_id source;
  std::vector<node_id> expected; // sorted
  std::string expected_stdout;
};

std::vector<CandidateCase> candidate_cases() {
  std::vector<CandidateCase> cases{
      {"FirstBatchSourceInBatch",
       node_range(1, 6),
       {},
       {{1, {2, 3}}},
       1,
       {4, 5, 6},
       "First-ever batch \u2014 fallback used.\n"},
      {"FirstBatchSourceNotInBatch",
       node_range(1, 6),
       {},
       {{1, {2, 3}}},
       4,
       {1, 2, 3, 5, 6},
       "First-ever batch \u2014 fallback used.\n"},
      {"KnownMinusHistoryAndBatch",
       node_range(1, 8),
       {{1, {2}}, {3, {4}}},
       {{1, {3}}},
       1,
       {4},
       ""},
      {"SourceWithoutHistoryKey",
       node_range(1, 6),
       {{1, {2}}},
       {{4, {5}}},
       4,
       {1, 2},
       ""},
      // Once history and batch cover every known node, the fallback draws
      // from the whole universe again, history included.
      {"AllKnownCoveredFallsBack",
       {-5, 1, 2, 3, 4},
       {{-5, {1, 2}}},
       {{-5, {3}}},
       -5,
       {1, 2, 4},
       "src=-5 connected to all known nodes \u2014 fallback used.\n"},
  };

  // Large enough that the candidates are listed over many known nodes.
  CandidateCase large{"LargeKnownSet", node_range(0, 9999), {}, {}, 0, {}, ""};
  for (node_id v = 1; v <= 100; ++v) {
    large.history[0].insert(v);
  }
  for (node_id v = 101; v <= 200; ++v) {
    large.batch[0].insert(v);
  }
  for (node_id v = 1; v < 10000; ++v) {
    large.history[v].insert(0);
  }
  for (node_id v = 201; v < 10000; ++v) {
    large.expected.push_back(v);
  }
  cases.push_back(std::move(large));

  // A hub whose bitmap history lacks a few known nodes (and itself), with
  // more known nodes than a multiple of the word size and nodes beyond them.
  CandidateCase hub{
      "HubBitmapHistory", node_range(-50, 1049), {}, {}, 7, {}, ""};
  for (node_id v = 0; v < 1000; ++v) {
    if (v != 7 && v % 97 != 3) {
      hub.history[7].insert(v);
    } else {
      hub.history[v].insert(v == 7 ? 8 : 7);
    }
  }
  hub.history[-50].insert(-49);
  hub.batch[7] = {3, 100, 1000, 1001};
  for (node_id v = 0; v < 1000; ++v) {
    if (v % 97 == 3 && v != 3 && v != 100) {
      hub.expected.push_back(v);
    }
  }
  hub.expected.insert(hub.expected.begin(), {-50, -49});
  cases.push_back(std::move(hub));
  return cases;
}

class RandomCandidatesTest : public testing::TestWithParam<CandidateCase> {};

TEST_P(RandomCandidatesTest, ExactCandidatesAndNoSideEffects) {
  const CandidateCase &c = GetParam();
  Call call(true, {edges_of(c.history), edges_of(c.batch)}, c.universe);
  call.seed(edges_of(c.history));
  const BatchAdjacency batch = call.adjacency(edges_of(c.batch), true);
  const Adjacency history_before = call.history();
  const Nodes known_before = call.known();
  const std::size_t keys_before = call.sampler().historical_adjacency.size();

  std::vector<node_index> result;
  const std::string printed = capture_stdout([&] {
    result = call.sampler().get_random_candidates(call.index(c.source), batch);
  });

  // Sorted comparison against the exact set also rules out duplicates, the
  // source itself and the source's batch neighbours.
  std::vector<node_id> ids = call.ids(result);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, c.expected);
  EXPECT_EQ(printed, c.expected_stdout);

  EXPECT_EQ(call.sampler().historical_adjacency.size(), keys_before);
  EXPECT_EQ(call.history(), history_before);
  EXPECT_EQ(call.known(), known_before);
}

INSTANTIATE_TEST_SUITE_P(Cases, RandomCandidatesTest,
                         testing::ValuesIn(candidate_cases()),
                         case_name<CandidateCase>);

// ---------------------------------------------------------------------------
// compute_quotas

struct QuotaCase {
  std::string name;
  std::int32_t n;
  double pct;
  std::int32_t num_historical;
  std::int32_t num_random;
};

class ComputeQuotasTest : public testing::TestWithParam<QuotaCase> {};

TEST_P(ComputeQuotasTest, TruncatesTowardZero) {
  const QuotaCase &c = GetParam();
  const Quotas quotas = compute_quotas(c.n, c.pct);
  EXPECT_EQ(quotas.num_historical, c.num_historical);
  EXPECT_EQ(quotas.num_random, c.num_random);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComputeQuotasTest,
    testing::Values(
        QuotaCase{"Five_Half", 5, 0.5, 2, 3},
        // 100 * 0.29 is 28.999999999999996 in binary floating point.
        QuotaCase{"Hundred_Pct29", 100, 0.29, 28, 72},
        QuotaCase{"One_Half", 1, 0.5, 0, 1},
        QuotaCase{"Ten_Zero", 10, 0.0, 0, 10},
        QuotaCase{"Ten_One", 10, 1.0, 10, 0},
        QuotaCase{"Four_AboveOne", 4, 1.5, 6, -2},
        QuotaCase{"Four_Negative", 4, -0.5, -2, 6},
        QuotaCase{"NegativeN_Half", -3, 0.5, -1, -2},
        QuotaCase{"Int32Min_One", kMinNode, 1.0, kMinNode, 0},
        QuotaCase{"Int32Max_One", kMaxNode, 1.0, kMaxNode, 0}),
    case_name<QuotaCase>);

struct BadQuotaCase {
  std::string name;
  std::int32_t n;
  double pct;
};

class ComputeQuotasRejectsTest : public testing::TestWithParam<BadQuotaCase> {};

TEST_P(ComputeQuotasRejectsTest, ThrowsInvalidArgument) {
  const BadQuotaCase &c = GetParam();
  EXPECT_THROW(compute_quotas(c.n, c.pct), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComputeQuotasRejectsTest,
    testing::Values(
        BadQuotaCase{"NaN", 2, std::nan("")},
        BadQuotaCase{"PlusInf", 2, std::numeric_limits<double>::infinity()},
        BadQuotaCase{"MinusInf", 2, -std::numeric_limits<double>::infinity()},
        // NaN fails both range comparisons, and with n = -1 the integer it
        // converts to on common hardware leaves num_random in range.
        BadQuotaCase{"NaNWithNegativeN", -1, std::nan("")},
        BadQuotaCase{"ZeroTimesInf", 0,
                     std::numeric_limits<double>::infinity()},
        BadQuotaCase{"HistoricalTooLarge", 2, 1e300},
        BadQuotaCase{"HistoricalTooSmall", 2, -1e300},
        // The product (214) fits; n - 214 does not.
        BadQuotaCase{"RandomBelowRange", kMinNode, -0.0000001},
        BadQuotaCase{"RandomAboveRange", kMaxNode, -0.000000001}),
    case_name<BadQuotaCase>);

} // namespace

// ---------------------------------------------------------------------------
// sample_sources: windows of mixed batches, and runs over a partition of the
// sources

namespace sources_run {

using tarnwick::ConsoleSink;
using tarnwick::LineRecord;
using tarnwick::SourceLinks;

struct Graph {
  std::vector<node_id> sources;
  std::vector<node_id> targets;
  std::vector<timestamp_t> timestamps;
};

// A first batch larger than a step (worked source by source), a long tail
// of one-edge batches, medium batches, a second batch larger than a step
// between windows (the window before it is walked while it is taken, the
// one after it grouped after it) and more tail: every kind of window, with
// hubs (ids 0-3) in all of them.
Graph mixed_graph(std::uint32_t seed) {
  std::mt19937 rng(seed);
  constexpr node_id kIds = 400;
  std::uniform_int_distribution<node_id> any(-kIds / 2, kIds / 2 - 1);
  std::uniform_int_distribution<node_id> hub(-kIds / 2, -kIds / 2 + 3);
  Graph graph;
  timestamp_t timestamp = -5;
  const auto batch = [&](std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      const bool from_hub = rng() % 4 == 0;
      graph.sources.push_back(from_hub ? hub(rng) : any(rng));
      graph.targets.push_back(any(rng));
      graph.timestamps.push_back(timestamp);
    }
    timestamp += 1 + static_cast<timestamp_t>(rng() % 3);
  };
  batch(70000); // more links than a step holds
  for (int k = 0; k < 2000; ++k) {
    batch(1);
  }
  for (int k = 0; k < 20; ++k) {
    batch(300);
  }
  batch(66000);
  for (int k = 0; k < 2000; ++k) {
    batch(1 + rng() % 3);
  }
  return graph;
}

// Lines by batch, as the sink got them; and whether every line came after
// its own batch's announcement and before the next one.
struct Console {
  std::vector<timestamp_t> announced;
  std::map<timestamp_t, std::map<std::string, std::size_t>> lines;
  bool in_order = true;
};

ConsoleSink collecting_sink(Console &console) {
  return {.announce_batches = true,
          .batch =
              [&console](timestamp_t timestamp) {
                if (!console.announced.empty() &&
                    console.announced.back() >= timestamp) {
                  console.in_order = false;
                }
                console.announced.push_back(timestamp);
              },
          .lines =
              [&console](std::span<const LineRecord> records) {
                for (const LineRecord &record : records) {
                  if (console.announced.empty() ||
                      console.announced.back() != record.timestamp) {
                    console.in_order = false;
                  }
                  const std::string text(tarnwick::line_text(record).text());
                  console.lines[record.timestamp][text] += record.count;
                }
              }};
}

struct Rows {
  std::vector<node_id> sources;
  std::vector<node_id> targets;
  std::vector<Console> consoles; // one per run
};

// Samples the graph in `parts` runs, each over the sources whose index is
// `part` modulo `parts`, with the links a worker holding them would get:
// their own edges, and in undirected mode the edges that end at them. The
// known counts and the id table come from the whole graph.
Rows run_parts(bool is_directed, const Graph &graph, std::int32_t n, double pct,
               std::size_t parts) {
  const IndexedNodes nodes =
      index_nodes(graph.sources, graph.targets, graph.timestamps);
  const std::vector<node_index> &known = nodes.known;
  const std::size_t count = graph.sources.size();
  const auto slots = static_cast<std::size_t>(n);
  Rows rows{.sources = std::vector<node_id>(count * slots, kUnwritten),
            .targets = std::vector<node_id>(count * slots, kUnwritten),
            .consoles = std::vector<Console>(parts)};
  for (std::size_t part = 0; part < parts; ++part) {
    const auto mine = [&](node_index v) { return v % parts == part; };
    std::vector<node_index> sources;
    std::vector<node_index> targets;
    std::vector<timestamp_t> timestamps;
    std::vector<std::uint8_t> sampled;
    std::vector<node_index> part_known;
    std::vector<std::size_t> positions; // of the sampled links
    for (std::size_t i = 0, batch = 0; i < count; ++i) {
      if (i > 0 && graph.timestamps[i] != graph.timestamps[i - 1]) {
        ++batch;
      }
      const bool own = mine(nodes.sources[i]);
      if (!own && (is_directed || !mine(nodes.targets[i]))) {
        continue;
      }
      if (timestamps.empty() || timestamps.back() != graph.timestamps[i]) {
        part_known.push_back(known[batch]);
      }
      sources.push_back(nodes.sources[i]);
      targets.push_back(nodes.targets[i]);
      timestamps.push_back(graph.timestamps[i]);
      sampled.push_back(own ? 1 : 0);
      if (own) {
        positions.push_back(i);
      }
    }
    std::vector<node_id> out_sources(positions.size() * slots);
    std::vector<node_id> out_targets(positions.size() * slots);
    NegativeEdgeSampler sampler(is_directed, nodes.ids);
    const ConsoleSink sink = collecting_sink(rows.consoles[part]);
    sampler.sample_sources(
        {.sources = sources,
         .targets = targets,
         .timestamps = timestamps,
         .known = part_known,
         .sampled =
             parts == 1 ? std::span<const std::uint8_t>{} : std::span(sampled)},
        n, pct, {.sources = out_sources.data(), .targets = out_targets.data()},
        sink);
    for (std::size_t k = 0; k < positions.size(); ++k) {
      std::copy_n(out_sources.begin() + static_cast<std::ptrdiff_t>(k * slots),
                  slots,
                  rows.sources.begin() +
                      static_cast<std::ptrdiff_t>(positions[k] * slots));
      std::copy_n(out_targets.begin() + static_cast<std::ptrdiff_t>(k * slots),
                  slots,
                  rows.targets.begin() +
                      static_cast<std::ptrdiff_t>(positions[k] * slots));
    }
  }
  return rows;
}

struct Case {
  std::string name;
  bool is_directed;
  std::int32_t n;
  double pct;
  std::size_t parts;
};

class SampleSourcesTest : public testing::TestWithParam<Case> {};

// Every row of every edge from its exact pool, and every batch's lines as
// the rules call for, announced in order: for the whole graph in one run
// and for the sources split over several runs, which must agree with it.
TEST_P(SampleSourcesTest, RowsAndLinesMatchTheRules) {
  const Case &c = GetParam();
  const Graph graph = mixed_graph(static_cast<std::uint32_t>(c.n * 7 + 3));
  const Rows rows = run_parts(c.is_directed, graph, c.n, c.pct, c.parts);
  using Lines = std::map<std::string, std::size_t>;
  std::map<timestamp_t, Lines> printed;
  std::set<timestamp_t> announced;
  for (const Console &console : rows.consoles) {
    EXPECT_TRUE(console.in_order) << "a line came outside its batch";
    for (const auto &[timestamp, lines] : console.lines) {
      for (const auto &[text, times] : lines) {
        printed[timestamp][text] += times;
      }
    }
    announced.insert(console.announced.begin(), console.announced.end());
  }

  const IndexedNodes nodes = index_nodes(graph.sources, graph.targets);
  Rules rules(c.is_directed, nodes.ids);
  const auto slots = static_cast<std::size_t>(c.n);
  std::size_t batches = 0;
  for (std::size_t first = 0; first < graph.sources.size(); ++batches) {
    std::size_t last = first;
    Edges batch;
    while (last < graph.sources.size() &&
           graph.timestamps[last] == graph.timestamps[first]) {
      batch.emplace_back(graph.sources[last], graph.targets[last]);
      ++last;
    }
    const auto at = [&](std::size_t edge) {
      return static_cast<std::ptrdiff_t>(edge * slots);
    };
    const Output out{.sources = {rows.sources.begin() + at(first),
                                 rows.sources.begin() + at(last)},
                     .targets = {rows.targets.begin() + at(first),
                                 rows.targets.begin() + at(last)},
                     .printed = {}};
    const timestamp_t timestamp = graph.timestamps[first];
    const std::vector<std::string> expected =
        check_rows(rules, batch, timestamp, c.n, c.pct, out);
    Lines wanted;
    for (const std::string &line : expected) {
      ++wanted[line];
    }
    EXPECT_EQ(printed[timestamp], wanted) << "lines of batch " << timestamp;
    rules.absorb(batch);
    first = last;
  }
  if (c.parts == 1) {
    EXPECT_EQ(announced.size(), batches) << "a batch was not announced";
  }
}

// A hub whose history holds most known nodes lists the rest only when the
// batch draws enough to pay for it: two draws by rejection cost a few
// tries, a listing a pass over every known node.
TEST(PlanListingTest, WeighsTheDrawsMade) {
  constexpr node_id kChain = 1000;
  constexpr node_id kHistory = 600;
  Edges chain;
  Edges hub;
  for (node_id v = 1; v <= kChain; ++v) {
    chain.emplace_back(v, v + 1);
  }
  for (node_id v = 1; v <= kHistory; ++v) {
    hub.emplace_back(0, v);
  }
  Call call(true, {chain, hub});
  call.seed(chain);
  call.seed(hub);
  const node_index known = call.sampler().known_nodes;
  const node_index source = call.index(0);
  SourcePlan plan;
  call.sampler().plan_source(source, {}, known, 2, 0, plan);
  EXPECT_EQ(plan.random.kind, Pool::Kind::known_nodes);
  EXPECT_EQ(plan.random.size, known - 1 - kHistory);
  call.sampler().plan_source(source, {}, known, 1000000, 0, plan);
  EXPECT_EQ(plan.random.kind, Pool::Kind::listed);
  EXPECT_EQ(plan.random.listed.size(), known - 1 - kHistory);
  // The historical quota's draws fall to the random pool of a source
  // without history of its own, and count there.
  call.sampler().plan_source(call.index(kChain + 1), {}, known, 0, 2, plan);
  EXPECT_EQ(plan.historical.kind, Pool::Kind::empty);
  EXPECT_EQ(plan.random.kind, Pool::Kind::known_nodes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SampleSourcesTest,
    testing::Values(Case{"directed_whole", true, 4, 0.5, 1},
                    Case{"undirected_whole", false, 4, 0.5, 1},
                    Case{"directed_parts", true, 4, 0.5, 3},
                    Case{"undirected_parts", false, 4, 0.5, 3},
                    Case{"historical_only_parts", false, 3, 1.0, 2},
                    Case{"random_only_whole", true, 3, 0.0, 1}),
    case_name<Case>);

} // namespace sources_run
