#include "sorvane/utils/signals.hpp"

#include <cmath>
#include <random>
#include <stdexcept>

namespace sorvane {

namespace {

// Normal deviates from an MT19937 engine by the polar method, in pairs. The uniform variate
// and the pairing are spelled out because the standard library's distributions differ
// between implementations, and the same seed must give the same noise everywhere.
class PolarNormal {
public:
    explicit PolarNormal(std::uint32_t seed) : engine_(seed) {}

    double next() {
        if (has_cached_) {
            has_cached_ = false;
            return cached_;
        }
        double u;
        double v;
        double s;
        do {
            u = uniform();
            v = uniform();
            s = u * u + v * v;
        } while (s > 1.0 || s == 0.0);
        const double m = std::sqrt((std::log(s) * -2.0) / s);
        cached_ = v * m;
        has_cached_ = true;
        return u * m;
    }

private:
    // 2c − 1 with c = (g1 + g2·2^32)·2^−64 from two successive 32-bit outputs, written out
    // so that the same seed gives the same noise with every standard library. (The sum rounds
    // up to 2^64 about once in 2^54 draws; u = 1 then makes s ≥ 1, which the polar method
    // rejects unless v = 0, where it yields a zero deviate, so no clamp is needed.)
    double uniform() {
        const double g1 = static_cast<double>(engine_());
        const double g2 = static_cast<double>(engine_());
        const double c = (g1 + g2 * 4294967296.0) * 0x1p-64;
        return 2.0 * c - 1.0;
    }

    std::mt19937 engine_;
    double cached_ = 0.0;
    bool has_cached_ = false;
};

} // namespace

std::vector<double> gen_step(const std::vector<double>& t, double t0, double amplitude) {
    std::vector<double> out(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) out[i] = t[i] >= t0 ? amplitude : 0.0;
    return out;
}

std::vector<double> gen_damped_sine(const std::vector<double>& t, double amplitude, double rate,
                                    double omega, double phi) {
    std::vector<double> out(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        out[i] = std::cos(omega * t[i] + phi) * (std::exp(t[i] * -rate) * amplitude);
    }
    return out;
}

std::vector<double> gen_exp_sum(const std::vector<double>& t, const std::vector<double>& amplitudes,
                                const std::vector<double>& rates) {
    if (amplitudes.size() != rates.size()) {
        throw std::invalid_argument("gen_exp_sum: amplitudes and rates must have equal length");
    }
    std::vector<double> out(t.size(), 0.0);
    for (std::size_t j = 0; j < amplitudes.size(); ++j) {
        const double a = amplitudes[j];
        const double neg_rate = -rates[j];
        for (std::size_t i = 0; i < t.size(); ++i) {
            out[i] = std::fma(a, std::exp(t[i] * neg_rate), out[i]);
        }
    }
    return out;
}

std::vector<double> gen_diffusion(const std::vector<double>& t, double amplitude) {
    std::vector<double> out(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        out[i] = t[i] > 0.0 ? amplitude / std::sqrt(t[i]) : 0.0;
    }
    return out;
}

std::vector<double> add_noise(const std::vector<double>& f, double sigma, std::int32_t seed) {
    std::vector<double> out(f);
    std::uint32_t engine_seed;
    if (seed < 0) {
        std::random_device device("/dev/urandom");
        engine_seed = static_cast<std::uint32_t>(device());
    } else {
        engine_seed = static_cast<std::uint32_t>(seed);
    }
    PolarNormal normal(engine_seed);
    for (double& value : out) value = value + (normal.next() * sigma + 0.0);
    return out;
}

} // namespace sorvane
