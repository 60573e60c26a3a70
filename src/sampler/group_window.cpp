#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "sampler/key_slots.hpp"
#include "sampler/sampler_class.hpp"

namespace tarnwick {

namespace {

constexpr std::uint32_t kTargetSide = WindowLinks::kTargetSide;
constexpr std::uint32_t kNoRow = WindowLinks::kNoRow;
constexpr std::uint32_t kLight = GroupParts::kLight;
// A node is heavy with at least 1/64 of the window's links: at most 64.
constexpr std::uint64_t kHeavyShare = 64;
// The most parts a window's nodes are dealt to.
constexpr std::size_t kMostParts = 64;
// Below this many draws a link, a window walked on one thread draws its
// rows in place.
constexpr std::size_t kInPlaceDraws = 4;

bool is_sampled(const SourceLinks &links, std::size_t i) {
  return links.sampled.empty() || links.sampled[i] != 0;
}

bool starts_batch(const SourceLinks &links, std::size_t i) {
  return i == 0 || links.timestamps[i] != links.timestamps[i - 1];
}

// The part of the walk's threads that a node belongs to, out of `parts`: the
// same from window to window, so that the thread that walks a part's nodes
// finds their histories in its own cache, where it left them. The 32 nodes
// of a cache line of a table by node go to the same part, so that the
// grouping's parts write no line in common; the groups of 32 are spread
// over the parts by a multiplicative hash.
std::size_t home_part(node_index node, std::size_t parts) {
  constexpr std::uint32_t kGolden = 0x9E3779B1U;
  constexpr unsigned kNodesALine = 5;
  const std::uint32_t group = (node >> kNodesALine) * kGolden;
  return static_cast<std::size_t>((std::uint64_t{group} * parts) >> 32U);
}

// Puts the heaviest nodes first, in order of their link counts, and the
// others after them by their home part out of `parts`, each part's in their
// order; `grouped.parts` gets where each part's slots start, then the end.
// A window ends no sooner than its longest walk, so the walks of its hubs
// start first and the rest fill in around them. `counts` (the links) and
// `rows` (the sampled ones) are per slot; `slots` maps a node's slot in
// `node_slots` to its slot here.
void order_keys(WindowLinks &grouped, std::vector<std::uint32_t> &counts,
                std::vector<std::uint32_t> &rows,
                std::vector<std::uint32_t> &slots, const NodeSlots &node_slots,
                std::size_t parts, HeavyFirst &scratch) {
  std::vector<node_index> &keys = grouped.keys;
  std::uint64_t total = 0;
  for (const std::uint32_t count : counts) {
    total += count;
  }
  const auto heavy = [&](std::size_t slot) {
    return counts[slot] * kHeavyShare >= total;
  };
  scratch.order.clear();
  for (std::size_t slot = 0; slot < keys.size(); ++slot) {
    if (heavy(slot)) {
      scratch.order.push_back(static_cast<std::uint32_t>(slot));
    }
  }
  grouped.heavy = scratch.order.size();
  std::vector<std::uint32_t> &starts = grouped.parts;
  starts.assign(parts + 1, 0);
  std::stable_sort(
      scratch.order.begin(), scratch.order.end(),
      [&](std::uint32_t a, std::uint32_t b) { return counts[a] > counts[b]; });
  // The light nodes by part, with a counting sort.
  for (std::size_t slot = 0; slot < keys.size(); ++slot) {
    if (!heavy(slot)) {
      ++starts[home_part(keys[slot], parts) + 1];
    }
  }
  starts[0] = static_cast<std::uint32_t>(grouped.heavy);
  for (std::size_t p = 0; p < parts; ++p) {
    starts[p + 1] += starts[p];
  }
  scratch.order.resize(keys.size());
  std::vector<std::uint32_t> &next = scratch.next;
  next.assign(starts.begin(), starts.end() - 1);
  for (std::size_t slot = 0; slot < keys.size(); ++slot) {
    if (!heavy(slot)) {
      scratch.order[next[home_part(keys[slot], parts)]++] =
          static_cast<std::uint32_t>(slot);
    }
  }
  scratch.keys.clear();
  scratch.counts.clear();
  scratch.rows.clear();
  for (const std::uint32_t slot : scratch.order) {
    scratch.keys.push_back(keys[slot]);
    scratch.counts.push_back(counts[slot]);
    scratch.rows.push_back(rows[slot]);
  }
  for (std::size_t slot = 0; slot < scratch.keys.size(); ++slot) {
    slots[node_slots(scratch.keys[slot])] = static_cast<std::uint32_t>(slot);
  }
  keys.swap(scratch.keys);
  counts.swap(scratch.counts);
  rows.swap(scratch.rows);
}

// Of a window's links dealt to `parts` parts, the chunk's: its links by
// part (in `mine`), its sampled links, the batches that start in it and the
// largest node index it names.
void count_chunk(const SourceLinks &links, bool is_directed, std::size_t parts,
                 GroupParts::Chunk &chunk,
                 std::array<std::size_t, kMostParts> &mine) {
  std::size_t sampled = 0;
  std::size_t batches = 0;
  node_index largest = 0;
  for (std::size_t i = chunk.first; i < chunk.end; ++i) {
    largest = std::max({largest, links.sources[i], links.targets[i]});
    ++mine[home_part(links.sources[i], parts)];
    if (!is_directed) {
      ++mine[home_part(links.targets[i], parts)];
    }
    sampled += is_sampled(links, i) ? 1 : 0;
    batches += starts_batch(links, i) ? 1 : 0;
  }
  chunk.sampled = sampled;
  chunk.batches = batches;
  chunk.nodes_after = chunk.end > chunk.first ? largest + 1 : 0;
}

// Sorts the first `items` items of `sorted` (nodes[0] and items[0]) by
// node, stably; returns which of the two copies holds them sorted.
std::size_t sort_items(SortedLinks &sorted, std::size_t items,
                       node_index largest) {
  // Least significant digit first, each pass stable, in as few passes as
  // digits of at most 16 bits allow, and no more buckets than about twice
  // the items (a small window with large ids sorts in more, smaller
  // passes).
  constexpr unsigned kLeastDigit = 8;
  constexpr unsigned kMostDigit = 16;
  const auto bits = static_cast<unsigned>(std::bit_width(largest));
  const unsigned widest = std::clamp(
      static_cast<unsigned>(std::bit_width(items)), kLeastDigit, kMostDigit);
  const unsigned passes = std::max(1U, (bits + widest - 1) / widest);
  const unsigned digit = (bits + passes - 1) / passes;
  const std::uint32_t digits = std::uint32_t{1} << digit;
  std::size_t from = 0;
  for (unsigned shift = 0; shift < bits; shift += digit) {
    const std::vector<node_index> &nodes = sorted.nodes[from];
    const std::vector<std::uint32_t> &links_in = sorted.items[from];
    std::vector<node_index> &nodes_out = sorted.nodes[1 - from];
    std::vector<std::uint32_t> &links_out = sorted.items[1 - from];
    sorted.counts.assign(digits + 1, 0);
    for (const node_index node : nodes) {
      ++sorted.counts[((node >> shift) & (digits - 1)) + 1];
    }
    for (std::uint32_t d = 0; d < digits; ++d) {
      sorted.counts[d + 1] += sorted.counts[d];
    }
    for (std::size_t k = 0; k < items; ++k) {
      const std::uint32_t at =
          sorted.counts[(nodes[k] >> shift) & (digits - 1)]++;
      nodes_out[at] = nodes[k];
      links_out[at] = links_in[k];
    }
    from = 1 - from;
  }
  return from;
}

// Runs `body(i)` for i in [0, count), each its own task.
template <typename Body>
void for_each_task(std::size_t count, const Body &body) {
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, count, 1),
      [&](const tbb::blocked_range<std::size_t> &range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
          body(i);
        }
      },
      tbb::simple_partitioner{});
}

} // namespace

