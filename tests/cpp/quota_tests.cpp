// compute_quotas: the historical and random quotas of n.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace sampler_test;

// In each row the two expected quotas add up to n, even when one is negative: 6 + -2 = 4.
struct QuotaCase {
  // Becomes the test's name suffix through case_name, so it must be unique within its suite and
  // use only letters, digits and underscores.
  std::string name;
  std::int32_t n;
  double pct;
  std::int32_t num_historical;
  std::int32_t num_random;
};

class ComputeQuotasTest : public testing::TestWithParam<QuotaCase> {};

// The negative rows tell truncation from flooring: -3 * 0.5 = -1.5 must give -1, leaving -3 - -1 =
// -2 as random, where flooring would swap the two.
TEST_P(ComputeQuotasTest, TruncatesTowardZero) {
  const QuotaCase &c = GetParam();
  const Quotas quotas = compute_quotas(c.n, c.pct);
  EXPECT_EQ(quotas.num_historical, c.num_historical);
  EXPECT_EQ(quotas.num_random, c.num_random);
}

// A percentage outside 0 to 1 is accepted and not clamped, as long as both quotas fit in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComputeQuotasTest,
    testing::Values(
        QuotaCase{"Five_Half", 5, 0.5, 2, 3},
        // 100 * 0.29 is 28.999999999999996 in binary floating point.
        QuotaCase{"Hundred_Pct29", 100, 0.29, 28, 72},
        QuotaCase{"One_Half", 1, 0.5, 0, 1},
        QuotaCase{"Ten_Zero", 10, 0.0, 0, 10},
        QuotaCase{"Ten_One", 10, 1.0, 10, 0},
        QuotaCase{"Four_AboveOne", 4, 1.5, 6, -2},
        QuotaCase{"Four_Negative", 4, -0.5, -2, 6},
        QuotaCase{"NegativeN_Half", -3, 0.5, -1, -2},
        QuotaCase{"Int32Min_One", kMinNode, 1.0, kMinNode, 0},
        QuotaCase{"Int32Max_One", kMaxNode, 1.0, kMaxNode, 0}),
    case_name<QuotaCase>);

// Holds no expected quotas, since the call must throw instead of returning.
struct BadQuotaCase {
  std::string name;
  std::int32_t n;
  double pct;
};

class ComputeQuotasRejectsTest : public testing::TestWithParam<BadQuotaCase> {};

TEST_P(ComputeQuotasRejectsTest, ThrowsInvalidArgument) {
  const BadQuotaCase &c = GetParam();
  EXPECT_THROW(compute_quotas(c.n, c.pct), std::invalid_argument);
}

// Infinity times zero is NaN, so a zero n does not rescue an infinite percentage. In the last row
// the product truncates to -2, and subtracting that from the largest n overflows.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComputeQuotasRejectsTest,
    testing::Values(
        BadQuotaCase{"NaN", 2, std::nan("")},
        BadQuotaCase{"PlusInf", 2, std::numeric_limits<double>::infinity()},
        BadQuotaCase{"MinusInf", 2, -std::numeric_limits<double>::infinity()},
        // NaN fails both range comparisons, and with n = -1 the integer it
        // converts to on common hardware leaves num_random in range.
        BadQuotaCase{"NaNWithNegativeN", -1, std::nan("")},
        BadQuotaCase{"ZeroTimesInf", 0,
                     std::numeric_limits<double>::infinity()},
        BadQuotaCase{"HistoricalTooLarge", 2, 1e300},
        BadQuotaCase{"HistoricalTooSmall", 2, -1e300},
        // The product (214) fits; n - 214 does not.
        BadQuotaCase{"RandomBelowRange", kMinNode, -0.0000001},
        BadQuotaCase{"RandomAboveRange", kMaxNode, -0.000000001}),
    case_name<BadQuotaCase>);

} // namespace
