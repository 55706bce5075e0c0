#pragma once
// Information criteria of a least-squares fit and a robust white-noise estimate.

#include <cstdint>
#include <vector>

namespace sorvane {

// n·ln(rss/n) + 2k; 1e30 when rss <= 0 or n <= 0 (the logarithm is undefined there).
double aic(double rss, std::int32_t n, std::int32_t k);

// n·ln(rss/n) + ln(n)·k; 1e30 when rss <= 0 or n <= 0.
double bic(double rss, std::int32_t n, std::int32_t k);

// Median absolute first difference (upper middle for an even count) over 0.6745·√2;
// 0.0 for fewer than two samples.
double estimate_noise(const std::vector<double>& f);

} // namespace sorvane