void NegativeEdgeSampler::group_by_sorting(const WindowRun &run,
                                           WindowLinks &grouped) {
  // One thread walks the window, so the order of its nodes matters to no
  // one: they are sorted, the walk then takes them in node order (their
  // histories' records one after another), and at a few draws a link the
  // rows are drawn in place.
  const SourceLinks &links = run.links;
  const std::size_t count = links.sources.size();
  SortedLinks &sorted = sorted_links_;
  const std::size_t items = is_directed ? count : 2 * count;
  for (std::size_t k = 0; k < 2; ++k) {
    sorted.nodes[k].resize(items);
    sorted.items[k].resize(items);
  }
  sorted.link_batch.resize(count);
  sorted.link_row.resize(count);
  grouped.in_place = run.slots.n < kInPlaceDraws;
  grouped.timestamps.clear();
  std::uint32_t rows = 0; // sampled links so far
  node_index largest = 0;
  std::size_t item = 0;
  for (std::size_t i = 0; i < count; ++i) {
    largest = std::max({largest, links.sources[i], links.targets[i]});
    if (i == 0 || links.timestamps[i] != links.timestamps[i - 1]) {
      grouped.timestamps.push_back(links.timestamps[i]);
    }
    sorted.link_batch[i] =
        static_cast<std::uint32_t>(grouped.timestamps.size() - 1);
    sorted.link_row[i] = is_sampled(links, i) ? rows++ : kNoRow;
    const auto link = static_cast<std::uint32_t>(i);
    sorted.nodes[0][item] = links.sources[i];
    sorted.items[0][item++] = link;
    if (!is_directed) {
      sorted.nodes[0][item] = links.targets[i];
      sorted.items[0][item++] = link | kTargetSide;
    }
  }
  grouped.nodes_after = count > 0 ? largest + 1 : 0;
  const std::size_t from = sort_items(sorted, items, largest);
  const std::vector<node_index> &nodes = sorted.nodes[from];
  const std::vector<std::uint32_t> &order = sorted.items[from];

  grouped.keys.clear();
  grouped.offsets.clear();
  grouped.entries.resize(items);
  grouped.rows.resize(grouped.in_place ? 0 : rows);
  const bool keyed = !links.keys.empty();
  grouped.entry_keys.resize(keyed ? items : 0);
  grouped.heavy = 0;
  std::uint32_t staged = 0; // the rows staged so far, in node order
  for (std::size_t at = 0; at < items; ++at) {
    const node_index node = nodes[at];
    if (at == 0 || node != nodes[at - 1]) {
      grouped.keys.push_back(node);
      grouped.offsets.push_back(static_cast<std::uint32_t>(at));
    }
    const std::uint32_t link = order[at] & ~kTargetSide;
    const std::uint32_t batch = sorted.link_batch[link];
    const node_index known = links.nodes_before[batch];
    if ((order[at] & kTargetSide) != 0) {
      grouped.entries[at] = {.neighbour = links.sources[link],
                             .batch = batch,
                             .row = kNoRow,
                             .known = known};
      continue;
    }
    std::uint32_t row = sorted.link_row[link];
    if (row != kNoRow && !grouped.in_place) {
      grouped.rows[row] = {.stage = staged, .source = node};
      row = staged++;
    }
    grouped.entries[at] = {.neighbour = links.targets[link],
                           .batch = batch,
                           .row = row,
                           .known = known};
    if (keyed) {
      grouped.entry_keys[at] = links.keys[link];
    }
  }
  grouped.offsets.push_back(static_cast<std::uint32_t>(items));
  grouped.parts.assign({0, static_cast<std::uint32_t>(grouped.keys.size())});
}

