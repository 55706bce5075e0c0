#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "sorvane/decompose/components.hpp"
#include "sorvane/inverse/reconstruct.hpp"

namespace sorvane {

void sort_by_significance(std::vector<ExponentialComponent>& components) {
    // '>' alone is no strict weak ordering once a NaN appears (std::sort may then read past
    // the range); NaN significances form one class placed after every number.
    std::sort(components.begin(), components.end(),
              [](const ExponentialComponent& a, const ExponentialComponent& b) {
                  const bool a_nan = std::isnan(a.significance);
                  const bool b_nan = std::isnan(b.significance);
                  if (a_nan || b_nan) return !a_nan && b_nan;
                  return a.significance > b.significance;
              });
}

std::size_t select_model_order(const std::vector<ExponentialComponent>& components,
                               const std::vector<double>& t, const std::vector<double>& f) {
    const std::size_t n = t.size();
    if (f.size() < n) {
        throw std::invalid_argument(
            "sorvane::select_model_order: f must have at least as many values as t");
    }
    // An empty list keeps nothing: returning 1 would make the caller's truncation grow it.
    if (components.empty()) return 0;

    // Partial models y_L carried from L to L + 1: each sample's terms are still added in list
    // order starting from 0.0, exactly as the full evaluation of the first L components.
    std::vector<double> model(n, 0.0);
    const double samples = static_cast<double>(n);
    double best = 0.0;
    std::size_t best_order = 1;
    for (std::size_t l = 0; l < components.size(); ++l) {
        const ExponentialComponent& c = components[l];
        double rss = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            model[i] += component_value(c, t[i]);
            const double r = model[i] - f[i];
            rss += r * r;
        }
        const double criterion = std::log(rss / samples) + 6.0 * static_cast<double>(l + 1);
        if (l == 0) {
            best = criterion;
        } else if (criterion < best) { // ties keep the smaller order; NaN never compares less
            best = criterion;
            best_order = l + 1;
        }
    }
    return best_order;
}

} // namespace sorvane
