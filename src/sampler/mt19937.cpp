#include "sampler/mt19937.hpp"

namespace tarnwick {

namespace {

constexpr std::size_t kShift = 397;
constexpr std::uint32_t kMatrix = 0x9908b0dfU;

inline std::uint32_t twist(std::uint32_t word, std::uint32_t next,
                           std::uint32_t far) noexcept {
  const std::uint32_t mixed = (word & 0x80000000U) | (next & 0x7fffffffU);
  // The subtraction yields all ones for an odd mixed word and zero for an even one, which applies
  // kMatrix without a branch.
  return far ^ (mixed >> 1U) ^ ((0U - (mixed & 1U)) & kMatrix);
}

} // namespace

void Mt19937::seed(result_type value) noexcept {
  state_[0] = value;
  for (std::size_t i = 1; i < kStateSize; ++i) {
    const std::uint32_t previous = state_[i - 1];
    state_[i] = 1812433253U * (previous ^ (previous >> 30U)) +
                static_cast<std::uint32_t>(i);
  }
  next_ = kStateSize;
}

// Where the loader can choose among clones (GCC on x86-64 Linux), the
// refill has two wider ones besides the baseline, taken by the processor
// the module runs on: its loops vectorise 8 or 16 words wide, not 4.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) &&          \
    !defined(__clang__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void Mt19937::refill() noexcept {
  // Three loops without branches on the index: each reads words at a fixed
  // distance, so each vectorises.
  std::size_t i = 0;
  for (; i < kStateSize - kShift; ++i) {
    state_[i] = twist(state_[i], state_[i + 1], state_[i + kShift]);
  }
  for (; i < kStateSize - 1; ++i) {
    state_[i] =
        twist(state_[i], state_[i + 1], state_[i + kShift - kStateSize]);
  }
  state_[kStateSize - 1] =
      twist(state_[kStateSize - 1], state_[0], state_[kShift - 1]);
  for (std::size_t k = 0; k < kStateSize; ++k) {
    std::uint32_t y = state_[k];
    y ^= y >> 11U;
    y ^= (y << 7U) & 0x9d2c5680U;
    y ^= (y << 15U) & 0xefc60000U;
    y ^= y >> 18U;
    tempered_[k] = y;
  }
  next_ = 0;
}

} // namespace tarnwick
