#pragma once
// Σ_k A_k·e^(−r_k·τ) [+ c] averaged over bins of evenly spaced samples: the compressed twin of
// ExponentialModel. Over a bin of c samples h apart from τ₀ the mean of e^(−r·τ) is exactly
//     e^(−r·τ₀)·(1 − e^(−r·c·h)) / (c·(1 − e^(−r·h))),
// so the bin means of the data follow this model with no approximation.

#include <vector>

#include "sorvane/fit/engine/compress.hpp"
#include "sorvane/fit/engine/separable.hpp"

namespace sorvane::fit {

class BinnedExponentialModel : public SeparableModel {
public:
    // Free terms first (θ_k = ln r_k), then the fixed rates, then the constant.
    BinnedExponentialModel(const EvenBins& bins, Index free_terms, std::vector<double> fixed_rates,
                           bool offset);

    Index samples() const override { return first_.size(); }
    Index columns() const override { return free_ + fixed_ + (offset_ ? 1 : 0); }
    Index parameters() const override { return free_; }
    const std::vector<DerivativeColumn>& derivative_structure() const override {
        return structure_;
    }
    void evaluate(const Vector& theta, Matrix& basis, Matrix* derivatives) const override;
    bool degenerate(const Vector& theta, const Vector& linear) const override;

private:
    // The bin means of e^(−r·τ) and their derivatives in ln r (d null: none).
    void column(double rate, double* col, double* d) const;

    Vector first_; // τ of every bin's first sample
    double h_;
    Index width_;  // samples in every bin but perhaps the last
    Index last_;   // samples in the last bin
    Index free_;
    Index fixed_;
    std::vector<double> fixed_rates_;
    bool offset_;
    std::vector<DerivativeColumn> structure_;
};

} // namespace sorvane::fit
