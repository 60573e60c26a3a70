#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "sampler/history_store.hpp"
#include "types/types.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tarnwick {

// The nodes one node was linked to in processed batches, in the order they
// were first linked. Indexable, so a uniform draw is one index. Membership is
// a scan while the set is small, then an open-addressing probe, and for a
// hub a bitmap over all nodes, whichever is smaller. One block of a
// HistoryStore holds the items and the index (the store owns it, and
// outlives the history); the first two items live in the object itself,
// since most nodes are linked to one or two others, and a block would cost
// each of them a second cache miss to read.
class NodeHistory {
public:
  NodeHistory() = default;
  NodeHistory(const NodeHistory &) = delete;
  NodeHistory &operator=(const NodeHistory &) = delete;
  NodeHistory(NodeHistory &&other) noexcept { take(other); }
  // The block this history held stays with its store.
  NodeHistory &operator=(NodeHistory &&other) noexcept {
    if (this != &other) {
      take(other);
    }
    return *this;
  }
  ~NodeHistory() = default;

  bool contains(node_index node) const noexcept {
    return with_lookup(
        [node](const auto &lookup) { return lookup.contains(node); });
  }
  // Starts loading what contains(node) will read.
  void prefetch(node_index node) const noexcept {
    with_lookup([node](const auto &lookup) { lookup.prefetch(node); });
  }
  // Starts loading the items, and the index after them, of a history that
  // keeps them on the heap: a walk asks for them a few nodes ahead.
  void prefetch_items() const noexcept {
    if (!is_inline()) {
      __builtin_prefetch(storage_.heap);
      __builtin_prefetch(storage_.heap + capacity_);
    }
  }
  // Starts loading up to `lines` cache lines of the block, items first:
  // for a walk that will draw that many times from a history it last read
  // long ago, each draw's item or probe a line of its own.
  void prefetch_block(std::size_t lines) const noexcept {
    if (is_inline()) {
      return;
    }
    constexpr std::size_t kLineBytes = 64; // kCacheLine is two of them
    constexpr std::size_t kWordsALine = kLineBytes / sizeof(node_index);
    const std::size_t words = std::size_t{capacity_} + index_words_;
    const std::size_t count =
        std::min(lines, (words + kWordsALine - 1) / kWordsALine);
    for (std::size_t line = 0; line < count; ++line) {
      __builtin_prefetch(storage_.heap + line * kWordsALine);
    }
  }
  // False when the node was already there. `num_nodes` is the size of the
  // node universe, which bounds the bitmap; a larger block comes from
  // `store`, which took every block this history held before.
  bool insert(node_index node, std::size_t num_nodes, HistoryStore &store);
  // insert's for a node known to be absent: no membership test.
  void append(node_index node, std::size_t num_nodes, HistoryStore &store);
  std::uint32_t size() const noexcept { return size_; }
  std::span<const node_index> items() const noexcept { return {data(), size_}; }
  // The membership bitmap, one bit per node index in 32-bit words; empty
  // unless the history is large enough to keep one.
  std::span<const node_index> bitmap() const noexcept {
    if (index_ != Index::bitmap) {
      return {};
    }
    return {data() + capacity_, index_words_};
  }

