#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarnwick {

// Philox4x64-10, the counter-based generator of Salmon, Moraes, Dror and
// Shaw ("Parallel random numbers: as easy as 1, 2, 3", SC 2011): a keyed
// bijection of 256-bit counters. Any word of any stream is computed from
// its counter alone, so a draw can be keyed by what it is for, and the same
// seed gives the same draws whichever thread or machine makes them. The
// 64-bit variant: one block is eight 32-bit words for two 64 x 64 -> 128 bit
// products a round, half the cost a word of the 32-bit one.
class Philox4x64 {
public:
  using Block = std::array<std::uint64_t, 4>;

  constexpr explicit Philox4x64(std::uint64_t key0,
                                std::uint64_t key1 = 0) noexcept {
    // The key of each round, bumped by the Weyl constants (modulo 2^64):
    // computed once here, each round reads its two keys as it goes.
    for (std::size_t round = 0; round < kRounds; ++round) {
      keys_[2 * round] = key0 + round * kWeyl0;
      keys_[2 * round + 1] = key1 + round * kWeyl1;
    }
  }

  constexpr Block operator()(const Block &counter) const noexcept {
    // Plain locals, so that the ten rounds stay in registers.
    std::uint64_t c0 = counter[0];
    std::uint64_t c1 = counter[1];
    std::uint64_t c2 = counter[2];
    std::uint64_t c3 = counter[3];
    for (std::size_t round = 0; round < kRounds; ++round) {
      const unsigned __int128 product0 =
          static_cast<unsigned __int128>(kMultiplier0) * c0;
      const unsigned __int128 product1 =
          static_cast<unsigned __int128>(kMultiplier1) * c2;
      c0 = static_cast<std::uint64_t>(product1 >> 64U) ^ c1 ^ keys_[2 * round];
      c1 = static_cast<std::uint64_t>(product1);
      c2 = static_cast<std::uint64_t>(product0 >> 64U) ^ c3 ^
           keys_[2 * round + 1];
      c3 = static_cast<std::uint64_t>(product0);
    }
    return {c0, c1, c2, c3};
  }

  // Word `index` (0 to 7) of a block: the low half of its 64-bit word
  // index / 2, then the high half.
  static constexpr std::uint32_t word(const Block &block,
                                      std::size_t index) noexcept {
    return static_cast<std::uint32_t>(block[index / 2] >> (32U * (index % 2)));
  }

private:
  static constexpr std::size_t kRounds = 10;
  static constexpr std::uint64_t kMultiplier0 = 0xD2E7470EE14C6C93ULL;
  static constexpr std::uint64_t kMultiplier1 = 0xCA5A826395121157ULL;
  static constexpr std::uint64_t kWeyl0 = 0x9E3779B97F4A7C15ULL;
  static constexpr std::uint64_t kWeyl1 = 0xBB67AE8584CAA73BULL;

  std::array<std::uint64_t, 2 * kRounds> keys_{};
};

// The random words of one edge's row in a seeded run. Every slot has a
// stream of its own, keyed by the seed, the edge's key and the slot: word j
// of slot s is word s % 8 of the block (edge, s / 8, j, 0). So eight slots
// share each block, and a slot's draw does not depend on which other slots
// were drawn with it, nor in what order, nor how many words they took.
class SlotStreams {
public:
  static constexpr std::size_t kGroup = 8; // slots a block serves

  SlotStreams(const Philox4x64 &philox, std::uint64_t edge) noexcept
      : philox_(&philox), edge_(edge) {}

  // The block that holds word `index` of the slots of group `group`.
  Philox4x64::Block block(std::uint64_t group,
                          std::uint64_t index) const noexcept {
    return (*philox_)({edge_, group, index, 0});
  }

  // Word `index` >= 1 of slot `slot`. The block is kept, so the slots of a
  // group that need the same further word, one after another, share it.
  std::uint32_t word(std::size_t slot, std::uint32_t index) noexcept {
    const std::uint64_t group = slot / kGroup;
    if (!cached_ || cached_group_ != group || cached_index_ != index) {
      block_ = block(group, index);
      cached_ = true;
      cached_group_ = group;
      cached_index_ = index;
    }
    return Philox4x64::word(block_, slot % kGroup);
  }

private:
  const Philox4x64 *philox_;
  std::uint64_t edge_;
  Philox4x64::Block block_{};
  bool cached_ = false;
  std::uint64_t cached_group_ = 0;
  std::uint32_t cached_index_ = 0;
};

} // namespace tarnwick
