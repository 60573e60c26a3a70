#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "sampler/philox.hpp"

namespace tarnwick {

// Buffers of words have room for kWordSlack words past their end, so that
// words move in whole groups of fixed size: a few vector moves, where a
// copy of a variable count would call memmove.
inline constexpr std::size_t kWordSlack = SlotStreams::kGroup;

// Word 0 of the slots [first, first + count) of each of `edges`' rows, row
// after row into `out`, which has room for kWordSlack words past them (the
// streams of SlotStreams: word 0 of slot s is word s % 8 of the block
// (edge, s / 8, 0, 0)). Compiled twice, and the variant this processor
// runs best is chosen once.
void compute_first_words(const Philox4x64 &philox,
                         std::span<const std::uint64_t> edges,
                         std::size_t first, std::size_t count,
                         std::uint32_t *out);

// The variants, for tests that check each against the other.
enum class FirstWordsKernel : std::uint8_t { kPlain, kBmi2 };
bool first_words_kernel_runs(FirstWordsKernel kernel) noexcept;
void compute_first_words_with(FirstWordsKernel kernel, const Philox4x64 &philox,
                              std::span<const std::uint64_t> edges,
                              std::size_t first, std::size_t count,
                              std::uint32_t *out);

} // namespace tarnwick
