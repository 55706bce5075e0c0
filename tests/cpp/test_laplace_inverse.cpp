// The numerical inverse Laplace transforms: weights, node layout, accuracy per method, the
// poisoning of times by non-finite values, and the threaded paths.

#include <gtest/gtest.h>

#include "case_names.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "sorvane/inverse/inverse.hpp"
#include "sorvane/inverse/laplace_inverse.hpp"

namespace {

using C = std::complex<double>;
using sorvane::InverseMethod;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Both ends are included, so n must be at least 2: with n = 1 the division is 0 / 0 and the only
// point is NaN.
std::vector<double> linspace(double a, double b, int n) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) out.push_back(a + (b - a) * i / (n - 1));
    return out;
}

// Keeps the order of the nodes, which inverse_combine relies on to match each value with its time
// and term.
std::vector<C> sample(const std::function<C(C)>& F, const std::vector<C>& nodes) {
    std::vector<C> values(nodes.size());
    std::transform(nodes.begin(), nodes.end(), values.begin(), F);
    return values;
}

TEST(StehfestWeights, ExactSmallTables) {
    const std::vector<std::vector<double>> expect = {
        {2.0, -2.0},
        {-2.0, 26.0, -48.0, 24.0},
        {1.0, -49.0, 366.0, -858.0, 810.0, -270.0},
        {-1.0 / 3.0, 145.0 / 3.0, -906.0, 16394.0 / 3.0, -43130.0 / 3.0, 18730.0, -35840.0 / 3.0,
         8960.0 / 3.0}};
    for (const auto& e : expect) {
        const std::vector<double> v = sorvane::stehfest_weights(static_cast<int>(e.size()));
        ASSERT_EQ(v.size(), e.size());
        // Exact equality is possible because each expected entry is an integer or a quotient of
        // two exact integers, hence the true weight rounded once. The index starts at 0 here,
        // while stehfest_coefficients starts at 1.
        for (std::size_t k = 0; k < e.size(); ++k) EXPECT_EQ(v[k], e[k]) << e.size() << " " << k;
    }
}

// F = 1 and F = 1/s are inverted exactly by exact weights: Σ V_k = 0 and Σ V_k/k = 1. With
// weights reaching 8e10 at n = 18, only weights off by no more than their rounding pass.
TEST(StehfestWeights, MomentIdentitiesAndAgreementWithCore) {
    for (int n = 2; n <= 18; n += 2) {
        const std::vector<double> v = sorvane::stehfest_weights(n);
        // Where long double is wider than double, the sums add little rounding of their own, so
        // what remains is mostly the error of the weights.
        long double sum = 0.0L, first = 0.0L, scale = 0.0L;
        for (int k = 1; k <= n; ++k) {
            sum += v[k - 1];
            first += static_cast<long double>(v[k - 1]) / k;
            // The sum of absolute weights sets the size of the allowed error. For n = 2 the
            // weights 2 and -2 give a scale of 4 and a bound of about 8.9e-16.
            scale += std::fabs(v[k - 1]);
        }
        const long double eps = std::numeric_limits<double>::epsilon();
        EXPECT_LE(std::fabs(sum), eps * scale) << n;
        EXPECT_LE(std::fabs(first - 1.0L), eps * scale) << n;
        const std::vector<double> core = sorvane::stehfest_coefficients(n);
        // The two tables differ by one in their index. The ratio makes the comparison relative,
        // which suits weights of very different sizes.
        for (int k = 1; k <= n; ++k) EXPECT_NEAR(core[k] / v[k - 1], 1.0, 1e-12) << n << " " << k;
    }
}

struct TermsCase {
    InverseMethod method;
    int terms;
    bool valid;
};

