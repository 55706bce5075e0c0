// The bin means of sums of exponentials on evenly spaced samples.

#include "sorvane/fit/models/binned.hpp"

#include <cmath>
#include <utility>

#include "sorvane/fit/engine/select.hpp"
#include "sorvane/fit/models/exp_basis.hpp"

namespace sorvane::fit {

BinnedExponentialModel::BinnedExponentialModel(const EvenBins& bins, Index free_terms,
                                               std::vector<double> fixed_rates, bool offset)
    : first_(bins.first), h_(bins.h), width_(bins.count),
      last_(bins.counts.size() > 0 ? static_cast<Index>(bins.counts(bins.counts.size() - 1)) : 0),
      free_(free_terms), fixed_(static_cast<Index>(fixed_rates.size())),
      fixed_rates_(std::move(fixed_rates)), offset_(offset) {
    for (Index k = 0; k < free_; ++k) {
        structure_.push_back({k, k});
    }
}

namespace {

// The mean of e^(−r·j·h) over j < c, and r times the derivative of its logarithm in r.
void bin_factor(double rate, double h, Index c, double& g, double& lg) {
    const double rh = rate * h;
    if (c <= 1 || !(rh > 0.0)) {
        g = 1.0;
        lg = 0.0;
        return;
    }
    const double ch = static_cast<double>(c) * h;
    g = std::expm1(-rate * ch) / (static_cast<double>(c) * std::expm1(-rh));
    lg = rate * (ch / std::expm1(rate * ch) - h / std::expm1(rh));
}

} // namespace

void BinnedExponentialModel::column(double rate, double* col, double* d) const {
    const Index nb = first_.size();
    if (nb == 0) {
        return;
    }
    // Every bin but the last holds width_ samples: one factor for them all.
    double g = 0.0;
    double lg = 0.0;
    bin_factor(rate, h_, width_, g, lg);
    simd::exp_column(rate, g, lg, first_.data(), static_cast<std::size_t>(nb - 1), col, d);
    bin_factor(rate, h_, last_, g, lg);
    const double tl = first_(nb - 1);
    col[nb - 1] = g * std::exp(-rate * tl);
    if (d != nullptr) {
        d[nb - 1] = (lg - rate * tl) * col[nb - 1];
    }
}

void BinnedExponentialModel::evaluate(const Vector& theta, Matrix& basis,
                                      Matrix* derivatives) const {
    for (Index k = 0; k < free_; ++k) {
        double* d = derivatives != nullptr ? derivatives->col(k).data() : nullptr;
        column(std::exp(theta(k)), basis.col(k).data(), d);
    }
    for (Index k = 0; k < fixed_; ++k) {
        column(fixed_rates_[static_cast<std::size_t>(k)], basis.col(free_ + k).data(), nullptr);
    }
    if (offset_) {
        basis.col(free_ + fixed_).setOnes();
    }
}

bool BinnedExponentialModel::degenerate(const Vector& theta, const Vector& linear) const {
    return merged_rates(theta, linear, free_);
}

} // namespace sorvane::fit