  static constexpr node_index kEmptySlot = ~node_index{0};
  static constexpr unsigned kWordBits = 32;
  // Fibonacci hashing: the top bits of the product spread nearby indices.
  static std::size_t home_slot(node_index node, std::size_t slots) noexcept {
    return home_at(node, shift_for(slots));
  }
  // The same in two steps, for many lookups in one table.
  static unsigned shift_for(std::size_t slots) noexcept {
    return static_cast<unsigned>(64 - std::countr_zero(slots));
  }
  static std::size_t home_at(node_index node, unsigned shift) noexcept {
    return static_cast<std::size_t>(
        (std::uint64_t{node} * 0x9E3779B97F4A7C15ULL) >> shift);
  }
  // Whether `node` is in an open-addressing table of `slots` slots (a power
  // of two, kEmptySlot where empty, nodes placed by linear probing from
  // their home slots, none ever removed).
  static bool table_contains(const node_index *table, std::size_t slots,
                             node_index node) noexcept {
    return table_contains_from(table, slots, home_slot(node, slots), node);
  }
  // The same from the node's home slot, found already.
  static bool table_contains_from(const node_index *table, std::size_t slots,
                                  std::size_t slot, node_index node) noexcept {
    // Eight slots are tested at once while they lie inside the table: a
    // stored node lies before the first empty slot from its home (nothing
    // is ever removed), so most lookups take one test and one branch that
    // the processor predicts, not a branch a slot.
    constexpr std::size_t kRun = 8;
    for (; slot + kRun <= slots; slot += kRun) {
      const RunMasks masks = test_run(table + slot, node);
      if (masks.hit) {
        return true;
      }
      if (masks.empty) {
        return false;
      }
    }
    // The rest one slot at a time, from where the runs stopped: the run
    // that ended at the table's end wraps to its first slot.
    const std::size_t mask = slots - 1;
    for (slot &= mask;; slot = (slot + 1) & mask) {
      if (table[slot] == node) {
        return true;
      }
      if (table[slot] == kEmptySlot) {
        return false;
      }
    }
  }

  // The membership index as one lookup type: `visit` is called with a
  // ScanLookup, a TableLookup or a BitmapLookup, each with contains(node)
  // and prefetch(node) (what contains and prefetch above use), so that a
  // loop of draws tests its picks without choosing the kind, or finding
  // the items, each time.
  struct ScanLookup {
    const node_index *items;
    std::uint32_t size;
    bool contains(node_index node) const noexcept {
      for (std::uint32_t k = 0; k < size; ++k) {
        if (items[k] == node) {
          return true;
        }
      }
      return false;
    }
    void prefetch(node_index /*node*/) const noexcept {}
  };
  struct TableLookup {
    const node_index *table;
    std::size_t slots;
    unsigned shift; // shift_for(slots)
    bool contains(node_index node) const noexcept {
      return table_contains_from(table, slots, home_at(node, shift), node);
    }
    void prefetch(node_index node) const noexcept {
      __builtin_prefetch(table + home_at(node, shift));
    }
  };
  struct BitmapLookup {
    const node_index *words;
    bool contains(node_index node) const noexcept {
      return ((words[node / kWordBits] >> (node % kWordBits)) & 1U) != 0;
    }
    void prefetch(node_index node) const noexcept {
      __builtin_prefetch(words + node / kWordBits);
    }
  };
  template <typename Visit>
  std::invoke_result_t<Visit &, const ScanLookup &>
  with_lookup(Visit &&visit) const {
    const node_index *items = data();
    switch (index_) {
    case Index::scan:
      return visit(ScanLookup{.items = items, .size = size_});
    case Index::bitmap:
      return visit(BitmapLookup{.words = items + capacity_});
    case Index::table:
      break;
    }
    return visit(TableLookup{.table = items + capacity_,
                             .slots = index_words_,
                             .shift = shift_for(index_words_)});
  }

private:
  enum class Index : std::uint8_t { scan, table, bitmap };
  struct RunMasks {
    bool hit;   // some slot holds the node
    bool empty; // some slot is empty
  };
  // Tests the eight slots from `run` on.
  static RunMasks test_run(const node_index *run, node_index node) noexcept {
#ifdef __SSE2__
    const __m128i wanted = _mm_set1_epi32(static_cast<int>(node));
    const __m128i none = _mm_set1_epi32(-1); // kEmptySlot
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(run));
    const __m128i high =
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(run + 4));
    const __m128i hits = _mm_or_si128(_mm_cmpeq_epi32(low, wanted),
                                      _mm_cmpeq_epi32(high, wanted));
    const __m128i empties =
        _mm_or_si128(_mm_cmpeq_epi32(low, none), _mm_cmpeq_epi32(high, none));
    return {.hit = _mm_movemask_epi8(hits) != 0,
            .empty = _mm_movemask_epi8(empties) != 0};
#else
    bool hit = false;
    bool empty = false;
    for (std::size_t k = 0; k < 8; ++k) {
      hit = hit || run[k] == node;
      empty = empty || run[k] == kEmptySlot;
    }
    return {.hit = hit, .empty = empty};