// Builds the readable description of a case from its method and term count, and marks the counts
// that must be refused.
std::string describe(const TermsCase& c) {
    return case_names::label(sorvane::inverse_method_name(c.method), c.terms) +
           (c.valid ? "" : ", refused");
}
// GoogleTest finds this overload by the argument's type and uses it in place of a dump of the
// struct's bytes.
void PrintTo(const TermsCase& c, std::ostream* os) { *os << describe(c); }

class Terms : public ::testing::TestWithParam<TermsCase> {};

// An allowed count must pass the check on its own and also give a rule with exactly that many
// terms. A refused count must fail while the rule is being built.
TEST_P(Terms, AllowedCounts) {
    const TermsCase c = GetParam();
    if (c.valid) {
        EXPECT_NO_THROW(sorvane::check_inverse_terms(c.method, c.terms));
        EXPECT_EQ(sorvane::make_inverse_rule(c.method, c.terms).terms(),
                  static_cast<std::size_t>(c.terms));
    } else {
        try {
            sorvane::make_inverse_rule(c.method, c.terms);
            FAIL() << "no exception";
        } catch (const std::invalid_argument& e) {
            const std::string msg = e.what();
            // The message has to name both the method and the count, so that a user can tell which
            // setting was refused.
            EXPECT_NE(msg.find(sorvane::inverse_method_name(c.method)), std::string::npos) << msg;
            EXPECT_NE(msg.find(std::to_string(c.terms)), std::string::npos) << msg;
        }
    }
}

// The counts sit at the edges of what each method accepts. De Hoog's 40 lies between the accepted
// 3 and 401, and Stehfest's 15 between 2 and 18, so these two are refused for being even or odd
// and not for their size.
INSTANTIATE_TEST_SUITE_P(
    Inverse, Terms,
    ::testing::Values(TermsCase{InverseMethod::talbot, 2, true},
                      TermsCase{InverseMethod::talbot, 200, true},
                      TermsCase{InverseMethod::talbot, 1, false},
                      TermsCase{InverseMethod::talbot, 201, false},
                      TermsCase{InverseMethod::dehoog, 3, true},
                      TermsCase{InverseMethod::dehoog, 401, true},
                      TermsCase{InverseMethod::dehoog, 40, false},
                      TermsCase{InverseMethod::dehoog, 1, false},
                      TermsCase{InverseMethod::euler, 3, true},
                      TermsCase{InverseMethod::euler, 40, true},
                      TermsCase{InverseMethod::euler, 2, false},
                      TermsCase{InverseMethod::euler, 10002, false},
                      TermsCase{InverseMethod::stehfest, 2, true},
                      TermsCase{InverseMethod::stehfest, 18, true},
                      TermsCase{InverseMethod::stehfest, 20, false},
                      TermsCase{InverseMethod::stehfest, 15, false},
                      TermsCase{InverseMethod::stehfest, 0, false}),
    case_names::Described{});

// The round trip also proves that no two methods share a name. The capitalised spelling is
// refused.
TEST(InverseMethodNames, RoundTripAndUnknown) {
    for (InverseMethod m : {InverseMethod::talbot, InverseMethod::dehoog, InverseMethod::euler,
                            InverseMethod::stehfest}) {
        EXPECT_EQ(sorvane::parse_inverse_method(sorvane::inverse_method_name(m)), m);
    }
    EXPECT_THROW(sorvane::parse_inverse_method("Talbot"), std::invalid_argument);
}

// Each method against an exact inverse over t = 0.5 … 15 at its default terms, error
// measured as |error| / max(1, |f|); the step only for |t − 1| ≥ 0.1.
struct AccuracyCase {
    const char* name;
    InverseMethod method;
    std::function<C(C)> F;
    std::function<double(double)> f;
    double tol;
    // Set for a transform whose inverse jumps at t = 1, where no method can be held to a
    // tolerance.
    bool step;
};

// Prints the name alone, since the function members have no readable form.
void PrintTo(const AccuracyCase& c, std::ostream* os) { *os << c.name; }

