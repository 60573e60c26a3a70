#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <tbb/cache_aligned_allocator.h>
#include <tbb/enumerable_thread_specific.h>

#include "types/types.hpp"

namespace tarnwick {

// The memory of a sampler's node histories. Blocks come from large chunks,
// each thread cutting its own, and a block given back waits on the giving
// thread's list for the next one of its size: a history's growth costs no
// call to the system allocator and no lock, and the histories' memory goes
// back in a few hundred chunks when the sampler ends, not in a call per
// node. A hub's large blocks are allocated one by one and freed at once
// when given back.
class HistoryStore {
public:
  HistoryStore() = default;
  HistoryStore(const HistoryStore &) = delete;
  HistoryStore &operator=(const HistoryStore &) = delete;
  HistoryStore(HistoryStore &&) noexcept = default;
  HistoryStore &operator=(HistoryStore &&) noexcept = default;
  ~HistoryStore() = default;

  // A block of `words` node indices (at least four), uninitialised.
  node_index *allocate(std::size_t words);
  // Gives back a block of `words` that allocate returned.
  void release(node_index *block, std::size_t words) noexcept;

private:
  // Blocks up to this many words are cut from chunks; the classes hold
  // sizes up to each power of two.
  static constexpr std::size_t kLargeWords = std::size_t{1} << 11U;
  static constexpr std::size_t kClasses = 12;
  static constexpr std::size_t kChunkWords = std::size_t{1} << 13U;
  struct Slab {
    std::vector<std::unique_ptr<node_index[]>> chunks;
    node_index *next = nullptr;
    std::size_t left = 0;
    // Per class, the last block given back; a free block's first words
    // hold the one given back before it and its own size.
    std::array<node_index *, kClasses> free{};
  };
  struct Shared {
    tbb::enumerable_thread_specific<Slab, tbb::cache_aligned_allocator<Slab>,
                                    tbb::ets_key_per_instance>
        slabs;
    std::mutex large_lock;
    std::unordered_set<node_index *> large;
    ~Shared();
  };
  // Behind a pointer, so that the sampler that owns it can move.
  std::unique_ptr<Shared> shared_ = std::make_unique<Shared>();
};

} // namespace tarnwick
