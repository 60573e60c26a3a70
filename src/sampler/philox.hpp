#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarnwick {

// Philox4x32-10, the counter-based generator of Salmon, Moraes, Dror and
// Shaw ("Parallel random numbers: as easy as 1, 2, 3", SC 2011): a keyed
// bijection of 128-bit counters. Any word of any stream is computed from
// its counter alone, so a draw can be keyed by what it is for, and the same
// seed gives the same draws whichever thread or machine makes them.
class Philox4x32 {
public:
  using Block = std::array<std::uint32_t, 4>;

  constexpr explicit Philox4x32(std::uint64_t key) noexcept
      : key_{static_cast<std::uint32_t>(key),
             static_cast<std::uint32_t>(key >> 32U)} {}

  constexpr Block operator()(Block counter) const noexcept {
    std::array<std::uint32_t, 2> key = key_;
    for (int round = 0; round < kRounds; ++round) {
      if (round > 0) {
        key[0] += kWeyl0;
        key[1] += kWeyl1;
      }
      const std::uint64_t product0 = std::uint64_t{kMultiplier0} * counter[0];
      const std::uint64_t product1 = std::uint64_t{kMultiplier1} * counter[2];
      counter = {static_cast<std::uint32_t>(product1 >> 32U) ^ counter[1] ^
                     key[0],
                 static_cast<std::uint32_t>(product1),
                 static_cast<std::uint32_t>(product0 >> 32U) ^ counter[3] ^
                     key[1],
                 static_cast<std::uint32_t>(product0)};
    }
    return counter;
  }

private:
  static constexpr int kRounds = 10;
  static constexpr std::uint32_t kMultiplier0 = 0xD2511F53U;
  static constexpr std::uint32_t kMultiplier1 = 0xCD9E8D57U;
  static constexpr std::uint32_t kWeyl0 = 0x9E3779B9U;
  static constexpr std::uint32_t kWeyl1 = 0xBB67AE85U;

  std::array<std::uint32_t, 2> key_;
};

// The random words of one edge's row in a seeded run. Every slot has a
// stream of its own, keyed by the seed, the edge's key and the slot: word 0
// of slots 4q .. 4q+3 comes from the block (edge, q, 0), and word j >= 1 of
// slot s from the block (edge, s, 1 + (j - 1) / 4). So most slots, which
// take one word, cost a quarter of a block, and a slot's draw does not
// depend on which other slots were drawn with it, nor in what order.
class SlotStreams {
public:
  SlotStreams(const Philox4x32 &philox, std::uint64_t edge) noexcept
      : philox_(philox), edge_low_(static_cast<std::uint32_t>(edge)),
        edge_high_(static_cast<std::uint32_t>(edge >> 32U)) {}

  // Word 0 of the slots [first, first + count).
  void first_words(std::size_t first, std::size_t count,
                   std::uint32_t *out) const noexcept {
    std::size_t slot = first;
    const std::size_t end = first + count;
    while (slot < end) {
      const Philox4x32::Block block = philox_(
          {edge_low_, edge_high_, static_cast<std::uint32_t>(slot / 4), 0U});
      for (std::size_t word = slot % 4; word < 4 && slot < end;
           ++word, ++slot) {
        *out++ = block[word];
      }
    }
  }

  // Word `index` >= 1 of slot `slot`. Consecutive words of one slot share
  // their block, which is kept.
  std::uint32_t word(std::size_t slot, std::uint32_t index) noexcept {
    const std::uint32_t round = 1 + (index - 1) / 4;
    const auto slot32 = static_cast<std::uint32_t>(slot);
    if (!cached_ || cached_slot_ != slot32 || cached_round_ != round) {
      block_ = philox_({edge_low_, edge_high_, slot32, round});
      cached_ = true;
      cached_slot_ = slot32;
      cached_round_ = round;
    }
    return block_[(index - 1) % 4];
  }

private:
  const Philox4x32 &philox_;
  std::uint32_t edge_low_;
  std::uint32_t edge_high_;
  Philox4x32::Block block_{};
  bool cached_ = false;
  std::uint32_t cached_slot_ = 0;
  std::uint32_t cached_round_ = 0;
};

} // namespace tarnwick
