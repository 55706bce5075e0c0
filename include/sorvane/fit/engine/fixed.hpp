#pragma once
// Coefficients of a sum of terms that the caller fixed: term amplitudes by the term's rank in
// ascending decay time (the order results report), and the constant. A model holding them
// scales those columns by their values and marks them known (separable.hpp), so every part
// of the engine treats them as given.

#include <limits>
#include <vector>

#include "sorvane/fit/engine/separable.hpp"

namespace sorvane::fit {

struct FixedCoefficients {
    std::vector<double> amplitudes; // by rank; NaN where free; empty when none is fixed
    double offset = std::numeric_limits<double>::quiet_NaN();

    Index count() const;
    bool any() const { return count() > 0; }
};

// Checked fixed coefficients of a model of `terms` terms (−1: chosen by the fit) with or
// without a constant; throws std::invalid_argument for inconsistent ones.
FixedCoefficients fixed_coefficients(const std::vector<double>& amplitudes, double offset,
                                     bool has_offset, int terms);

// The known columns of a model whose first k columns are terms of rates `rates` (model
// order) and whose constant, if any, is column `constant` (−1: none). Ties in rate keep the
// model order, as the reports do. Returns whether any column is known.
bool mark_known(const FixedCoefficients& fixed, const double* rates, Index k, Index constant,
                std::vector<unsigned char>& known);

// Scales the known columns of an evaluated basis, and their derivative columns: a term's by
// A·e^(−r·t0) (its amplitude refers to a time t0 before the model's origin; the derivative in
// the term's own log-rate, parameter j of column j for j < free_terms, gains the factor's),
// the constant by its value. `known` as mark_known left it.
void scale_known(const FixedCoefficients& fixed, const std::vector<unsigned char>& known,
                 const double* rates, Index k, Index free_terms, Index constant, double t0,
                 const std::vector<DerivativeColumn>& structure, Matrix& basis,
                 Matrix* derivatives);

// The fixed coefficients of a model whose columns are its terms (θ_j = ln r_j of the free
// ones first, then terms of fixed rate) and an optional constant after them. One per model:
// it keeps work arrays.
class TermCoefficients {
public:
    // Keeps the ranks the model's terms reach (a scout of fewer terms holds fewer).
    void set(FixedCoefficients fixed, Index free_terms, std::vector<double> fixed_rates,
             bool offset, double t0);
    bool any() const { return fixed_.any(); }
    Index count() const { return fixed_.count(); }
    const FixedCoefficients& fixed() const { return fixed_; }
    // The known columns of the model's `columns` at theta.
    bool known(const Vector& theta, Index columns, std::vector<unsigned char>& known) const;
    // Scales the known columns of the basis the model evaluated at theta.
    void apply(const Vector& theta, const std::vector<DerivativeColumn>& structure,
               Matrix& basis, Matrix* derivatives) const;

private:
    void rates(const Vector& theta) const;
    Index constant() const { return offset_ ? free_ + static_cast<Index>(fixed_rates_.size()) : -1; }

    FixedCoefficients fixed_;
    Index free_ = 0;
    std::vector<double> fixed_rates_;
    bool offset_ = false;
    double t0_ = 0;
    mutable std::vector<double> rates_;
    mutable std::vector<unsigned char> known_;
};

} // namespace sorvane::fit
