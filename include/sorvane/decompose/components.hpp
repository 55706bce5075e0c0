#pragma once
// Turning ridges into components, ordering component lists, and choosing how many to keep.

#include <cstddef>
#include <vector>

#include "sorvane/records.hpp"
#include "sorvane/decompose/ridges.hpp"
#include "sorvane/decompose/wavelet.hpp"

namespace sorvane {

struct WaveletPlane;
struct Ridge;

// One component per ridge, in ridge order, except those the noise gate drops (amplitude <
// noise·snr_threshold, so a NaN noise level drops nothing); significances are normalised to
// sum to 1. Throws std::out_of_range when a ridge maximum lies outside the plane.
std::vector<ExponentialComponent> ridge_components(const WaveletPlane& plane,
                                                   const std::vector<Ridge>& ridges,
                                                   double noise, double snr_threshold);

// Descending significance; NaN significances go last.
void sort_by_significance(std::vector<ExponentialComponent>& components);

// Number L (>= 1) of leading components minimising ln(RSS_L / N) + 6·L over the N = t.size()
// samples; ties keep the smaller L. Expects f.size() >= t.size(); an empty list gives 0.
std::size_t select_model_order(const std::vector<ExponentialComponent>& components,
                               const std::vector<double>& t, const std::vector<double>& f);

} // namespace sorvane
