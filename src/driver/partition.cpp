/*
 * Runs the sampler on links that arrive sorted by timestamp and numbered against an id table. A
 * call checks its arguments, borrows the input arrays as spans, and validates links, keys and
 * histories before it allocates any output, since the sampler uses the indices unchecked. It then
 * releases the GIL, sets the seed, preloads the histories and lets the sampler write straight into
 * the NumPy arrays. Counts reported along the way are summed by kind and returned beside them.
 */
#include "driver/partition.hpp"

#include <array>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "sampler/sampler_class.hpp"

namespace py = pybind11;

namespace tarnwick {

namespace {

// The span borrows the array's memory, so the array must outlive it. `name` serves only the error
// message.
template <typename T, int Flags>
std::span<const T> elements(const py::array_t<T, Flags> &array,
                            const char *name) {
  if (array.ndim() != 1) {
    throw std::invalid_argument(std::string(name) + " must be 1-dimensional");
  }
  return {array.data(), static_cast<std::size_t>(array.size())};
}

// The sampler trusts its links: every index names a node, timestamps never
// decrease, and a node is known in a batch only if it was first seen in an
// earlier one. A partition built from another graph's table must fail here,
// not read out of bounds.
void check_links(const SourceLinks &links, std::size_t node_count) {
  const std::size_t count = links.sources.size();
  if (links.targets.size() != count || links.timestamps.size() != count ||
      links.sampled.size() != count) {
    throw std::invalid_argument("the link arrays must have the same size");
  }
  // A batch is a run of equal timestamps: 10, 10, 12 makes batches 0, 0, 1.
  std::size_t batch = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      if (links.timestamps[i] < links.timestamps[i - 1]) {
        throw std::invalid_argument("timestamps must not decrease");
      }
      batch += links.timestamps[i] != links.timestamps[i - 1] ? 1 : 0;
    }
    // Must come before the bound is computed, which relies on batch being a valid index of
    // nodes_before.
    if (batch >= links.nodes_before.size()) {
      throw std::invalid_argument("known needs one count per batch");
    }
    // The nodes of this batch are known from the next batch on.
    const std::size_t bound = batch + 1 < links.nodes_before.size()
                                  ? links.nodes_before[batch + 1]
                                  : node_count;
    // With known counts 0, 3, 5 and 7 nodes in the table, links of batch 0 may name nodes 0 to 2,
    // those of batch 1 nodes 0 to 4, and those of batch 2 nodes 0 to 6.
    if (links.sources[i] >= bound || links.targets[i] >= bound) {
      throw std::invalid_argument(
          "a link names a node that is not in the id table or not yet seen");
    }
  }
  const std::size_t batches = count == 0 ? 0 : batch + 1;
  // The loop above caught too few counts; this catches too many. Without links, known must be
  // empty.
  if (links.nodes_before.size() != batches) {
    throw std::invalid_argument("known needs one count per batch");
  }
  // The counts served above only as bounds to compare with, never as indices, so checking them
  // last is enough.
  for (std::size_t b = 0; b < batches; ++b) {
    if (links.nodes_before[b] > node_count ||
        (b > 0 && links.nodes_before[b] < links.nodes_before[b - 1])) {
      throw std::invalid_argument(
          "known counts must not decrease nor exceed the node count");
    }
  }
}

// The seeded run's key of each link, as given.
std::span<const std::uint64_t> draw_keys(const std::optional<KeyArray> &keys,
                                         std::size_t count) {
  if (!keys) {
    throw std::invalid_argument("a seeded partition needs keys");
  }
  const std::span<const std::int64_t> given = elements(*keys, "keys");
  if (given.size() != count) {
    throw std::invalid_argument("keys must hold one value per link");
  }
  // Input positions are never negative, so the bits are the same.
  return {reinterpret_cast<const std::uint64_t *>(given.data()), given.size()};
}

// Parallel arrays: items[i] belongs to the history of owners[i].
struct Histories {
  std::span<const node_index> owners;
  std::span<const node_index> items;
};

// The histories to preload: every owner in the table, every item a node
// known before the run's first batch.
Histories checked_histories(const std::optional<IndexArray> &owners,
                            const std::optional<IndexArray> &items,
                            const SourceLinks &links, std::size_t node_count) {
  // Leaving out both gives empty spans, and the preload loop then does nothing.
  if (!owners && !items) {
    return {};
  }
  if (!owners || !items) {
    throw std::invalid_argument("history_owners and history_items go together");
  }
  const Histories histories{.owners = elements(*owners, "history_owners"),
                            .items = elements(*items, "history_items")};
  if (histories.owners.size() != histories.items.size()) {
    throw std::invalid_argument(
        "history_owners and history_items must have the same size");
  }
  // nodes_before[0] counts the nodes known before the first batch. Without links there is no such
  // count, so an item may be any node of the table.
  const std::size_t bound =
      links.nodes_before.empty() ? node_count : links.nodes_before[0];
  for (std::size_t i = 0; i < histories.owners.size(); ++i) {
    if (histories.owners[i] >= node_count || histories.items[i] >= bound) {
      throw std::invalid_argument(
          "a history names a node that is not in the id table or not yet "
          "seen");
    }
  }
  return histories;
}

} // namespace