void NegativeEdgeSampler::group_serially(const WindowRun &run,
                                         WindowLinks &grouped,
                                         std::size_t parts) {
  const SourceLinks &links = run.links;
  const std::size_t count = links.sources.size();

  // The links grouped by node with a counting sort, in time order within a
  // node: a source's own links, and in undirected mode a target's too.
  grouped.keys.clear();
  grouped.offsets.clear();
  // Per key, its sampled links: then where its rows start in the staging.
  std::vector<std::uint32_t> &row_ends = window_rows_;
  row_ends.clear();
  const auto count_node = [&](node_index node) {
    const std::uint32_t slot = count_key(node, node_slots_(node), window_slots_,
                                         grouped.keys, grouped.offsets);
    if (slot == row_ends.size()) {
      row_ends.push_back(0);
    }
    return slot;
  };
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t slot = count_node(links.sources[i]);
    row_ends[slot] += is_sampled(links, i) ? 1 : 0;
    if (!is_directed) {
      count_node(links.targets[i]);
    }
  }
  order_keys(grouped, grouped.offsets, row_ends, window_slots_, node_slots_,
             parts, heavy_first_);
  counts_to_offsets(grouped.offsets);
  counts_to_offsets(row_ends);
  grouped.rows.resize(row_ends.back());
  grouped.entries.resize(grouped.offsets.back());
  // A seeded walk reads its entries' keys in entry order too, not by link.
  const bool keyed = !links.keys.empty();
  grouped.entry_keys.resize(keyed ? grouped.entries.size() : 0);
  window_ends_.assign(grouped.offsets.begin(), grouped.offsets.end() - 1);
  grouped.timestamps.clear();
  std::uint32_t batch = 0;
  node_index known = 0;
  std::uint32_t rows = 0; // sampled links so far
  node_index largest = 0;
  for (std::size_t i = 0; i < count; ++i) {
    largest = std::max({largest, links.sources[i], links.targets[i]});
    if (i == 0 || links.timestamps[i] != links.timestamps[i - 1]) {
      batch = static_cast<std::uint32_t>(grouped.timestamps.size());
      known = links.nodes_before[batch];
      grouped.timestamps.push_back(links.timestamps[i]);
    }
    const std::uint32_t slot = window_slots_[node_slots_(links.sources[i])];
    const std::uint32_t at = window_ends_[slot]++;
    std::uint32_t row = kNoRow;
    if (is_sampled(links, i)) {
      row = row_ends[slot]++;
      grouped.rows[rows++] = {.stage = row, .source = links.sources[i]};
    }
    grouped.entries[at] = {.neighbour = links.targets[i],
                           .batch = batch,
                           .row = row,
                           .known = known};
    if (keyed) {
      grouped.entry_keys[at] = links.keys[i];
    }
    if (!is_directed) {
      grouped.entries
          [window_ends_[window_slots_[node_slots_(links.targets[i])]]++] = {
          .neighbour = links.sources[i],
          .batch = batch,
          .row = kNoRow,
          .known = known};
    }
  }
  grouped.nodes_after = count > 0 ? largest + 1 : 0;
}

