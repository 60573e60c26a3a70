/*
 * Judges what a sampler run wrote and printed by recomputing the answer from the serial rules.
 * Captured console text and filled buffers reach check_rows as an Output; it tests each row
 * against the rules' pools and returns the lines that should have been printed, which
 * expect_same_lines can compare with the real ones. Draws tallied on the way have the map shape
 * chi_square takes, and chi_square_limit gives the bound for its result. The functions keep no
 * state between calls, so the caller must absorb a batch into the rules only after checking it.
 */
#include "support.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace sampler_test {

std::string capture_stdout(const std::function<void()> &body) {
  testing::internal::CaptureStdout();
  try {
    body();
  } catch (...) {
    // Ends the capture before rethrowing, since GoogleTest allows only one stdout capturer at a
    // time and the next capture would abort.
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

// Both ends are included; the result is empty when last is below first.
std::vector<node_id> node_range(node_id first, node_id last) {
  std::vector<node_id> result;
  for (node_id v = first; v <= last; ++v) {
    result.push_back(v);
  }
  return result;
}

// A key with no neighbours yields no edge here, though nodes_of still counts it.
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

namespace {

std::vector<std::string> sorted_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos;
       end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  // Keeps an unterminated tail as its own line, so "a\nb" gives "a\n" and "b", and a missing final
  // newline shows up as a difference.
  if (start < text.size()) {
    lines.push_back(text.substr(start));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

} // namespace

void expect_same_lines(const std::string &printed,
                       std::vector<std::string> expected) {
  const std::vector<std::string> lines = sorted_lines(printed);
  // Sorting both sides ignores order but still counts repeats: a line printed once too often
  // fails.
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

std::pair<std::int64_t, std::int64_t> model_quotas(std::int32_t n, double pct) {
  // Truncates toward zero: n = 7 with pct = 0.5 gives 3 historical and 4 random.
  const auto historical =
      static_cast<std::int64_t>(std::trunc(static_cast<double>(n) * pct));
  return {historical, std::int64_t{n} - historical};
}

std::vector<std::string> check_rows(const Rules &rules, const Edges &batch,
                                    timestamp_t timestamp, std::int32_t n,
                                    double pct, const Output &out,
                                    Tally *tally) {
  std::vector<std::string> lines;
  const auto slots = static_cast<std::size_t>(std::max(n, 0));
  EXPECT_EQ(out.sources.size(), batch.size() * slots);
  EXPECT_EQ(out.targets.size(), batch.size() * slots);
  // The expectations above don't stop the function, so this return keeps the loops below from
  // indexing buffers of the wrong size.
  if (out.targets.size() != batch.size() * slots || slots == 0) {
    return lines;
  }
  const auto [num_historical, num_random] = model_quotas(n, pct);
  // A pct above 1 makes the quota exceed n; the clamp keeps the slot boundary within the row.
  const auto historical_slots =
      static_cast<std::size_t>(std::clamp<std::int64_t>(num_historical, 0, n));
  // Built from the whole batch, so a source's neighbours from later edges are excluded for its
  // earlier edges too.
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
    // Historical slots without history of their own draw from the random pool, so each nonzero
    // quota can call for its own fallback line and warning. Lines are due per edge, so a repeated
    // source repeats them.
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
    // After five failures no more slots are checked or tallied, but the outer loop goes on so that
    // the expected lines stay complete.
    for (std::size_t k = 0; k < slots && failures < 5; ++k) {
      const node_id source = out.sources[i * slots + k];
      const node_id target = out.targets[i * slots + k];
      const bool from_history = k < historical_slots && historical_own;
      bool ok = false;
      if (from_history) {
        ok = rules.in_historical(s, now, target);
      } else if (pools.random == 0) {
        // With no candidate even in the fallback pool, the slot must hold 0.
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

// df must be positive, as it is a divisor. For df = 10 the term is about 1.872 and the limit about
// 65.6.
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
  // Walks the pool rather than the counts, so a node never drawn still adds its full expected
  // count. With 10 draws over two nodes split 7 and 3, expected is 5 and the statistic is 1.6.
  for (const node_id v : pool) {
    const auto found = counts.find(v);
    const double observed =
        found == counts.end() ? 0.0 : static_cast<double>(found->second);
    statistic += (observed - expected) * (observed - expected) / expected;
  }
  return statistic;
}

} // namespace sampler_test
