// The global fit over chunks against the in-memory global fit of the same curves: the chunks'
// shares combined in their order give the same decay times up to rounding, and the chunks'
// reports the same per-curve results.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "sorvane/fit/drivers/batch.hpp"
#include "sorvane/fit/drivers/shared_rates.hpp"

namespace {

using sorvane::fit::BatchInput;
using sorvane::fit::BatchResult;
using sorvane::fit::ExpFitOptions;
using sorvane::fit::SharedRateCount;
using sorvane::fit::SharedRateShare;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Curves of `taus` with amplitudes varying by curve, Gaussian noise; σ per curve when asked.
struct Data {
    // y holds one curve after another: point i of curve c is y[c · n + i]. sigma has the same
    // layout, and stays empty unless per_curve is set.
    std::vector<double> t, y, sigma;
    std::size_t n = 0, curves = 0;
    bool per_curve = false;
};

// One generator feeds the amplitudes, the noise and the σ in turn, so reordering the draws changes
// the data for a given seed. With n = 60 the times run from 0.05 in steps of 1/6 to about 9.88.
Data decays(const std::vector<double>& taus, std::size_t curves, std::size_t n, double offset,
            bool per_curve, unsigned seed) {
    Data d;
    d.n = n;
    d.curves = curves;
    d.per_curve = per_curve;
    for (std::size_t i = 0; i < n; ++i) {
        d.t.push_back(0.05 + 10.0 * static_cast<double>(i) / static_cast<double>(n));
    }
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> amp(0.3, 1.0), sig(0.004, 0.008);
    std::normal_distribution<double> noise(0.0, 0.005);
    for (std::size_t c = 0; c < curves; ++c) {
        std::vector<double> a;
        for (std::size_t j = 0; j < taus.size(); ++j) a.push_back(amp(gen));
        for (std::size_t i = 0; i < n; ++i) {
            double mu = offset;
            for (std::size_t j = 0; j < taus.size(); ++j) mu += a[j] * std::exp(-d.t[i] / taus[j]);
            d.y.push_back(mu + noise(gen));
            if (per_curve) d.sigma.push_back(sig(gen));
        }
    }
    return d;
}

// A view into d without copying, so d must outlive it and its vectors must not be resized
// meanwhile. For first = 5 and n = 60, y starts at element 300. A count of 0 gives the time axis
// with no curves.
BatchInput rows_of(const Data& d, std::size_t first, std::size_t count) {
    BatchInput in;
    in.t = d.t.data();
    in.n = d.n;
    in.y = d.y.data() + first * d.n;
    in.curves = count;
    if (d.per_curve) {
        in.sigma = d.sigma.data() + first * d.n;
        in.sigma_size = count * d.n;
    }
    return in;
}

// The chunks of an in-memory batch, of the given sizes.
class Chunks : public sorvane::fit::SharedRateChunks {
public:
    Chunks(const Data& d, std::vector<std::size_t> sizes, const ExpFitOptions& o)
        : d_(d), sizes_(std::move(sizes)), o_(o) {}

    // One entry per chunk, in chunk order, with `first` as the running start of the chunk in the
    // whole batch. An empty chunk still gets its entry.
    std::vector<SharedRateCount> counts(int k) override {
        std::vector<SharedRateCount> out;
        std::size_t first = 0;
        for (std::size_t s : sizes_) {
            out.push_back(sorvane::fit::shared_rate_count(rows_of(d_, first, s), o_, k));
            first += s;
        }
        return out;
    }
    // Indices count over the whole batch, not within a chunk. Curves are appended in the order
    // requested: index 2 with n = 60 copies elements 120 to 179. Both outputs are cleared first,
    // so sigma comes back empty when there is no σ per curve.
    void rows(const std::vector<std::int64_t>& indices, std::vector<double>& y,
              std::vector<double>& sigma) override {
        y.clear();
        sigma.clear();
        for (std::int64_t c : indices) {
            const auto u = static_cast<std::size_t>(c);
            y.insert(y.end(), d_.y.begin() + static_cast<std::ptrdiff_t>(u * d_.n),
                     d_.y.begin() + static_cast<std::ptrdiff_t>((u + 1) * d_.n));
            if (d_.per_curve) {
                sigma.insert(sigma.end(), d_.sigma.begin() + static_cast<std::ptrdiff_t>(u * d_.n),
                             d_.sigma.begin() + static_cast<std::ptrdiff_t>((u + 1) * d_.n));
            }
        }
    }
    // Recomputed from the data for whatever log-rates are passed. The chunk order matches that of
    // counts, which keeps the order of summation the same from call to call.
    std::vector<SharedRateShare> shares(const std::vector<double>& log_rates) override {
        std::vector<SharedRateShare> out;
        std::size_t first = 0;
        for (std::size_t s : sizes_) {
            out.push_back(sorvane::fit::shared_rate_share(rows_of(d_, first, s), o_, log_rates));
            first += s;
        }
        return out;
    }

private:
    // A reference, so the batch must outlive this object; the options are copied.
    const Data& d_;
    std::vector<std::size_t> sizes_;
    ExpFitOptions o_;
};

// The sizes add up to the number of curves. A case with gaps needs at least 11 curves, because the
// test overwrites curve 10.
struct ChunkCase {
    const char* name;
    std::vector<double> taus;
    int n_components;
    bool offset;
    bool per_curve;
    bool gaps;
    std::vector<std::size_t> sizes;
};

void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class OverChunks : public ::testing::TestWithParam<ChunkCase> {};

// A NaN in the reference must be matched by a NaN, which EXPECT_NEAR could not accept. The
// tolerance is relative, so an expected value of 0 demands an exact 0.
void expect_close(double got, double expected, double rtol, const char* what, std::size_t i) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(got)) << what << " " << i;
    } else {
        EXPECT_NEAR(got, expected, rtol * std::abs(expected)) << what << " " << i;
    }
}

