// Stehfest term count and weights of inverse_weeks.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "sorvane/inverse/inverse.hpp"

namespace {

// The cap comes before the rounding, so the largest int32 becomes 18 and cannot overflow when
// rounded up. Rounding goes towards larger values for negative counts too: -1 gives 0 and -3 gives
// -2.
TEST(StehfestTerms, CappedAt18AndRoundedUpToEven) {
    const std::vector<std::pair<std::int32_t, std::int32_t>> cases = {
        {64, 18}, {18, 18}, {17, 18}, {7, 8}, {2, 2}, {1, 2}, {0, 0}, {-1, 0}, {-2, -2},
        {-3, -2}, {std::numeric_limits<std::int32_t>::max(), 18},
        {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min()}};
    for (const auto& [n, ne] : cases) EXPECT_EQ(sorvane::stehfest_terms(n), ne) << n;
}

TEST(StehfestCoefficients, KnownSmallTablesAndLargestTable) {
    const auto v2 = sorvane::stehfest_coefficients(2);
    const std::vector<double> expect2 = {2.0, -2.0};
    const auto v4 = sorvane::stehfest_coefficients(4);
    const std::vector<double> expect4 = {-2.0, 26.0, -48.0, 24.0};
    // The table is indexed from 1, so weight k + 1 is compared with entry k of the expected list.
    for (std::size_t k = 0; k < 2; ++k) EXPECT_NEAR(v2[k + 1], expect2[k], 1e-13);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(v4[k + 1], expect4[k], 1e-12);

    // Exact rational weights, rounded once to double.
    const std::vector<double> expect18 = {
        4.96031746031746e-05, -0.6095734126984127, 274.5940476190476, -26306.956746031745,
        957257.2013888889, -17358694.845833335, 182421222.64722222, -1218533288.309127,
        5491680025.283035, -17362131115.206844, 39455096903.52738, -65266516985.175,
        78730068328.22084, -68556444196.120834, 41984343475.05357, -17160934711.839285,
        4204550039.102679, -467172226.56696427};
    const auto v18 = sorvane::stehfest_coefficients(18);
    // 18 weights plus the entry at index 0.
    ASSERT_EQ(v18.size(), 19u);
    for (std::size_t k = 0; k < 18; ++k) {
        // The weights run from about 5e-5 to 8e10 in size, so only a relative comparison is
        // meaningful for all of them.
        EXPECT_NEAR(v18[k + 1] / expect18[k], 1.0, 1e-13) << "k = " << k + 1;
    }
}

// A count of -2 is already even and stays negative, so the failure is a length_error. It must come
// with an empty list of times as well, which shows that it does not depend on having a time to
// invert.
TEST(InverseWeeks, NegativeTermCountFailsBeforeFIsCalled) {
    int calls = 0;
    const sorvane::ComplexFunction F = [&calls](sorvane::Complex s) {
        ++calls;
        return 1.0 / s;
    };
    for (const std::vector<double>& t : {std::vector<double>{}, std::vector<double>{1.0}}) {
        try {
            sorvane::inverse_weeks(F, t, 0.0, 0.0, -2, {});
            FAIL() << "no exception";
        } catch (const std::length_error& e) {
            // The text is compared exactly, so callers see this wording unchanged.
            EXPECT_EQ(std::string(e.what()), "vector");
        }
    }
    EXPECT_EQ(calls, 0);
}

} // namespace