class Accuracy : public ::testing::TestWithParam<AccuracyCase> {};

TEST_P(Accuracy, DefaultTerms) {
    const AccuracyCase& c = GetParam();
    std::vector<double> t;
    // 117 points from 0.5 to 15 are 14.5 / 116 = 0.125 apart. For a step the filter therefore
    // drops only t = 1 itself, as 0.875 and 1.125 are far enough away.
    for (double x : linspace(0.5, 15.0, 117)) {
        if (!c.step || std::fabs(x - 1.0) >= 0.1) t.push_back(x);
    }
    // These times lie closer to the jump than the grid does. They come after 15, so the list of
    // times is not sorted in the step cases.
    if (c.step) t.insert(t.end(), {0.9, 1.1});
    // No term count is passed, so the method's default is what gets tested.
    const std::vector<double> f = sorvane::invert_laplace(c.F, t, c.method);
    double worst = 0.0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const double exact = c.f(t[i]);
        worst = std::max(worst, std::fabs(f[i] - exact) / std::max(1.0, std::fabs(exact)));
    }
    EXPECT_LE(worst, c.tol) << c.name;
}

// The Euler-Mascheroni constant, which appears in the transform of ln t: -(kEuler + ln s) / s.
const double kEuler = 0.5772156649015329;

// The tolerances follow what each method can do. Smooth inverses get tight bounds, while the
// steps, whose transform is exp(-s) / s, converge more slowly and get 1e-5 for de Hoog and 1e-3
// for Euler. Stehfest gets 1e-4 even for a smooth function, because its large weights of
// alternating sign cancel many digits.
INSTANTIATE_TEST_SUITE_P(
    Inverse, Accuracy,
    ::testing::Values(
        AccuracyCase{"talbot t e^-t", InverseMethod::talbot,
                     [](C s) { return 1.0 / ((s + 1.0) * (s + 1.0)); },
                     [](double t) { return t * std::exp(-t); }, 1e-12, false},
        AccuracyCase{"talbot ln t", InverseMethod::talbot,
                     [](C s) { return -(kEuler + std::log(s)) / s; },
                     [](double t) { return std::log(t); }, 1e-11, false},
        AccuracyCase{"talbot J0(2 sqrt t)", InverseMethod::talbot,
                     [](C s) { return std::exp(-1.0 / s) / s; },
                     [](double t) { return std::cyl_bessel_j(0.0, 2.0 * std::sqrt(t)); }, 1e-11,
                     false},
        AccuracyCase{"dehoog ln t", InverseMethod::dehoog,
                     [](C s) { return -(kEuler + std::log(s)) / s; },
                     [](double t) { return std::log(t); }, 1e-11, false},
        AccuracyCase{"dehoog sin", InverseMethod::dehoog, [](C s) { return 1.0 / (s * s + 1.0); },
                     [](double t) { return std::sin(t); }, 1e-10, false},
        AccuracyCase{"dehoog J0", InverseMethod::dehoog,
                     [](C s) { return 1.0 / std::sqrt(s * s + 1.0); },
                     [](double t) { return std::cyl_bessel_j(0.0, t); }, 1e-10, false},
        AccuracyCase{"dehoog step", InverseMethod::dehoog, [](C s) { return std::exp(-s) / s; },
                     [](double t) { return t > 1.0 ? 1.0 : 0.0; }, 1e-5, true},
        AccuracyCase{"euler sin", InverseMethod::euler, [](C s) { return 1.0 / (s * s + 1.0); },
                     [](double t) { return std::sin(t); }, 1e-8, false},
        AccuracyCase{"euler step", InverseMethod::euler, [](C s) { return std::exp(-s) / s; },
                     [](double t) { return t > 1.0 ? 1.0 : 0.0; }, 1e-3, true},
        AccuracyCase{"stehfest e^-t", InverseMethod::stehfest,
                     [](C s) { return 1.0 / (s + 1.0); }, [](double t) { return std::exp(-t); },
                     1e-4, false}),
    [](const auto& info) { return case_names::identifier(info.param.name); });

