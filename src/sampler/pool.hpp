#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sampler/neighbour_set.hpp"
#include "types/types.hpp"

namespace tarnwick {

// Where one quota's draws come from, decided once per source and batch from
// exact counts. A rejection kind draws from a larger list and rejects the
// excluded nodes; a listed pool holds the candidates themselves. Rejection
// is chosen while at least half of that list qualifies (a draw costs O(1)
// expected tries), and otherwise while the draws the batch will make cost
// fewer tries than one listing: a hub that makes two draws does not list
// every known node.
struct Pool {
  enum class Kind : std::uint8_t {
    empty,
    known_nodes, // known, not the source, not in its history or batch
    all_nodes,   // not the source, not in its batch
    history,     // in its history, not in its batch
    listed,
  };
  Kind kind = Kind::empty;
  std::uint32_t size = 0; // the exact number of candidates
  std::vector<node_index> listed;
};

// What every edge of one source draws from in the current batch.
struct SourcePlan {
  NeighbourSet current; // the source's neighbours in this batch
  // The nodes first seen before this batch: indices below it.
  node_index nodes_before = 0;
  Pool random;
  Pool historical;         // empty: the historical quota uses `random`
  bool random_is_fallback; // each random-candidate request writes a line
  // Bit k: the k-th batch neighbour (of the first kFreshBits) was not in
  // the history, so folding the batch in needs no test of it.
  static constexpr std::size_t kFreshBits = 64;
  std::uint64_t fresh = 0;
};

} // namespace tarnwick