#endif
  }
  static constexpr std::uint32_t kInline = 2;
  // The items, in the object while they fit, else on the heap with the
  // index after them.
  union Storage {
    node_index *heap;
    std::array<node_index, kInline> local;
  };

  bool is_inline() const noexcept { return capacity_ == kInline; }
  const node_index *data() const noexcept {
    return is_inline() ? storage_.local.data() : storage_.heap;
  }
  node_index *data() noexcept {
    return is_inline() ? storage_.local.data() : storage_.heap;
  }
  // Moves `other`'s items here and leaves it empty.
  void take(NodeHistory &other) noexcept {
    storage_ = other.storage_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    index_words_ = other.index_words_;
    index_ = other.index_;
    other.size_ = 0;
    other.capacity_ = kInline;
    other.index_words_ = 0;
    other.index_ = Index::scan;
  }
  void grow(std::size_t num_nodes, HistoryStore &store);
  void index_insert(node_index node) noexcept;

  Storage storage_{.heap = nullptr};
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = kInline;
  std::uint32_t index_words_ = 0;
  Index index_ = Index::scan;
};

// Where the items that a node's history gained since some point lie in it:
// with them, a walk that folds several batches in before drawing for them
// can still test membership as of each batch (a history only appends).
class LatePositions {
public:
  // Forgets every item; room for at least `count` of them.
  void reset(std::size_t count) {
    const std::size_t slots =
        std::bit_ceil(std::max<std::size_t>(8, 2 * count));
    slots_.assign(slots, {.node = NodeHistory::kEmptySlot, .position = 0});
  }
  void put(node_index node, std::uint32_t position) noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = NodeHistory::home_slot(node, slots_.size());
    while (slots_[at].node != NodeHistory::kEmptySlot) {
      at = (at + 1) & mask;
    }
    slots_[at] = {.node = node, .position = position};
  }
  // Whether an item of the history lies below `size`: an item not put here
  // came before all that were.
  bool before(node_index node, std::uint32_t size) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = NodeHistory::home_slot(node, slots_.size());;
         at = (at + 1) & mask) {
      if (slots_[at].node == node) {
        return slots_[at].position < size;
      }
      if (slots_[at].node == NodeHistory::kEmptySlot) {
        return true;
      }
    }
  }

private:
  struct Slot {
    node_index node;
    std::uint32_t position;
  };
  std::vector<Slot> slots_;
};

// A history as it stood when it held its first `size` items, read while it
// holds more; without late positions, the history as it stands.
class HistoryPrefix {
public:
  explicit HistoryPrefix(const NodeHistory &history) noexcept
      : history_(&history), size_(history.size()) {}
  HistoryPrefix(const NodeHistory &history, std::uint32_t size,
                const LatePositions &late) noexcept
      : history_(&history), late_(&late), size_(size) {}

  bool contains(node_index node) const noexcept {
    return history_->contains(node) &&
           (late_ == nullptr || late_->before(node, size_));
  }
  void prefetch(node_index node) const noexcept { history_->prefetch(node); }
  // NodeHistory::with_lookup's, each lookup's contains(node) as of the
  // prefix.
  template <typename Visit> void with_lookup(Visit &&visit) const {
    history_->with_lookup([&](const auto &lookup) {
      visit(AsOf<std::decay_t<decltype(lookup)>>{
          .lookup = lookup, .late = late_, .size = size_});
    });
  }
  std::span<const node_index> items() const noexcept {
    return history_->items().first(size_);
  }
  std::uint32_t size() const noexcept { return size_; }

private:
  template <typename Lookup> struct AsOf {
    Lookup lookup;
    const LatePositions *late;
    std::uint32_t size;
    bool contains(node_index node) const noexcept {
      return lookup.contains(node) &&
             (late == nullptr || late->before(node, size));
    }
    void prefetch(node_index node) const noexcept { lookup.prefetch(node); }
  };

  const NodeHistory *history_;
  const LatePositions *late_ = nullptr;
  std::uint32_t size_;
};

} // namespace tarnwick
