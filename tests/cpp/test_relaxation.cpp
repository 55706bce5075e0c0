// Relaxation spectra in the frequency domain: the model's stacked columns against the complex
// formulas and its derivatives against finite differences, and fits that recover known
// parameters of impedance and permittivity spectra.

#include <gtest/gtest.h>

#include "case_names.hpp"

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "sorvane/fit/models/relaxation.hpp"

namespace {

using sorvane::fit::fit_relaxation;
using sorvane::fit::Index;
using sorvane::fit::Matrix;
using sorvane::fit::RelaxationKind;
using sorvane::fit::RelaxationModel;
using sorvane::fit::RelaxationOptions;
using sorvane::fit::RelaxationShape;
using sorvane::fit::Vector;
using Extra = RelaxationModel::Extra;
using Complex = std::complex<double>;

// Spaces n points evenly in the exponent, both ends included. n must be at least 2, since n − 1
// divides. For (−1, 5, 31) the step is 6/30 = 0.2 decade, so i = 5 lands on ω = 1.
Vector log_omega(double lo, double hi, Index n) {
    Vector w(n);
    for (Index i = 0; i < n; ++i) {
        w(i) = std::pow(10.0, lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(n - 1));
    }
    return w;
}

// terms may be 0, which leaves the constant and the extra column. A case with `fixed` set needs
// two terms and an extra other than none, because the test reads any extra but the inductance as
// the conductivity.
struct ModelCase {
    std::string name;
    Index terms;
    RelaxationShape shape;
    bool high;
    Extra extra;
    bool fixed = false; // the second amplitude (by rank) and L or σ0 held
};

std::string describe(const ModelCase& c) { return c.name; }

class RelaxationColumns : public ::testing::TestWithParam<ModelCase> {};

TEST_P(RelaxationColumns, MatchFormulasAndFiniteDifferences) {
    const ModelCase& c = GetParam();
    const Vector omega = log_omega(-1.0, 5.0, 31);
    const Index n = omega.size();
    RelaxationModel model(omega, c.terms, c.shape, c.high, c.extra);
    // NaN marks a coefficient as free: here the first strength and the high-frequency constant.
    // The second strength is held at 2.5 and the extra at the value passed last, which makes the
    // two known coefficients expected below.
    if (c.fixed) {
        model.set_fixed(sorvane::fit::fixed_coefficients({std::nan(""), 2.5}, std::nan(""), c.high,
                                                         static_cast<int>(c.terms)),
                        c.extra == Extra::inductance ? 1e-6 : 3e-10);
    }
    // theta holds the log-rates first, then the shape exponents, and the conductivity's exponent
    // last when it is fitted. The index arithmetic in the rest of the test relies on this order.
    Vector theta(model.parameters());
    for (Index k = 0; k < c.terms; ++k) {
        // Rates 3 and 150 for two terms, so column 0 has τ = 1/3 and column 1 has τ = 1/150:
        // rising rates mean falling τ.
        theta(k) = std::log(3.0 * std::pow(50.0, static_cast<double>(k)));
    }
    for (Index s = 0; s < model.n_shape(); ++s) {
        theta(c.terms + s) = 0.7 - 0.1 * static_cast<double>(s);
    }
    if (model.fit_n()) {
        theta(model.parameters() - 1) = 0.8;
    }
    // Each column stacks the n real parts on top of the n imaginary parts. The derivative matrix
    // has one column per (column, parameter) pair of the structure, not one for each possible
    // pair.
    Matrix basis(2 * n, model.columns());
    Matrix deriv(2 * n, static_cast<Index>(model.derivative_structure().size()));
    model.evaluate(theta, basis, &deriv);
    // The exponents are read back through the model, so one formula below serves every shape,
    // whichever of them theta contains.
    const double a = model.alpha(theta);
    const double b = model.beta(theta);
    for (Index k = 0; k < c.terms; ++k) {
        const double tau = std::exp(-theta(k));
        if (c.fixed) {
            // The held term and L or σ0: their columns are scaled by the values.
            const Index held_term = 0; // rank 2 in ascending τ: the lower rate, column 0
            EXPECT_EQ(model.known_count(), 2);
            if (k == held_term) {
                for (Index i = 0; i < n; ++i) {
                    const Complex psi =
                        2.5 * std::pow(1.0 + std::pow(Complex(0.0, omega(i) * tau), a), -b);
                    EXPECT_NEAR(basis(i, k), psi.real(), 1e-12);
                }
                // A held column already carries its factor 2.5, so the unscaled comparison below
                // would fail for it.
                continue;
            }
        }
        for (Index i = 0; i < n; ++i) {
            const Complex psi = std::pow(1.0 + std::pow(Complex(0.0, omega(i) * tau), a), -b);
            EXPECT_NEAR(basis(i, k), psi.real(), 1e-13);
            EXPECT_NEAR(basis(n + i, k), psi.imag(), 1e-13);
        }
    }
    if (c.fixed) {
        const Index e = model.extra_column();
        for (Index i = 0; i < n; ++i) {
            // Both extras are purely imaginary: +ωL, and −σ0/(ε₀ω^N) with N read from the end of
            // theta. For L = 1e-6 the column runs from 1e-7 at ω = 0.1 to 0.1 at ω = 1e5.
            const double want = c.extra == Extra::inductance
                                    ? omega(i) * 1e-6
                                    : -3e-10 / (sorvane::fit::kVacuumPermittivity *
                                                std::pow(omega(i), theta(model.parameters() - 1)));
            // The tolerance is relative because the column spans several decades; an absolute one
            // would be meaningless at its small end.
            EXPECT_NEAR(basis(n + i, e), want, 1e-12 * std::abs(want));
        }
    }
    // The constant's column follows the terms. It is real, hence ones above and zeros below, and
    // since nothing is computed to get there the comparison is exact.
    if (c.high) {
        EXPECT_EQ(basis.col(c.terms).head(n), Vector::Ones(n));
        EXPECT_EQ(basis.col(c.terms).tail(n), Vector::Zero(n));
    }
    const auto& structure = model.derivative_structure();
    for (std::size_t d = 0; d < structure.size(); ++d) {
        const Index col = structure[d].column;
        const Index par = structure[d].parameter;
        // For entries near one, a central difference with this step has a truncation error of
        // order h² = 1e-12 and a rounding error of about 1e-16/1e-6 = 1e-10, both well below the
        // 1e-7 allowed.
        const double h = 1e-6;
        Vector tp = theta, tm = theta;
        tp(par) += h;
        tm(par) -= h;
        Matrix bp(2 * n, model.columns()), bm(2 * n, model.columns());
        model.evaluate(tp, bp, nullptr);
        model.evaluate(tm, bm, nullptr);
        const Vector fd = (bp.col(col) - bm.col(col)) / (2.0 * h);
        EXPECT_LT((fd - deriv.col(static_cast<Index>(d))).cwiseAbs().maxCoeff(), 1e-7)
            << "column " << col << ", parameter " << par;
    }
    // Every derivative not listed is zero: a parameter moves only its own columns.
    for (Index par = 0; par < model.parameters(); ++par) {
        Vector tp = theta;
        // One-sided and much larger than the step above: no slope is estimated here, the shift
        // only has to be big enough to show in any column that depends on the parameter.
        tp(par) += 1e-3;
        Matrix bp(2 * n, model.columns());
        model.evaluate(tp, bp, nullptr);
        for (Index col = 0; col < model.columns(); ++col) {
            bool listed = false;
            for (const auto& s : structure) {
                listed = listed || (s.column == col && s.parameter == par);
            }
            if (!listed) {
                // Exact equality holds because a column that does not use the parameter is
                // computed from identical inputs both times.
                EXPECT_EQ(bp.col(col), basis.col(col)) << "column " << col << ", parameter " << par;
            }
        }
    }
}

// "conductivity alone" has no terms, so the loops over terms do nothing and the checks fall on the
// constant and the conductivity columns.
INSTANTIATE_TEST_SUITE_P(
    Shapes, RelaxationColumns,
    ::testing::Values(ModelCase{"debye two terms", 2, RelaxationShape::debye, true, Extra::none},
                      ModelCase{"debye inductance", 2, RelaxationShape::debye, true, Extra::inductance},
                      ModelCase{"cole cole", 2, RelaxationShape::cole_cole, false, Extra::none},
                      ModelCase{"cole davidson", 1, RelaxationShape::cole_davidson, true, Extra::none},
                      ModelCase{"havriliak negami conductivity", 2,
                                RelaxationShape::havriliak_negami, true, Extra::conductivity},
                      ModelCase{"conductivity alone", 0, RelaxationShape::havriliak_negami, true,
                                Extra::conductivity},
                      ModelCase{"fixed strength and inductance", 2, RelaxationShape::debye, true,
                                Extra::inductance, true},
                      ModelCase{"fixed strength and conductivity", 2,
                                RelaxationShape::havriliak_negami, true, Extra::conductivity, true}),
    case_names::Described{});

// strength and tau are paired by index and listed with τ ascending, the order in which the test
// expects the fit to number its terms.
struct FitCase {
    std::string name;
    RelaxationKind kind;
    RelaxationShape shape;
    std::vector<double> strength, tau;
    double high, alpha, beta;
    double extra, n; // L, or σ0 and N; 0: none
    int expected_terms;
};

std::string describe(const FitCase& c) { return c.name; }

class RelaxationFit : public ::testing::TestWithParam<FitCase> {};

// 0.2 % noise of |Z| on each part, σ given; the number of terms chosen.
TEST_P(RelaxationFit, RecoversKnownParameters) {
    const FitCase& c = GetParam();
    // Frequencies from 1e-2 to 1e6 at ten per decade (8 decades over 80 steps), turned into
    // angular frequencies by 2π.
    const Vector omega = 2.0 * M_PI * log_omega(-2.0, 6.0, 81);
    const Index n = omega.size();
    const bool perm = c.kind == RelaxationKind::permittivity;
    std::vector<double> w(omega.data(), omega.data() + n), re(n), im(n), sigma(n);
    // A fixed seed repeats the same noise on every run. The standard fixes the generator's output
    // but not the algorithm of the normal distribution, so the draws can differ between standard
    // libraries.
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    for (Index i = 0; i < n; ++i) {
        Complex z = c.high;
        for (std::size_t k = 0; k < c.tau.size(); ++k) {
            // With α = β = 1 this is the Debye term strength/(1 + iωτ), which at ωτ = 1 equals
            // strength·(1 − i)/2.
            z += c.strength[k] *
                 std::pow(1.0 + std::pow(Complex(0.0, omega(i) * c.tau[k]), c.alpha), -c.beta);
        }
        if (c.extra != 0.0 && !perm) {
            z += Complex(0.0, omega(i) * c.extra);
        }
        if (c.extra != 0.0 && perm) {
            z -= Complex(0.0, c.extra / (sorvane::fit::kVacuumPermittivity * std::pow(omega(i), c.n)));
        }
        const auto u = static_cast<std::size_t>(i);
        // Taken from the noise-free z, after the extra has been added, and shared by both parts:
        // |z| = 100 gives σ = 0.2.
        sigma[u] = 2e-3 * std::abs(z);
        re[u] = z.real() + sigma[u] * normal(rng);
        im[u] = z.imag() + sigma[u] * normal(rng);
    }
    RelaxationOptions o;
    o.kind = c.kind;
    o.shape = c.shape;
    o.sigma = sigma;
    // The fit is told whether an inductance or a conductivity is present, but not how many terms
    // there are.
    o.inductance = c.extra != 0.0 && !perm;
    o.conductivity = c.extra != 0.0 && perm;
    const auto r = fit_relaxation(w, re, im, o);
    ASSERT_TRUE(r.success) << r.message;
    // Stops here on a wrong count, since the numbered names looked up below would then be missing
    // or belong to other terms.
    ASSERT_EQ(r.n_components, c.expected_terms) << r.message;
    auto value = [&](const std::string& name) {
        for (std::size_t i = 0; i < r.names.size(); ++i) {
            if (r.names[i] == name) return std::make_pair(r.values[i], r.stderrs[i]);
        }
        // A missing name is recorded as a failure, and the zeros returned let the remaining
        // parameters still be checked.
        ADD_FAILURE() << "no parameter " << name;
        return std::make_pair(0.0, 0.0);
    };
    auto near = [&](const std::string& name, double truth) {
        const auto [v, e] = value(name);
        // Five standard errors leave room for the noise. The tiny second term keeps the bound
        // above zero if a standard error is zero; a NaN standard error fails the comparison.
        EXPECT_LT(std::abs(v - truth), 5.0 * e + 1e-12 * std::abs(truth)) << name << " = " << v
                                                                          << " ± " << e;
    };
    const std::string s = perm ? "delta_eps" : "R";
    for (std::size_t k = 0; k < c.tau.size(); ++k) {
        near(s + std::to_string(k + 1), c.strength[k]);
        near("tau" + std::to_string(k + 1), c.tau[k]);
    }
    near(perm ? "eps_inf" : "R_inf", c.high);
    // Exponents are looked up just for the shapes that leave them free; a Debye case checks
    // neither.
    if (c.shape == RelaxationShape::havriliak_negami || c.shape == RelaxationShape::cole_cole) {
        near("alpha", c.alpha);
    }
    if (c.shape == RelaxationShape::havriliak_negami || c.shape == RelaxationShape::cole_davidson) {
        near("beta", c.beta);
    }
    if (c.extra != 0.0) {
        near(perm ? "sigma0" : "L", c.extra);
    }
    if (perm && c.extra != 0.0) {
        near("n", c.n);
    }
}

// In the inductance case ωL reaches 2π·1e6 · 2e-6 ≈ 12.6 at the top frequency, more than the
// constant 5, so L is well determined by the data.
INSTANTIATE_TEST_SUITE_P(
    Spectra, RelaxationFit,
    ::testing::Values(
        FitCase{"impedance three rc", RelaxationKind::impedance, RelaxationShape::debye,
                {100.0, 250.0, 60.0}, {1e-5, 1e-3, 0.3}, 20.0, 1.0, 1.0, 0.0, 0.0, 3},
        FitCase{"impedance inductance", RelaxationKind::impedance, RelaxationShape::debye,
                {50.0, 80.0}, {2e-6, 1e-2}, 5.0, 1.0, 1.0, 2e-6, 0.0, 2},
        FitCase{"havriliak negami conductivity", RelaxationKind::permittivity,
                RelaxationShape::havriliak_negami, {30.0}, {1e-3}, 3.0, 0.7, 0.5, 1e-10, 0.9, 1},
        FitCase{"cole cole two", RelaxationKind::permittivity, RelaxationShape::cole_cole,
                {4.0, 10.0}, {1e-5, 1e-1}, 2.5, 0.8, 1.0, 0.0, 0.0, 2}),
    case_names::Described{});

} // namespace
