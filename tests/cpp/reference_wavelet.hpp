#pragma once
// The Mexican-hat transform written as its definition reads: one exponential per
// (scale, j, k) triple. The tests check the fast kernel against it; the benchmarks time both.

#include <cmath>
#include <vector>

namespace sorvane_reference {

inline std::vector<std::vector<double>> literal_transform(const std::vector<double>& x,
                                                          const std::vector<double>& g,
                                                          const std::vector<double>& scales) {
    const std::size_t n = x.size();
    const double dx = x[1] - x[0];
    std::vector<std::vector<double>> out(scales.size(), std::vector<double>(n));
    for (std::size_t l = 0; l < scales.size(); ++l) {
        const double a = scales[l];
        for (std::size_t j = 0; j < n; ++j) {
            double s = 0.0;
            for (std::size_t k = 0; k < n; ++k) {
                const double u = (x[k] - x[j]) / a;
                s += g[k] * ((1.0 - u * u) * std::exp(-(u * u) / 2.0));
            }
            out[l][j] = dx * ((1.0 / std::sqrt(a)) * s);
        }
    }
    return out;
}

} // namespace sorvane_reference