std::size_t NegativeEdgeSampler::window_parts(const WindowRun &run) const {
  const std::size_t count = run.links.sources.size();
  const auto threads = static_cast<std::size_t>(
      std::max(1, tbb::this_task_arena::max_concurrency()));
  // A window walked on one thread has one part.
  const bool parallel =
      count * std::max<std::size_t>(run.slots.n, 1) >= limits_.parallel_draws;
  if (!parallel) {
    return 1;
  }
  // Where the next window is grouped beside the walk, the thread that
  // groups it (thread 0, the calling one) joins the walk late, and so
  // does thread 1, which first copies the window before's rows out of
  // their staging: a part of their own would be walked last, by the
  // others, out of their caches. Their nodes go to the other threads'
  // parts instead (with 3 threads, only thread 0's), and they take pieces
  // of those.
  const bool grouped_beside = run.slots.n >= limits_.group_draws && threads > 2;
  const std::size_t apart =
      !grouped_beside ? 0 : std::min<std::size_t>(threads - 2, 2);
  return std::min(threads - apart, kMostParts);
}

void NegativeEdgeSampler::group_window(const WindowRun &run,
                                       WindowLinks &grouped, bool beside_walk) {
  const std::size_t parts = window_parts(run);
  if (parts == 1) {
    group_by_sorting(run, grouped);
    return;
  }
  // The groupings by a table by node; a sort needs none.
  grouped.in_place = false;
  if (window_slots_.size() < node_slots_.size()) {
    window_slots_.resize(node_slots_.size(), ~std::uint32_t{0});
  }
  // Beside a walk of many draws a link, the walk takes the other threads;
  // with no walk beside it (the first window, or one after a batch run
  // alone), they are idle.
  if (run.links.sources.size() < limits_.parallel_links ||
      (beside_walk && run.slots.n >= limits_.group_draws)) {
    group_serially(run, grouped, parts);
    return;
  }
  // Isolated: a thread waiting for a part must not start a walk meanwhile,
  // which would hold up the grouping until that walk ends.
  tbb::this_task_arena::isolate([&] { group_in_parts(run, grouped, parts); });
}

