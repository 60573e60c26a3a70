#pragma once

#include <cstdint>

namespace tarnwick {

// Per-edge quotas of one batch: the first num_historical negatives of an
// edge come from its history, the next num_random from random candidates.
struct Quotas {
  std::int32_t num_historical;
  std::int32_t num_random;
};

// n times the percentage, truncated toward zero, and the rest of n. Throws
// std::invalid_argument when the percentage is not finite or a quota would
// leave the 32-bit range, since the per-edge draws rely on the two adding up
// to n.
Quotas compute_quotas(std::int32_t num_negatives_per_positive,
                      double historical_negative_percentage);

} // namespace tarnwick
