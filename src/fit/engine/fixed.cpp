// Fixed coefficients of sums of terms: which columns they are, and their scaling.

#include "sorvane/fit/engine/fixed.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <numeric>
#include <stdexcept>
#include <string>

namespace sorvane::fit {

// Lets the amplitudes and the offset of a sum of terms be held at given values, with NaN marking a
// free one. fixed_coefficients checks the request and leaves the amplitude list empty when none is
// fixed. mark_known finds the columns held at the current rates, and scale_known multiplies them
// and their derivatives by the held values. TermCoefficients keeps the request from set and
// recomputes the rates from theta on each use, because a fixed amplitude belongs to a rank by
// decay time, not to a column.
FixedCoefficients fixed_coefficients(const std::vector<double>& amplitudes, double offset,
                                     bool has_offset, int terms) {
    FixedCoefficients f;
    f.offset = offset;
    if (!std::isnan(offset) && (!has_offset || !std::isfinite(offset))) {
        throw std::invalid_argument(has_offset ? "a fixed offset must be finite"
                                               : "a fixed offset needs the offset in the model");
    }
    bool any = false;
    for (double a : amplitudes) {
        if (std::isinf(a)) {
            throw std::invalid_argument("fixed amplitudes must be finite");
        }
        any = any || !std::isnan(a);
    }
    if (any) {
        if (terms < 0) {
            throw std::invalid_argument("fixing an amplitude needs a fixed number of terms");
        }
        if (amplitudes.size() != static_cast<std::size_t>(terms)) {
            throw std::invalid_argument("fixed amplitudes: one entry per term (" +
                                        std::to_string(terms) + "), NaN where free");
        }
        f.amplitudes = amplitudes;
    }
    return f;
}

Index FixedCoefficients::count() const {
    Index n = std::isnan(offset) ? 0 : 1;
    for (double a : amplitudes) {
        n += std::isnan(a) ? 0 : 1;
    }
    return n;
}

namespace {

// Column of the term at each rank: descending rate (ascending decay time), ties by column.
void rank_terms(const double* rates, Index k, std::vector<Index>& order) {
    order.resize(static_cast<std::size_t>(k));
    std::iota(order.begin(), order.end(), Index{0});
    // Rates {0.5, 4, 1} give the order {1, 2, 0}, so the first fixed amplitude goes to column 1,
    // the fastest term.
    std::stable_sort(order.begin(), order.end(), [&](Index a, Index b) {
        // NaN rates sort last, which keeps the ordering strict and weak.
        const double ra = rates[a];
        const double rb = rates[b];
        if (std::isnan(ra) || std::isnan(rb)) {
            return !std::isnan(ra) && std::isnan(rb);
        }
        return ra > rb;
    });
}

} // namespace

// known must already have one entry per model column, as it is cleared here but not resized. With
// rates {0.5, 4, 1} and amplitudes {NaN, 5, NaN}, rank 1 is column 2, so only that column is
// marked. A negative constant means that there is no offset column.
bool mark_known(const FixedCoefficients& fixed, const double* rates, Index k, Index constant,
                std::vector<unsigned char>& known) {
    std::fill(known.begin(), known.end(), 0);
    bool any = false;
    if (!fixed.amplitudes.empty()) {
        std::vector<Index> order;
        rank_terms(rates, k, order);
        const auto ranks = std::min<std::size_t>(fixed.amplitudes.size(), order.size());
        for (std::size_t i = 0; i < ranks; ++i) {
            if (!std::isnan(fixed.amplitudes[i])) {
                known[static_cast<std::size_t>(order[i])] = 1;
                any = true;
            }
        }
    }
    if (constant >= 0 && !std::isnan(fixed.offset)) {
        known[static_cast<std::size_t>(constant)] = 1;
        any = true;
    }
    return any;
}

// known must come from mark_known at these same rates, since the ranks are worked out again here
// and would otherwise not match the marks. Columns not marked are left as they are.
void scale_known(const FixedCoefficients& fixed, const std::vector<unsigned char>& known,
                 const double* rates, Index k, Index free_terms, Index constant, double t0,
                 const std::vector<DerivativeColumn>& structure, Matrix& basis,
                 Matrix* derivatives) {
    const Index m = basis.cols();
    std::vector<double> factor(static_cast<std::size_t>(m), 1.0);
    if (!fixed.amplitudes.empty()) {
        std::vector<Index> order;
        rank_terms(rates, k, order);
        const auto ranks = std::min<std::size_t>(fixed.amplitudes.size(), order.size());
        for (std::size_t i = 0; i < ranks; ++i) {
            const Index j = order[i];
            if (known[static_cast<std::size_t>(j)] != 0) {
                // A fixed amplitude refers to time zero, so it is decayed to t0 first: amplitude
                // 10 with rate 0.5 and t0 = 2 gives 10·e⁻¹ ≈ 3.68.
                const double e = t0 != 0.0 ? std::exp(-rates[j] * t0) : 1.0;
                factor[static_cast<std::size_t>(j)] = fixed.amplitudes[i] * e;
            }
        }
    }
    if (constant >= 0 && known[static_cast<std::size_t>(constant)] != 0) {
        factor[static_cast<std::size_t>(constant)] = fixed.offset;
    }
    // The derivatives come before the basis is scaled, because their correction needs the plain φ;
    // scaling the basis first would apply the factor twice.
    if (derivatives != nullptr) {
        for (std::size_t d = 0; d < structure.size(); ++d) {
            const Index j = structure[d].column;
            if (known[static_cast<std::size_t>(j)] == 0) {
                continue;
            }
            auto col = derivatives->col(static_cast<Index>(d));
            // ∂(f·φ)/∂ln r = f·(∂φ/∂ln r − r·t0·φ) for the term's own rate.
            if (t0 != 0.0 && j < free_terms && structure[d].parameter == j) {
                // The factor holds exp(-r·t0) and so changes with the rate too. With a rate of 0.5
                // and t0 = 2 this subtracts φ once.
                col -= (rates[j] * t0) * basis.col(j);
            }
            col *= factor[static_cast<std::size_t>(j)];
        }
    }
    for (Index j = 0; j < m; ++j) {
        if (known[static_cast<std::size_t>(j)] != 0) {
            basis.col(j) *= factor[static_cast<std::size_t>(j)];
        }
    }
}

// Stores the request for a model with the free terms first, then the fixed rates, then the offset
// if there is one. Entries beyond the model are dropped: surplus amplitudes are cut off, and a
// fixed offset becomes NaN when the model has none.
void TermCoefficients::set(FixedCoefficients fixed, Index free_terms,
                           std::vector<double> fixed_rates, bool offset, double t0) {
    fixed_ = std::move(fixed);
    free_ = free_terms;
    fixed_rates_ = std::move(fixed_rates);
    offset_ = offset;
    t0_ = t0;
    // Counts from the member, because the fixed_rates argument has already been moved from.
    const auto terms = static_cast<std::size_t>(free_) + fixed_rates_.size();
    if (fixed_.amplitudes.size() > terms) {
        fixed_.amplitudes.resize(terms);
    }
    if (!offset_) {
        fixed_.offset = std::numeric_limits<double>::quiet_NaN();
    }
}

// Fills rates_ in column order: exp(theta) for the free terms, then the fixed rates. This const
// method writes to shared scratch space, as apply does with known_, so one object must not serve
// two threads at once.
void TermCoefficients::rates(const Vector& theta) const {
    rates_.resize(static_cast<std::size_t>(free_) + fixed_rates_.size());
    for (Index k = 0; k < free_; ++k) {
        rates_[static_cast<std::size_t>(k)] = std::exp(theta(k));
    }
    std::copy(fixed_rates_.begin(), fixed_rates_.end(),
              rates_.begin() + static_cast<std::ptrdiff_t>(free_));
}

bool TermCoefficients::known(const Vector& theta, Index columns,
                             std::vector<unsigned char>& known) const {
    // Sized by the model: before set() this holds no terms of its own.
    known.assign(static_cast<std::size_t>(columns), 0);
    if (!any()) {
        return false;
    }
    const Index terms = free_ + static_cast<Index>(fixed_rates_.size());
    rates(theta);
    return mark_known(fixed_, rates_.data(), terms, constant(), known);
}

void TermCoefficients::apply(const Vector& theta, const std::vector<DerivativeColumn>& structure,
                             Matrix& basis, Matrix* derivatives) const {
    if (!any()) {
        return;
    }
    // Called for its side effects: it refreshes both known_ and rates_ at this theta, and
    // scale_known reads both.
    known(theta, free_ + static_cast<Index>(fixed_rates_.size()) + (offset_ ? 1 : 0), known_);
    scale_known(fixed_, known_, rates_.data(), free_ + static_cast<Index>(fixed_rates_.size()),
                free_, constant(), t0_, structure, basis, derivatives);
}

} // namespace sorvane::fit