// The nodes for time t are the rule's nodes divided by t, stored one time after another: term k of
// time i is at i * 8 + k. Zero, negative, NaN and infinite times keep their place in the array,
// filled with NaN, so the positions of the other times do not shift.
TEST(InverseNodes, ScaleAsOneOverTAndInvalidTimesGiveNaN) {
    const sorvane::InverseRule rule = sorvane::make_inverse_rule(InverseMethod::talbot, 8);
    const std::vector<double> t = {1.0, 4.0, 0.0, -1.0, kNaN, kInf};
    const std::vector<C> nodes = sorvane::inverse_nodes(rule, t);
    ASSERT_EQ(nodes.size(), t.size() * 8);
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_EQ(nodes[k], rule.nodes[k]);
        // Dividing by 4 only changes the exponent, so exact equality holds.
        EXPECT_EQ(nodes[8 + k], rule.nodes[k] / 4.0);
        for (std::size_t i = 2; i < t.size(); ++i) EXPECT_TRUE(std::isnan(nodes[i * 8 + k].real()));
    }
    // Invalid times are NaN whatever the values, and are not blamed on F.
    std::size_t poisoned = 99;
    const std::vector<double> f =
        sorvane::inverse_combine(rule, t, std::vector<C>(nodes.size(), C(1.0, 0.0)), &poisoned);
    EXPECT_EQ(poisoned, 0u);
    for (std::size_t i = 2; i < t.size(); ++i) EXPECT_TRUE(std::isnan(f[i]));
    // Five values cannot match 6 times with 8 terms each, so the call must refuse them.
    EXPECT_THROW(sorvane::inverse_combine(rule, t, std::vector<C>(5)), std::invalid_argument);
}

// Takes the method as its parameter, so that the same check runs for each of the four.
class Poisoning : public ::testing::TestWithParam<InverseMethod> {};

} // namespace

namespace sorvane {
// Must stand in the enum's own namespace: GoogleTest looks it up through the argument's type and
// would not find it in the unnamed namespace. That is why the unnamed namespace is closed and
// opened again around it.
void PrintTo(InverseMethod m, std::ostream* os) { *os << inverse_method_name(m); }
} // namespace sorvane

