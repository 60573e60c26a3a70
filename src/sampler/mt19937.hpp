#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tarnwick {

// The standard 32-bit Mersenne Twister: the same outputs as std::mt19937
// for the same seed. It keeps 32-bit state words, regenerates all 624 at a
// time in loops the compiler vectorises, and tempers them in one pass, so an
// output is a load from a buffer: several times cheaper than libstdc++'s
// engine, whose state words are 64 bits wide and which tempers per output.
class Mt19937 {
public:
  using result_type = std::uint32_t;
  static constexpr std::size_t kStateSize = 624;

  static constexpr result_type min() noexcept { return 0; }
  static constexpr result_type max() noexcept {
    return std::numeric_limits<result_type>::max();
  }

  // The standard single-value initialisation; the first output regenerates
  // the whole state.
  void seed(result_type value) noexcept;

  result_type operator()() noexcept {
    if (next_ == kStateSize) {
      refill();
    }
    return tempered_[next_++];
  }
  // The next `count` outputs, in order: the same values as `count` calls,
  // copied out of the buffer a run at a time.
  void generate(result_type *out, std::size_t count) noexcept {
    if (count == 1) {
      *out = (*this)(); // no copy loop for one word
      return;
    }
    while (count > 0) {
      if (next_ == kStateSize) {
        refill();
      }
      const std::size_t take = std::min(count, kStateSize - next_);
      std::memcpy(out, tempered_ + next_, take * sizeof(result_type));
      next_ += take;
      out += take;
      count -= take;
    }
  }

  // The output `ahead` places after the next one, if the buffer holds it
  // already; nothing is drawn. A walk loads what a later draw will read.
  bool peek(std::size_t ahead, result_type &out) const noexcept {
    if (ahead >= kStateSize - next_) {
      return false;
    }
    out = tempered_[next_ + ahead];
    return true;
  }

private:
  void refill() noexcept;

  alignas(64) std::uint32_t state_[kStateSize]{};
  alignas(64) std::uint32_t tempered_[kStateSize]{};
  std::size_t next_ = kStateSize;
};

} // namespace tarnwick
