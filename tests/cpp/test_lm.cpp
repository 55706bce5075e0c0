// The Levenberg–Marquardt loop on small problems with known answers, through a dense
// evaluator: optima inside and on the box, the exits (non-finite start, iteration limit,
// degenerate point, abandoned start) and the stop flag.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>

#include "sorvane/fit/engine/lm.hpp"
#include "sorvane/fit/engine/householder.hpp"

namespace {

using sorvane::fit::Index;
using sorvane::fit::LmEvaluator;
using sorvane::fit::LmOptions;
using sorvane::fit::LmResult;
using sorvane::fit::LmStatus;
using sorvane::fit::Matrix;
using sorvane::fit::TallQR;
using sorvane::fit::Vector;

constexpr double kInf = std::numeric_limits<double>::infinity();

// A residual and its Jacobian as functions; the factor from a Householder QR of the scaled
// Jacobian, as variable projection forms it.
struct Problem {
    Index n = 0, p = 0;
    std::function<Vector(const Vector&)> residual;
    std::function<Matrix(const Vector&)> jacobian;
};

class Dense : public LmEvaluator {
public:
    explicit Dense(Problem pr) : pr_(std::move(pr)), qr_(pr_.n, pr_.p) {}
    Index parameters() const override { return pr_.p; }
    double evaluate(const Vector& theta) override {
        ++evaluations;
        trial_theta_ = theta;
        trial_r_ = pr_.residual(theta);
        const double c = trial_r_.squaredNorm();
        return std::isfinite(c) ? c : kInf;
    }
    void accept() override {
        std::swap(theta_, trial_theta_);
        std::swap(r_, trial_r_);
    }
    void linearise(Vector& gradient) override {
        j_ = pr_.jacobian(theta_);
        gradient = j_.transpose() * r_;
    }
    void drop(Index k) override {
        j_.col(k).setZero();
        ++drops;
    }
    double column_norm(Index k) const override { return j_.col(k).norm(); }
    void factor(const Vector& scale, Matrix& r, Vector& qtr) override {
        const Matrix js = j_ * scale.cwiseInverse().asDiagonal();
        qr_.compute(js, false, 0.0);
        Vector u = r_;
        qr_.apply_qt(u);
        r = qr_.r();
        qtr = u.head(pr_.p);
    }
    bool degenerate(const Vector& theta) override {
        return degenerate_below > 0.0 && theta(0) < degenerate_below;
    }