namespace {

// A non-finite value makes only its own time NaN; the other times are bit for bit those of
// a clean run.
TEST_P(Poisoning, OnlyTheTimesThatUseABadValue) {
    const sorvane::InverseRule rule =
        sorvane::make_inverse_rule(GetParam(), sorvane::default_inverse_terms(GetParam()));
    const std::vector<double> t = {0.5, 1.0, 2.0, 3.0};
    const std::vector<C> values =
        sample([](C s) { return 1.0 / (s + 1.0); }, sorvane::inverse_nodes(rule, t));
    // The reference uses the same rule and nodes, so any difference in the times without a bad
    // value can only come from the bad values of the others.
    const std::vector<double> clean = sorvane::inverse_combine(rule, t, values);
    std::vector<C> bad = values;
    const std::size_t k = rule.terms();
    // One NaN in the middle term of the second time, then an infinity in the first term of the
    // fourth. The infinity is only in the imaginary part, so a check of real parts alone would
    // miss it.
    bad[1 * k + k / 2] = C(kNaN, 0.0);
    bad[3 * k] = C(0.0, kInf);
    std::size_t poisoned = 0;
    const std::vector<double> f = sorvane::inverse_combine(rule, t, bad, &poisoned);
    // The count covers the two spoiled times. All four times are valid, so none is NaN for its own
    // sake.
    EXPECT_EQ(poisoned, 2u);
    EXPECT_EQ(f[0], clean[0]);
    EXPECT_TRUE(std::isnan(f[1]));
    EXPECT_EQ(f[2], clean[2]);
    EXPECT_TRUE(std::isnan(f[3]));
}

INSTANTIATE_TEST_SUITE_P(Inverse, Poisoning,
                         ::testing::Values(InverseMethod::talbot, InverseMethod::dehoog,
                                           InverseMethod::euler, InverseMethod::stehfest),
                         [](const auto& info) {
                             // The names of parameterised tests may hold only letters, digits and
                             // underscores, and the method names are used as they are.
                             return std::string(sorvane::inverse_method_name(info.param));
                         });

// With weights ±2·ln2 the result 2·ln2·(v1 − v2) is far below the products' rounding; the
// sum must carry the products' low parts to get it right.
TEST(InverseCombine, SumsProductsWithoutCancellationLoss) {
    const sorvane::InverseRule rule = sorvane::make_inverse_rule(InverseMethod::stehfest, 2);
    // The expected value factors out a common weight, which is valid only if the two weights are
    // exact opposites.
    ASSERT_EQ(rule.weights[0], -rule.weights[1]);
    // The next double after 1, so the two values differ by 2^-52, about 2.2e-16.
    const double v1 = 1.0 + std::ldexp(1.0, -52);
    const std::vector<double> f =
        sorvane::inverse_combine(rule, {1.0}, {C(v1, 0.0), C(1.0, 0.0)});
    // The subtraction is exact and leaves a power of two. The result is about 1.386 * 2.2e-16 =
    // 3.1e-16, while doubles near 1.386 are 2.2e-16 apart, so subtracting rounded products could
    // not come within 1e-15 of it in relative terms.
    const long double exact = static_cast<long double>(rule.weights[0].real()) *
                              (static_cast<long double>(v1) - 1.0L);
    EXPECT_NEAR(f[0] / static_cast<double>(exact), 1.0, 1e-15);
}

// A zero transform makes the quotient-difference table divide by zero; de Hoog then falls
// back to the plain series instead of returning NaN.
TEST(DeHoog, ZeroTransformGivesZero) {
    const std::vector<double> f = sorvane::invert_laplace([](C) { return C(0.0, 0.0); },
                                                          {0.5, 1.0, 7.0}, InverseMethod::dehoog);
    // Exact comparison also fails on NaN, which is what a division by zero left in the table would
    // produce.
    for (double v : f) EXPECT_EQ(v, 0.0);
}

// 5000 times with 41 terms give 205000 nodes, enough to share among workers. Results must be equal
// bit for bit, so the number of threads may not change how any time is computed.
TEST(InverseThreads, SameResultOnWorkersAndStopFlagInterrupts) {
    const sorvane::InverseRule rule = sorvane::make_inverse_rule(InverseMethod::dehoog, 41);
    // Starts at 0.1 because an invalid time would give NaN, and vectors that hold NaN never
    // compare equal.
    const std::vector<double> t = linspace(0.1, 30.0, 5000);
    const std::vector<C> nodes1 = sorvane::inverse_nodes(rule, t, 1);
    const std::vector<C> nodes3 = sorvane::inverse_nodes(rule, t, 3);
    EXPECT_EQ(nodes1, nodes3);
    const std::vector<C> values = sample([](C s) { return 1.0 / (s * s + 1.0); }, nodes1);
    EXPECT_EQ(sorvane::inverse_combine(rule, t, values, nullptr, 1),
              sorvane::inverse_combine(rule, t, values, nullptr, 3));
    sorvane::RunControl ctl;
    // The flag is set before either call, so the outcome does not depend on how the threads are
    // scheduled. It stays set, and both functions have to report it.
    ctl.stop.store(true);
    EXPECT_THROW(sorvane::inverse_nodes(rule, t, 2, &ctl), sorvane::Interrupted);
    EXPECT_THROW(sorvane::inverse_combine(rule, t, values, nullptr, 2, &ctl), sorvane::Interrupted);
}

} // namespace