void NegativeEdgeSampler::group_in_parts(const WindowRun &run,
                                         WindowLinks &grouped,
                                         std::size_t parts) {
  // The grouping on all threads, a part of the nodes on each (their home
  // part): each part counts its nodes' links, then places them, and the
  // window's key slots, entries and staged rows are laid out as one thread
  // lays them out, heavy nodes first, then the others by part.
  const SourceLinks &links = run.links;
  GroupParts &scratch = group_parts_;
  scratch.parts.resize(parts);
  deal_links(links, grouped);
  for_each_task(parts,
                [&](std::size_t p) { count_part(links, scratch.parts[p]); });
  place_heavy_keys(links, grouped);
  for_each_task(parts, [&](std::size_t p) {
    place_part(links, scratch.parts[p], grouped);
  });
  place_rows(links, grouped);
}

void NegativeEdgeSampler::deal_links(const SourceLinks &links,
                                     WindowLinks &grouped) {
  GroupParts &scratch = group_parts_;
  const std::size_t count = links.sources.size();
  const std::size_t parts = scratch.parts.size();
  const std::size_t chunks = std::clamp<std::size_t>(
      count / std::max<std::size_t>(limits_.parallel_links, 1), 1, kMostParts);
  scratch.chunks.resize(chunks);
  for (std::size_t c = 0; c < chunks; ++c) {
    scratch.chunks[c] = {.first = count * c / chunks,
                         .end = count * (c + 1) / chunks};
  }
  scratch.counts.assign(chunks * parts, 0);
  const auto part = [&](node_index node) { return home_part(node, parts); };
  // Each chunk counts its links by part, its sampled links and the batches
  // that start in it, on the stack: the chunks' rows of `counts` share
  // cache lines.
  for_each_task(chunks, [&](std::size_t c) {
    std::array<std::size_t, kMostParts> mine{};
    count_chunk(links, is_directed, parts, scratch.chunks[c], mine);
    std::copy_n(mine.begin(), parts,
                scratch.counts.begin() +
                    static_cast<std::ptrdiff_t>(c * parts));
  });
  // Where each chunk's links go, part by part; what comes before each chunk.
  std::size_t items = 0;
  for (std::size_t p = 0; p < parts; ++p) {
    scratch.parts[p].first_item = items;
    for (std::size_t c = 0; c < chunks; ++c) {
      items += std::exchange(scratch.counts[c * parts + p], items);
    }
    scratch.parts[p].end_item = items;
  }
  std::size_t sampled = 0;
  std::size_t batches = 0;
  grouped.nodes_after = 0;
  for (GroupParts::Chunk &chunk : scratch.chunks) {
    grouped.nodes_after = std::max(grouped.nodes_after, chunk.nodes_after);
    sampled += std::exchange(chunk.sampled, sampled);
    batches += std::exchange(chunk.batches, batches);
  }
  scratch.items.resize(items);
  scratch.link_batch.resize(count);
  grouped.timestamps.resize(batches);
  grouped.rows.resize(sampled);
  for_each_task(chunks, [&](std::size_t c) {
    const GroupParts::Chunk &chunk = scratch.chunks[c];
    std::array<std::size_t, kMostParts> next{};
    std::copy_n(scratch.counts.begin() + static_cast<std::ptrdiff_t>(c * parts),
                parts, next.begin());
    std::size_t batch = chunk.batches; // the batches started before link i
    for (std::size_t i = chunk.first; i < chunk.end; ++i) {
      if (starts_batch(links, i)) {
        grouped.timestamps[batch++] = links.timestamps[i];
      }
      scratch.link_batch[i] = static_cast<std::uint32_t>(batch - 1);
      const auto link = static_cast<std::uint32_t>(i);
      scratch.items[next[part(links.sources[i])]++] = link;
      if (!is_directed) {
        scratch.items[next[part(links.targets[i])]++] = link | kTargetSide;
      }
    }
  });
}

