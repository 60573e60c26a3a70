#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "types/types.hpp"

namespace tarnwick {

// One window's links grouped by node, in time order within each node: a
// source's own links, and in undirected mode a target's too. Three of them
// let the next window be grouped while the current one is walked and the
// rows of the one before are copied out.
// Aligned to lines of its own: every walking thread reads the walked
// window's vectors while the grouping thread grows another one's, and a
// shared line would bounce between them at each key the grouping adds.
struct alignas(kCacheLine) WindowLinks {
  // All that a walk needs of a link, in the entry itself: the walk then
  // reads its node's entries one after another, and no table by link.
  // 16 bytes, four to a cache line.
  struct Entry {
    node_index neighbour;
    std::uint32_t batch; // within the window
    std::uint32_t row;   // the row of the staging it draws into, or kNoRow
    // The batch's known nodes, here rather than looked up by batch: the
    // lookup was a cache miss at each batch of a walk.
    node_index known;
  };
  // A sampled link's row: where the walk leaves it and whose it is. The
  // walk draws a node's rows into one stretch of the staging, node after
  // node, and they are copied into the output in link order after it: rows
  // of links next to one another in time belong to different nodes, so
  // written in place they would share cache lines between the threads.
  struct StagedRow {
    std::uint32_t stage;
    node_index source;
  };
  static constexpr std::uint32_t kTargetSide = std::uint32_t{1} << 31U;
  // The entry draws nothing: its link is not sampled, or the node is its
  // target.
  static constexpr std::uint32_t kNoRow = ~std::uint32_t{0};

  std::vector<node_index> keys;       // in order of first appearance
  std::vector<std::uint32_t> offsets; // per key, then the total
  std::vector<Entry> entries;
  // Per sampled link of the window, in link order.
  std::vector<StagedRow> rows;
  // In a seeded run, each entry's draw key; empty otherwise.
  std::vector<std::uint64_t> entry_keys;
  std::vector<timestamp_t> timestamps; // per batch of the window
  // One past the largest node index among the window's links: the nodes
  // known once it is walked, found while grouping it (beside a walk).
  node_index nodes_after = 0;
  // The heavy nodes, first among the keys, heaviest first.
  std::size_t heavy = 0;
  // The other nodes by their home part: part p's slots start at parts[p];
  // then the end. One part when the window is walked on one thread.
  std::vector<std::uint32_t> parts;
  // The walk draws into the output itself, an entry's row being its link's
  // row there, and `rows` is empty: one thread walks the window and its
  // rows are short, so no line of them is shared and they stay in cache.
  bool in_place = false;

  std::span<const Entry> entries_of(std::size_t slot) const noexcept {
    return {entries.data() + offsets[slot], offsets[slot + 1] - offsets[slot]};
  }
};

// Scratch for grouping a window that one thread walks by sorting its links'
// nodes: a stable radix sort keeps each node's links in time order, and its
// passes read and write in order, where a table by node is read at random.
struct SortedLinks {
  // Per item (a link's source, or in undirected mode its target too), its
  // node and its link (kTargetSide: the target's side); two of each, a
  // pass reading one and writing the other.
  std::array<std::vector<node_index>, 2> nodes;
  std::array<std::vector<std::uint32_t>, 2> items;
  std::vector<std::uint32_t> counts; // a pass's buckets
  // Per link of the window: its batch, and its row among the sampled ones
  // (kNoRow when not sampled).
  std::vector<std::uint32_t> link_batch;
  std::vector<std::uint32_t> link_row;
};

// Scratch for ordering a window's keys: its heaviest nodes first, then by part.
struct HeavyFirst {
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> next; // per part, its next slot
  std::vector<node_index> keys;
  std::vector<std::uint32_t> counts;
  std::vector<std::uint32_t> rows;
};

// Scratch for grouping a large window on several threads. The nodes are
// dealt to their home parts, the parts of the walk's threads (32 nodes of a
// cache line of a table by node to the same part); each part counts and
// places its own nodes' entries, as the grouping on one thread does.
struct GroupParts {
  // A part's nodes, numbered within the part in order of first appearance.
  struct alignas(kCacheLine) Part {
    std::vector<node_index> keys;
    // Per key: its entries, then where the next one goes.
    std::vector<std::uint32_t> entries;
    // Per key: its sampled links, then the staged row of the next one.
    std::vector<std::uint32_t> rows;
    // Per key: its slot among the window's keys, or kLight until the part
    // places its light keys.
    std::vector<std::uint32_t> global;
    std::vector<std::uint32_t> heavy; // its heavy keys, by number
    std::size_t first_item = 0;       // its links in `items`
    std::size_t end_item = 0;
    // Of its light keys: their entries and sampled links.
    std::size_t light_entries = 0;
    std::size_t light_rows = 0;
    // Of its light keys: the first slot, entry and staged row.
    std::size_t key_base = 0;
    std::size_t entry_base = 0;
    std::size_t row_base = 0;
  };
  // A piece of the window's links, for the passes by link.
  struct Chunk {
    std::size_t first = 0;
    std::size_t end = 0;
    std::size_t sampled = 0;    // its sampled links, then those before it
    std::size_t batches = 0;    // the batches that start in it, then before it
    node_index nodes_after = 0; // one past its largest node index
  };
  static constexpr std::uint32_t kLight = ~std::uint32_t{0};

  // The window's links (kTargetSide: the target's side), part by part and
  // in link order within a part; a sampled link's item becomes its staged
  // row once the part is placed.
  std::vector<std::uint32_t> items;
  std::vector<std::uint32_t> link_batch; // per link, its batch
  // Per chunk and part: its links, then where the chunk's go in `items`.
  std::vector<std::size_t> counts;
  std::vector<Chunk> chunks;
  std::vector<Part> parts;
  // The heavy keys of all parts, then in order, heaviest first.
  struct Heavy {
    std::uint32_t entries;
    std::uint32_t part;
    std::uint32_t key;
  };
  std::vector<Heavy> heavy;
};

} // namespace tarnwick