TEST_P(OverChunks, EqualsTheInMemoryFit) {
    const ChunkCase& k = GetParam();
    std::size_t curves = 0;
    for (std::size_t s : k.sizes) curves += s;
    Data d = decays(k.taus, curves, 60, k.offset ? 0.2 : 0.0, k.per_curve, 17);
    // Curve 2 loses every fourth point (15 of 60), curve 9 is missing entirely and curve 10 is the
    // constant 0.5. With sizes {9, 31} the last two open the second chunk, so their place in the
    // chunk differs from their place in the batch.
    if (k.gaps) {
        for (std::size_t i = 0; i < d.n; i += 4) d.y[2 * d.n + i] = kNaN;
        for (std::size_t i = 0; i < d.n; ++i) d.y[9 * d.n + i] = kNaN;
        for (std::size_t i = 0; i < d.n; ++i) d.y[10 * d.n + i] = 0.5;
    }
    ExpFitOptions o;
    o.n_components = k.n_components;
    // Matters to the case with n_components = −1, where the number of terms is chosen by the fit.
    o.max_components = 3;
    o.offset = k.offset;
    const BatchResult expected = sorvane::fit::fit_shared_rates(rows_of(d, 0, curves), o, 1);
    // Without a converged reference the comparisons below would mean nothing.
    ASSERT_TRUE(expected.converged) << expected.message;

    Chunks chunks(d, k.sizes, o);
    // Carries the time axis but no curves; those are reached through `chunks`. The σ pointer is
    // cleared because the presence of σ is passed as a flag of its own.
    BatchInput layout = rows_of(d, 0, 0);
    layout.sigma = nullptr;
    layout.sigma_size = 0;
    const sorvane::fit::SharedRateFit fit =
        sorvane::fit::fit_shared_rates_chunked(layout, k.per_curve, o, chunks);
    const BatchResult& g = fit.figures;
    ASSERT_FALSE(fit.failed);
    EXPECT_TRUE(fit.ok);
    EXPECT_EQ(g.message, expected.message);
    EXPECT_EQ(g.total_dof, expected.total_dof);
    ASSERT_EQ(g.shared_decay_times.size(), expected.shared_decay_times.size());
    for (std::size_t j = 0; j < g.shared_decay_times.size(); ++j) {
        // Splitting the batch groups the additions differently, so the results agree to rounding
        // and not bit for bit. The standard errors get a looser bound than the decay times.
        expect_close(g.shared_decay_times[j], expected.shared_decay_times[j], 1e-10, "tau", j);
        expect_close(g.shared_decay_times_stderr[j], expected.shared_decay_times_stderr[j], 1e-7,
                     "tau stderr", j);
    }
    expect_close(g.total_chisqr, expected.total_chisqr, 1e-10, "chisqr", 0);

    // Each chunk's report: its rows of the in-memory result.
    std::size_t first = 0;
    for (std::size_t s : k.sizes) {
        // The width of the in-memory result is handed in, so that one stride indexes the
        // amplitudes of both results below.
        const BatchResult r =
            sorvane::fit::shared_rate_report(rows_of(d, first, s), o, fit, expected.width);
        for (std::size_t c = 0; c < s; ++c) {
            // For sizes {5, 0, 17, 19} the third chunk starts at curve 5 and the fourth at curve
            // 22; the empty one adds nothing to `first`.
            const std::size_t at = first + c;
            EXPECT_EQ(r.status[c], expected.status[at]) << at;
            EXPECT_EQ(r.success[c], expected.success[at]) << at;
            expect_close(r.offset[c], expected.offset[at], 1e-7, "offset", at);
            for (std::size_t j = 0; j < expected.width; ++j) {
                expect_close(r.amplitudes[c * r.width + j], expected.amplitudes[at * r.width + j],
                             1e-8, "amplitude", at);
            }
        }
        first += s;
    }
}

// The splits include a single chunk, which must reproduce the whole batch, an empty chunk among
// unequal ones, and a chunk of a single curve.
INSTANTIATE_TEST_SUITE_P(
    Cases, OverChunks,
    ::testing::Values(ChunkCase{"one_term", {1.3}, 1, false, false, false, {30}},
                      ChunkCase{"two_terms_offset_unequal", {0.4, 2.5}, 2, true, false, false,
                                {5, 0, 17, 19}},
                      ChunkCase{"three_terms", {0.15, 0.9, 4.0}, 3, false, false, false, {12, 12, 12}},
                      ChunkCase{"gaps", {0.4, 2.5}, 2, false, false, true, {9, 31}},
                      ChunkCase{"sigma_per_curve", {0.4, 2.5}, 2, true, true, false, {1, 29}},
                      ChunkCase{"terms_chosen", {0.4, 2.5}, -1, false, false, false, {10, 20}}),
    [](const auto& info) { return std::string(info.param.name); });

// The batch is otherwise an ordinary one, four curves of one term in a single chunk, so the noise
// setting is what the exception answers to.
TEST(OverChunksErrors, PoissonNoiseIsRefused) {
    const Data d = decays({1.0}, 4, 20, 0.0, false, 1);
    ExpFitOptions o;
    o.n_components = 1;
    o.noise = sorvane::fit::Noise::poisson;
    Chunks chunks(d, {4}, o);
    EXPECT_THROW(sorvane::fit::fit_shared_rates_chunked(rows_of(d, 0, 0), false, o, chunks),
                 std::invalid_argument);
}

} // namespace
