#include "sampler/first_words.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tarnwick {

namespace {

// The eight words of `block` to out[0, 8), in their order. On a
// little-endian machine a block lies in memory as its words do.
[[gnu::always_inline]] inline void store_block(const Philox4x64::Block &block,
                                               std::uint32_t *out) noexcept {
  static_assert(sizeof(Philox4x64::Block) ==
                kWordSlack * sizeof(std::uint32_t));
  if constexpr (std::endian::native == std::endian::little) {
    // Word by word from the registers: a block stored whole goes through
    // the stack, and reading it back wide stalls.
    for (std::size_t half = 0; half < block.size(); ++half) {
      std::memcpy(out + 2 * half, &block[half], sizeof(std::uint64_t));
    }
  } else {
    for (std::size_t index = 0; index < kWordSlack; ++index) {
      out[index] = Philox4x64::word(block, index);
    }
  }
}

[[gnu::always_inline]] inline void
first_words_of_rows(const Philox4x64 &philox,
                    std::span<const std::uint64_t> edges, std::size_t first,
                    std::size_t count, std::uint32_t *out) {
  constexpr std::size_t group_size = SlotStreams::kGroup;
  if (first % group_size == 0) {
    // Whole blocks, the usual case: the words the last one puts past a row
    // are overwritten by the next row's, or fall in the slack.
    const std::size_t first_group = first / group_size;
    const std::size_t groups = (count + group_size - 1) / group_size;
    for (const std::uint64_t edge : edges) {
      const SlotStreams streams(philox, edge);
      for (std::size_t group = 0; group < groups; ++group) {
        store_block(streams.block(first_group + group, 0),
                    out + group * group_size);
      }
      out += count;
    }
    return;
  }
  for (const std::uint64_t edge : edges) {
    const SlotStreams streams(philox, edge);
    for (std::size_t slot = first; slot < first + count;) {
      const std::size_t group = slot / group_size;
      const std::size_t end = std::min(first + count, (group + 1) * group_size);
      const Philox4x64::Block block = streams.block(group, 0);
      for (; slot < end; ++slot) {
        *out++ = Philox4x64::word(block, slot % group_size);
      }
    }
  }
}

void first_words_plain(const Philox4x64 &philox,
                       std::span<const std::uint64_t> edges, std::size_t first,
                       std::size_t count, std::uint32_t *out) {
  first_words_of_rows(philox, edges, first, count, out);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TARNWICK_FIRST_WORDS_BMI2 1
// With BMI2, mulx leaves the 128-bit product in any two registers: the
// rounds take about a third fewer instructions than with mul, which holds
// rdx and rax and makes the compiler move every product out of them.
[[gnu::target("bmi2")]] void
first_words_bmi2(const Philox4x64 &philox, std::span<const std::uint64_t> edges,
                 std::size_t first, std::size_t count, std::uint32_t *out) {
  first_words_of_rows(philox, edges, first, count, out);
}

bool processor_has_bmi2() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("bmi2");
}

const bool kHasBmi2 = processor_has_bmi2();
const FirstWordsKernel kBestKernel =
    kHasBmi2 ? FirstWordsKernel::kBmi2 : FirstWordsKernel::kPlain;
#else
constexpr FirstWordsKernel kBestKernel = FirstWordsKernel::kPlain;
#endif

} // namespace

void compute_first_words(const Philox4x64 &philox,
                         std::span<const std::uint64_t> edges,
                         std::size_t first, std::size_t count,
                         std::uint32_t *out) {
  compute_first_words_with(kBestKernel, philox, edges, first, count, out);
}

bool first_words_kernel_runs(FirstWordsKernel kernel) noexcept {
  if (kernel == FirstWordsKernel::kPlain) {
    return true;
  }
#ifdef TARNWICK_FIRST_WORDS_BMI2
  return kHasBmi2;
#else
  return false;
#endif
}

void compute_first_words_with(FirstWordsKernel kernel, const Philox4x64 &philox,
                              std::span<const std::uint64_t> edges,
                              std::size_t first, std::size_t count,
                              std::uint32_t *out) {
#ifdef TARNWICK_FIRST_WORDS_BMI2
  if (kernel == FirstWordsKernel::kBmi2) {
    first_words_bmi2(philox, edges, first, count, out);
    return;
  }
#endif
  static_cast<void>(kernel);
  first_words_plain(philox, edges, first, count, out);
}

} // namespace tarnwick