    int evaluations = 0;
    int drops = 0;
    double degenerate_below = 0.0;

private:
    Problem pr_;
    TallQR qr_;
    Vector theta_, trial_theta_, r_, trial_r_;
    Matrix j_;
};

Vector vec(std::initializer_list<double> v) {
    Vector out(static_cast<Index>(v.size()));
    Index i = 0;
    for (double x : v) out(i++) = x;
    return out;
}

// Rosenbrock's valley as least squares: r = (10(θ₁ − θ₀²), 1 − θ₀), optimum (1, 1).
Problem rosenbrock() {
    return {2, 2,
            [](const Vector& x) { return vec({10.0 * (x(1) - x(0) * x(0)), 1.0 - x(0)}); },
            [](const Vector& x) {
                Matrix j(2, 2);
                j << -20.0 * x(0), 10.0, -1.0, 0.0;
                return j;
            }};
}

// y = 2·exp(−0.7·t) without noise, θ = (amplitude, rate): the exact optimum, cost 0.
Problem exponential() {
    return {12, 2,
            [](const Vector& x) {
                Vector r(12);
                for (Index i = 0; i < 12; ++i) {
                    const double t = 0.5 * static_cast<double>(i);
                    r(i) = 2.0 * std::exp(-0.7 * t) - x(0) * std::exp(-x(1) * t);
                }
                return r;
            },
            [](const Vector& x) {
                Matrix j(12, 2);
                for (Index i = 0; i < 12; ++i) {
                    const double t = 0.5 * static_cast<double>(i);
                    const double e = std::exp(-x(1) * t);
                    j(i, 0) = -e;
                    j(i, 1) = x(0) * t * e;
                }
                return j;
            }};
}

// r = (θ₀ − 3, θ₁ + 1, θ₀ − θ₁ − 2): in [0, 2]², θ₀ stops at its upper bound; θ₁ then sits
// at its inner optimum 0, which is also its lower bound.
Problem outside_the_box() {
    return {3, 2, [](const Vector& x) { return vec({x(0) - 3.0, x(1) + 1.0, x(0) - x(1) - 2.0}); },
            [](const Vector&) {
                Matrix j(3, 2);
                j << 1.0, 0.0, 0.0, 1.0, 1.0, -1.0;
                return j;
            }};
}

// ln θ₀: not finite at θ₀ = 0.
Problem logarithm() {
    return {1, 1, [](const Vector& x) { return vec({std::log(x(0))}); },
            [](const Vector& x) { return Matrix::Constant(1, 1, 1.0 / x(0)); }};
}

struct Case {
    const char* name;
    Problem (*problem)();
    Vector start, lower, upper;
    int max_iterations;
    double abandon_cost;
    double degenerate_below;
    LmStatus status;
    Vector optimum; // empty: not checked
    double cost;    // NaN: not checked
    int abandon_after = 5;
    int abandoned_at = 0; // the iteration an abandoned start stops at
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LmCase : public ::testing::TestWithParam<Case> {};

TEST_P(LmCase, EndsWhereExpected) {
    const Case& c = GetParam();
    Dense ev(c.problem());
    ev.degenerate_below = c.degenerate_below;
    LmOptions o;
    o.max_iterations = c.max_iterations;
    o.abandon_cost = c.abandon_cost;
    o.abandon_after = c.abandon_after;
    const LmResult r = sorvane::fit::levenberg_marquardt(ev, c.start, c.lower, c.upper, o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.nfev, ev.evaluations);
    if (c.optimum.size() > 0) {
        ASSERT_EQ(r.theta.size(), c.optimum.size());
        for (Index k = 0; k < c.optimum.size(); ++k) {
            EXPECT_NEAR(r.theta(k), c.optimum(k), 1e-9) << k;
        }
    }
    if (!std::isnan(c.cost)) {
        EXPECT_NEAR(r.cost, c.cost, 1e-12);
    }
    // Never outside the box.
    EXPECT_TRUE(((r.theta - c.lower).array() >= 0.0).all());
    EXPECT_TRUE(((c.upper - r.theta).array() >= 0.0).all());
    // A parameter held at a bound by the descent direction takes no part in the step.
    const bool on_bound = c.status == LmStatus::converged &&
                          ((c.optimum - c.lower).array() == 0.0).any();
    if (on_bound) {
        EXPECT_GT(ev.drops, 0);
    }
    if (c.status == LmStatus::non_finite) {
        EXPECT_EQ(r.iterations, 0);
        EXPECT_EQ(r.nfev, 1);
    }
    if (c.status == LmStatus::max_iterations) {
        EXPECT_EQ(r.iterations, c.max_iterations);
    }
    if (c.status == LmStatus::abandoned) {
        EXPECT_EQ(r.iterations, c.abandoned_at);
        EXPECT_GT(r.cost, c.abandon_cost);
    }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Problems, LmCase,
    ::testing::Values(
        Case{"rosenbrock", rosenbrock, vec({-1.2, 1.0}), vec({-5, -5}), vec({5, 5}), 200, kInf,
             0.0, LmStatus::converged, vec({1.0, 1.0}), 0.0},
        Case{"exact_exponential", exponential, vec({1.0, 0.2}), vec({0, 0}), vec({10, 10}), 200,
             kInf, 0.0, LmStatus::converged, vec({2.0, 0.7}), 0.0},
        // Both bounds active: the step of the held parameter must not leave the box.
        Case{"optimum_on_the_bounds", outside_the_box, vec({1.0, 1.0}), vec({0, 0}), vec({2, 2}),
             200, kInf, 0.0, LmStatus::converged, vec({2.0, 0.0}), 2.0},
        Case{"start_clamped_into_the_box", outside_the_box, vec({9.0, -9.0}), vec({0, 0}),
             vec({2, 2}), 200, kInf, 0.0, LmStatus::converged, vec({2.0, 0.0}), 2.0},
        Case{"non_finite_start", logarithm, vec({-1.0}), vec({0.0}), vec({2.0}), 200, kInf, 0.0,
             LmStatus::non_finite, vec({0.0}), kNaN},
        Case{"iteration_limit", rosenbrock, vec({-1.2, 1.0}), vec({-5, -5}), vec({5, 5}), 2, kInf,
             0.0, LmStatus::max_iterations, Vector(), kNaN},
        // Far above the best, a start is given up after two steps; near it (the cost after
        // two steps is 2.94, after three 2.92), only at abandon_after.
        Case{"abandoned_far_above_the_best_cost", rosenbrock, vec({-1.2, 1.0}), vec({-5, -5}),
             vec({5, 5}), 200, 1e-30, 0.0, LmStatus::abandoned, Vector(), kNaN, 5, 2},
        Case{"abandoned_near_the_best_cost", rosenbrock, vec({-1.2, 1.0}), vec({-5, -5}),
             vec({5, 5}), 200, 2.0, 0.0, LmStatus::abandoned, Vector(), kNaN, 3, 3},
        Case{"degenerate_point", rosenbrock, vec({-1.2, 1.0}), vec({-5, -5}), vec({5, 5}), 200,
             kInf, 10.0, LmStatus::degenerate, Vector(), kNaN}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LmInput, SizesMustMatchTheEvaluator) {
    Dense ev(rosenbrock());
    EXPECT_THROW(sorvane::fit::levenberg_marquardt(ev, vec({1.0}), vec({-5, -5}), vec({5, 5}),
                                                   LmOptions{}),
                 std::invalid_argument);
    EXPECT_THROW(sorvane::fit::levenberg_marquardt(ev, vec({1.0, 1.0}), vec({-5}), vec({5, 5}),
                                                   LmOptions{}),
                 std::invalid_argument);
    EXPECT_EQ(ev.evaluations, 0);
}

// The stop flag, set before the loop or by another thread during it, ends the loop by
// throwing Interrupted.
TEST(LmStop, FlagThrowsInterrupted) {
    sorvane::RunControl ctl;
    ctl.stop = true;
    Dense before(rosenbrock());
    EXPECT_THROW(sorvane::fit::levenberg_marquardt(before, vec({-1.2, 1.0}), vec({-5, -5}),
                                                   vec({5, 5}), LmOptions{}, &ctl),
                 sorvane::Interrupted);

    // Set while the loop runs: from inside an evaluation, as a signal handler would.
    class Stopping : public Dense {
    public:
        Stopping(Problem p, sorvane::RunControl& c) : Dense(std::move(p)), ctl_(c) {}
        double evaluate(const Vector& theta) override {
            if (evaluations == 3) {
                ctl_.stop = true;
            }
            return Dense::evaluate(theta);
        }

    private:
        sorvane::RunControl& ctl_;
    };
    sorvane::RunControl during;
    Stopping ev(rosenbrock(), during);
    EXPECT_THROW(sorvane::fit::levenberg_marquardt(ev, vec({-1.2, 1.0}), vec({-5, -5}),
                                                   vec({5, 5}), LmOptions{}, &during),
                 sorvane::Interrupted);
    EXPECT_EQ(ev.evaluations, 4);
}

} // namespace
