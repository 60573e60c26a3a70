// The generator every thread draws with.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "sampler/mt19937.hpp"
#include "support.hpp"

namespace {

using namespace sampler_test;
using tarnwick::Mt19937;
// The sampler's generator is the standard MT19937: the same outputs as the
// standard library's engine, across many regenerations of the state and
// after reseeding (seeds at both ends of the range included).
TEST(Mt19937Test, MatchesTheStandardEngine) {
  Mt19937 ours;
  for (const std::uint32_t seed : {0U, 1U, 5489U, 0x9908b0dfU, 0xffffffffU}) {
    ours.seed(seed);
    std::mt19937 standard(seed);
    for (int k = 0; k < 200000; ++k) {
      ASSERT_EQ(ours(), standard()) << "seed " << seed << " output " << k;
    }
  }
}

// Runs copied out in bulk continue the same sequence, across refills.
TEST(Mt19937Test, BulkOutputsContinueTheSequence) {
  Mt19937 ours;
  ours.seed(42U);
  std::mt19937 standard(42U);
  std::vector<std::uint32_t> run;
  for (int round = 0; round < 40; ++round) {
    for (const std::size_t count :
         {std::size_t{1}, std::size_t{7}, std::size_t{623}, std::size_t{624},
          std::size_t{1000}, std::size_t{0}}) {
      run.assign(count, 0);
      ours.generate(run.data(), count);
      for (std::size_t k = 0; k < count; ++k) {
        ASSERT_EQ(run[k], standard()) << "round " << round << " run " << count;
      }
      ASSERT_EQ(ours(), standard()) << "round " << round << " after " << count;
    }
  }
}

} // namespace