void NegativeEdgeSampler::count_part(const SourceLinks &links,
                                     GroupParts::Part &part) {
  const GroupParts &scratch = group_parts_;
  part.keys.clear();
  part.entries.clear();
  part.rows.clear();
  part.heavy.clear();
  for (std::size_t at = part.first_item; at < part.end_item; ++at) {
    const std::uint32_t item = scratch.items[at];
    const std::uint32_t link = item & ~kTargetSide;
    const bool target = (item & kTargetSide) != 0;
    const node_index node = target ? links.targets[link] : links.sources[link];
    const std::uint32_t key = count_key(node, node_slots_(node), window_slots_,
                                        part.keys, part.entries);
    if (key == part.rows.size()) {
      part.rows.push_back(0);
    }
    part.rows[key] += !target && is_sampled(links, link) ? 1 : 0;
  }
  part.global.assign(part.keys.size(), kLight);
  part.light_entries = part.end_item - part.first_item;
  part.light_rows = 0;
  for (const std::uint32_t rows : part.rows) {
    part.light_rows += rows;
  }
  const std::uint64_t total = scratch.items.size();
  for (std::size_t key = 0; key < part.keys.size(); ++key) {
    if (part.entries[key] * kHeavyShare >= total) {
      part.heavy.push_back(static_cast<std::uint32_t>(key));
      part.light_entries -= part.entries[key];
      part.light_rows -= part.rows[key];
    }
  }
}

void NegativeEdgeSampler::place_heavy_keys(const SourceLinks &links,
                                           WindowLinks &grouped) {
  GroupParts &scratch = group_parts_;
  scratch.heavy.clear();
  std::size_t keys = 0;
  for (std::size_t p = 0; p < scratch.parts.size(); ++p) {
    const GroupParts::Part &part = scratch.parts[p];
    keys += part.keys.size();
    for (const std::uint32_t key : part.heavy) {
      scratch.heavy.push_back({.entries = part.entries[key],
                               .part = static_cast<std::uint32_t>(p),
                               .key = key});
    }
  }
  std::stable_sort(scratch.heavy.begin(), scratch.heavy.end(),
                   [](const GroupParts::Heavy &a, const GroupParts::Heavy &b) {
                     return a.entries > b.entries;
                   });
  grouped.keys.resize(keys);
  grouped.offsets.resize(keys + 1);
  grouped.heavy = scratch.heavy.size();
  // The heavy keys' entries and rows first, then each part's light ones.
  std::size_t slot = 0;
  std::size_t entry = 0;
  std::size_t row = 0;
  for (const GroupParts::Heavy &heavy : scratch.heavy) {
    GroupParts::Part &part = scratch.parts[heavy.part];
    grouped.keys[slot] = part.keys[heavy.key];
    grouped.offsets[slot] = static_cast<std::uint32_t>(entry);
    part.global[heavy.key] = static_cast<std::uint32_t>(slot++);
    entry += std::exchange(part.entries[heavy.key],
                           static_cast<std::uint32_t>(entry));
    row += std::exchange(part.rows[heavy.key], static_cast<std::uint32_t>(row));
  }
  grouped.parts.resize(scratch.parts.size() + 1);
  for (std::size_t p = 0; p < scratch.parts.size(); ++p) {
    GroupParts::Part &part = scratch.parts[p];
    grouped.parts[p] = static_cast<std::uint32_t>(slot);
    part.key_base = slot;
    part.entry_base = entry;
    part.row_base = row;
    slot += part.keys.size() - part.heavy.size();
    entry += part.light_entries;
    row += part.light_rows;
  }
  grouped.parts.back() = static_cast<std::uint32_t>(slot);
  grouped.offsets[keys] = static_cast<std::uint32_t>(entry);
  grouped.entries.resize(entry);
  // A seeded walk reads its entries' keys in entry order too, not by link.
  grouped.entry_keys.resize(links.keys.empty() ? 0 : entry);
}