void check_arguments(std::int32_t num_negatives_per_positive,
                     double historical_negative_percentage) {
  // Runs before the test of the sign, so a refusal by compute_quotas takes precedence over the
  // length error.
  compute_quotas(num_negatives_per_positive, historical_negative_percentage);
  if (num_negatives_per_positive < 0) {
    throw std::length_error("cannot create std::vector larger than max_size()");
  }
}

py::tuple sample_partition(const IndexArray &sources, const IndexArray &targets,
                           const TimeArray &timestamps,
                           const FlagArray &sampled, const IndexArray &known,
                           const IdArray &node_ids, bool is_directed,
                           std::int32_t num_negatives_per_positive,
                           double historical_negative_percentage,
                           std::optional<std::uint64_t> seed,
                           const std::optional<KeyArray> &keys,
                           const std::optional<IndexArray> &history_owners,
                           const std::optional<IndexArray> &history_items,
                           bool with_sources) {
  // Comes first because n is cast to an unsigned size further down, where a negative value would
  // wrap to a huge one.
  check_arguments(num_negatives_per_positive, historical_negative_percentage);
  const SourceLinks links{.sources = elements(sources, "sources"),
                          .targets = elements(targets, "targets"),
                          .timestamps = elements(timestamps, "timestamps"),
                          .nodes_before = elements(known, "known"),
                          .sampled = elements(sampled, "sampled")};
  const std::span<const node_id> ids = elements(node_ids, "node_ids");
  // Refusing the largest value too keeps both the node count and every index below the maximum of
  // node_index.
  if (ids.size() >= std::numeric_limits<node_index>::max()) {
    throw std::length_error("too many distinct nodes");
  }
  check_links(links, ids.size());
  const std::span<const std::uint64_t> link_keys =
      seed ? draw_keys(keys, links.sources.size())
           : std::span<const std::uint64_t>{};
  const Histories histories =
      checked_histories(history_owners, history_items, links, ids.size());

  // Only flagged links get rows: flags 1, 0, 1 with n = 4 make 2 rows and 8 slots in each output
  // array.
  std::size_t rows = 0;
  for (const std::uint8_t flag : links.sampled) {
    rows += flag != 0 ? 1 : 0;
  }
  const auto n = static_cast<std::size_t>(num_negatives_per_positive);
  IdArray neg_sources(static_cast<py::ssize_t>(with_sources ? rows * n : 0));
  IdArray neg_targets(static_cast<py::ssize_t>(rows * n));
  std::array<std::int64_t, 4> counts{};
  // These callbacks run while the GIL is released, so they must not touch Python objects; they
  // only add to plain integers. at() throws if a kind has no slot among the four.
  const ConsoleSink sink{
      .announce_batches = false,
      .batch = [](timestamp_t) {},
      .lines =
          [&](std::span<const LineRecord> records) {
            for (const LineRecord &record : records) {
              counts.at(static_cast<std::size_t>(record.kind)) += record.count;
            }
          }};
  {
    // A worker's other threads (its event loop among them) go on meanwhile.
    const py::gil_scoped_release release;
    // The worker's table, read in place: the run keeps state only for the
    // nodes of its links and histories.
    NegativeEdgeSampler sampler(is_directed, SharedIds{.ids = ids});
    if (seed) {
      sampler.use_seed(*seed);
    }
    // Runs of one owner go in at once, keeping their order.
    const auto owners = histories.owners;
    // Owners 4, 4, 7, 4 make three runs, at [0,2), [2,3) and [3,4), so an owner whose entries are
    // not adjacent is preloaded once per run.
    for (std::size_t first = 0; first < owners.size();) {
      std::size_t end = first + 1;
      while (end < owners.size() && owners[end] == owners[first]) {
        ++end;
      }
      sampler.preload_history(owners[first],
                              histories.items.subspan(first, end - first));
      first = end;
    }
    // links is const, so the keys go into a copy of its spans; the link data itself is not copied.
    // Without a seed the keys are an empty span.
    SourceLinks keyed = links;
    keyed.keys = link_keys;
    // Without with_sources, the null pointer goes with the empty neg_sources allocated above.
    sampler.sample_sources(
        keyed, num_negatives_per_positive, historical_negative_percentage,
        {.sources = with_sources ? neg_sources.mutable_data() : nullptr,
         .targets = neg_targets.mutable_data()},
        sink);
  }
  // The inner scope has ended and the GIL is held again, as creating Python objects requires.
  py::array_t<std::int64_t> kinds(static_cast<py::ssize_t>(counts.size()));
  std::copy(counts.begin(), counts.end(), kinds.mutable_data());
  return py::make_tuple(neg_sources, neg_targets, kinds);
}

} // namespace tarnwick
