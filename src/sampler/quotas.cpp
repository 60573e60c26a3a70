/*
 * Turns a negatives-per-positive count and a historical share into two signed quotas, then into a
 * split of an edge's actual slots. compute_quotas keeps the two quotas adding up to the count even
 * when one is negative, and throws rather than let either leave 32 bits. split_slots takes those
 * quotas and clamps them to the slots that exist, so its parts are never negative.
 */
#include "sampler/quotas.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "sampler/sampler_class.hpp"

namespace tarnwick {

Quotas compute_quotas(std::int32_t num_negatives_per_positive,
                      double historical_negative_percentage) {
  if (!std::isfinite(historical_negative_percentage)) {
    // The sign of a NaN (inf - inf gives a negative one) means nothing here.
    const char *value = "nan";
    if (!std::isnan(historical_negative_percentage)) {
      value = historical_negative_percentage > 0 ? "inf" : "-inf";
    }
    throw std::invalid_argument(
        std::string("historical_negative_percentage must be a finite number, "
                    "got ") +
        value);
  }
  // Both limits are exact as doubles, so the range test below is exact too. It must come before
  // the cast, which is undefined for a value outside the target type; a product that overflowed to
  // infinity is also caught here.
  constexpr double lowest = std::numeric_limits<std::int32_t>::min();
  constexpr double highest = std::numeric_limits<std::int32_t>::max();
  const double product = static_cast<double>(num_negatives_per_positive) *
                         historical_negative_percentage;
  const double truncated = std::trunc(product);
  const auto out_of_range = [] {
    return std::invalid_argument(
        "historical_negative_percentage times num_negatives_per_positive "
        "gives a quota outside the 32-bit integer range");
  };
  if (truncated < lowest || truncated > highest) {
    throw out_of_range();
  }
  const auto num_historical = static_cast<std::int32_t>(truncated);
  // Subtracted in 64 bits, because a negative historical quota can push the rest past 32 bits: n =
  // 2147483647 at -1.0 gives 4294967294, which throws.
  const std::int64_t num_random =
      static_cast<std::int64_t>(num_negatives_per_positive) - num_historical;
  if (num_random < std::numeric_limits<std::int32_t>::min() ||
      num_random > std::numeric_limits<std::int32_t>::max()) {
    throw out_of_range();
  }
  return {.num_historical = num_historical,
          .num_random = static_cast<std::int32_t>(num_random)};
}

SlotSplit split_slots(std::int32_t num_negatives_per_positive,
                      const Quotas &quotas) noexcept {
  // Draws beyond an edge's n slots would be discarded, so a quota above n
  // (a percentage above 1) takes every slot and the other none.
  const std::size_t n =
      num_negatives_per_positive > 0
          ? static_cast<std::size_t>(num_negatives_per_positive)
          : 0;
  // With n = 10, a percentage of 1.5 gives quotas 15 and -5 and splits 10 and 0; -0.5 gives -5 and
  // 15 and splits 0 and 10.
  const std::size_t historical =
      quotas.num_historical > 0
          ? std::min(n, static_cast<std::size_t>(quotas.num_historical))
          : 0;
  return {.n = n, .historical = historical, .random = n - historical};
}

} // namespace tarnwick