void NegativeEdgeSampler::place_part(const SourceLinks &links,
                                     GroupParts::Part &part,
                                     WindowLinks &grouped) {
  GroupParts &scratch = group_parts_;
  std::size_t slot = part.key_base;
  std::size_t entry = part.entry_base;
  std::size_t row = part.row_base;
  for (std::size_t key = 0; key < part.keys.size(); ++key) {
    if (part.global[key] != kLight) {
      continue; // a heavy key, placed already
    }
    grouped.keys[slot] = part.keys[key];
    grouped.offsets[slot++] = static_cast<std::uint32_t>(entry);
    entry +=
        std::exchange(part.entries[key], static_cast<std::uint32_t>(entry));
    row += std::exchange(part.rows[key], static_cast<std::uint32_t>(row));
  }
  const bool keyed = !links.keys.empty();
  for (std::size_t at = part.first_item; at < part.end_item; ++at) {
    const std::uint32_t item = scratch.items[at];
    const std::uint32_t link = item & ~kTargetSide;
    const std::uint32_t batch = scratch.link_batch[link];
    const node_index known = links.nodes_before[batch];
    if ((item & kTargetSide) != 0) {
      const node_index node = links.targets[link];
      const std::uint32_t key = window_slots_[node_slots_(node)];
      grouped.entries[part.entries[key]++] = {.neighbour = links.sources[link],
                                              .batch = batch,
                                              .row = kNoRow,
                                              .known = known};
      continue;
    }
    const node_index node = links.sources[link];
    const std::uint32_t key = window_slots_[node_slots_(node)];
    const std::uint32_t at_entry = part.entries[key]++;
    std::uint32_t staged = kNoRow;
    if (is_sampled(links, link)) {
      staged = part.rows[key]++;
      // The link's rank in the window's rows comes with it in place_rows.
      scratch.items[at] = staged;
    }
    grouped.entries[at_entry] = {.neighbour = links.targets[link],
                                 .batch = batch,
                                 .row = staged,
                                 .known = known};
    if (keyed) {
      grouped.entry_keys[at_entry] = links.keys[link];
    }
  }
}

void NegativeEdgeSampler::place_rows(const SourceLinks &links,
                                     WindowLinks &grouped) {
  // The rows are written by link, chunk by chunk, since the parts' links
  // are interleaved in link order and their rows would share cache lines.
  // A chunk finds its links' items as it dealt them.
  const GroupParts &scratch = group_parts_;
  const std::size_t parts = scratch.parts.size();
  for_each_task(scratch.chunks.size(), [&](std::size_t c) {
    const GroupParts::Chunk &chunk = scratch.chunks[c];
    std::array<std::size_t, kMostParts> next{};
    std::copy_n(scratch.counts.begin() + static_cast<std::ptrdiff_t>(c * parts),
                parts, next.begin());
    std::size_t rank = chunk.sampled;
    for (std::size_t i = chunk.first; i < chunk.end; ++i) {
      const std::size_t at = next[home_part(links.sources[i], parts)]++;
      if (!is_directed) {
        ++next[home_part(links.targets[i], parts)];
      }
      if (is_sampled(links, i)) {
        grouped.rows[rank++] = {.stage = scratch.items[at],
                                .source = links.sources[i]};
      }
    }
  });
}

} // namespace tarnwick
