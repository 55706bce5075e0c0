// Method dispatch, the nodes of many times, and the combination of F's values into f(t).

#include "sorvane/inverse/laplace_inverse.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "inverse_rules.hpp"

namespace sorvane {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool valid_time(double t) { return std::isfinite(t) && t > 0.0; }

bool finite(std::complex<double> c) { return std::isfinite(c.real()) && std::isfinite(c.imag()); }

// Times per chunk of the threaded loops: about 64k nodes, at least one time.
std::size_t chunk_for(const InverseRule& rule) {
    return std::max<std::size_t>(1, (std::size_t{1} << 16) / std::max<std::size_t>(1, rule.terms()));
}

// a + b = s + err exactly.
void two_sum(double a, double b, double& s, double& err) {
    s = a + b;
    const double bb = s - a;
    err = (a - (s - bb)) + (b - bb);
}

} // namespace

namespace inverse_detail {

double compensated_dot_real(const std::complex<double>* w, const std::complex<double>* v,
                            std::size_t count) {
    // Ogita, Rump and Oishi's Dot2 over the 2·count real products w_r·v_r and −w_i·v_i.
    double sum = 0.0;
    double carry = 0.0;
    auto add = [&](double x, double y) {
        const double p = x * y;
        const double p_err = std::fma(x, y, -p);
        double s = 0.0;
        double s_err = 0.0;
        two_sum(sum, p, s, s_err);
        sum = s;
        carry += p_err + s_err;
    };
    for (std::size_t k = 0; k < count; ++k) {
        add(w[k].real(), v[k].real());
        if (w[k].imag() != 0.0) add(-w[k].imag(), v[k].imag());
    }
    return sum + carry;
}

} // namespace inverse_detail

InverseMethod parse_inverse_method(const std::string& name) {
    if (name == "talbot") return InverseMethod::talbot;
    if (name == "dehoog") return InverseMethod::dehoog;
    if (name == "euler") return InverseMethod::euler;
    if (name == "stehfest") return InverseMethod::stehfest;
    throw std::invalid_argument("method must be 'talbot', 'dehoog', 'euler' or 'stehfest', got '" +
                                name + "'");
}

const char* inverse_method_name(InverseMethod method) {
    switch (method) {
    case InverseMethod::talbot: return "talbot";
    case InverseMethod::dehoog: return "dehoog";
    case InverseMethod::euler: return "euler";
    case InverseMethod::stehfest: return "stehfest";
    }
    return "unknown";
}

int default_inverse_terms(InverseMethod method) {
    switch (method) {
    case InverseMethod::talbot: return 22;
    case InverseMethod::dehoog: return 41;
    case InverseMethod::euler: return 401;
    case InverseMethod::stehfest: return 16;
    }
    return 0;
}

void check_inverse_terms(InverseMethod method, int terms) {
    const std::string name = inverse_method_name(method);
    auto fail = [&](const std::string& rule) {
        throw std::invalid_argument("terms must be " + rule + " for method '" + name + "', got " +
                                    std::to_string(terms));
    };
    switch (method) {
    case InverseMethod::talbot:
        if (terms < 2 || terms > 200) fail("between 2 and 200");
        break;
    case InverseMethod::dehoog:
        if (terms < 3 || terms > 401 || terms % 2 == 0) fail("odd and between 3 and 401");
        break;
    case InverseMethod::euler:
        if (terms < 3 || terms > 10001) fail("between 3 and 10001");
        break;
    case InverseMethod::stehfest:
        if (terms < 2 || terms > 18 || terms % 2 != 0) fail("even and between 2 and 18");
        break;
    }
}

InverseRule make_inverse_rule(InverseMethod method, int terms) {
    check_inverse_terms(method, terms);
    switch (method) {
    case InverseMethod::talbot: return inverse_detail::talbot_rule(terms);
    case InverseMethod::dehoog: return inverse_detail::dehoog_rule(terms);
    case InverseMethod::euler: return inverse_detail::euler_rule(terms);
    case InverseMethod::stehfest: return inverse_detail::stehfest_rule(terms);
    }
    throw std::invalid_argument("unknown inversion method");
}

void inverse_nodes_into(const InverseRule& rule, const double* t, std::size_t n,
                        std::complex<double>* out) {
    const std::size_t k_count = rule.terms();
    for (std::size_t i = 0; i < n; ++i) {
        std::complex<double>* row = out + i * k_count;
        if (!valid_time(t[i])) {
            std::fill(row, row + k_count, std::complex<double>(kNaN, kNaN));
            continue;
        }
        const double ti = t[i];
        for (std::size_t k = 0; k < k_count; ++k) {
            row[k] = std::complex<double>(rule.nodes[k].real() / ti, rule.nodes[k].imag() / ti);
        }
    }
}

std::size_t inverse_combine_into(const InverseRule& rule, const double* t, std::size_t n,
                                 const std::complex<double>* values, double* out) {
    const std::size_t k_count = rule.terms();
    std::size_t poisoned = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::complex<double>* row = values + i * k_count;
        if (!valid_time(t[i])) {
            out[i] = kNaN;
            continue;
        }
        if (!std::all_of(row, row + k_count, finite)) {
            out[i] = kNaN;
            ++poisoned;
            continue;
        }
        if (rule.method == InverseMethod::dehoog) {
            out[i] = rule.factor / t[i] * inverse_detail::dehoog_series(row, k_count, rule.z);
        } else {
            out[i] = inverse_detail::compensated_dot_real(rule.weights.data(), row, k_count) / t[i];
        }
    }
    return poisoned;
}

std::vector<std::complex<double>> inverse_nodes(const InverseRule& rule,
                                                const std::vector<double>& t, unsigned threads,
                                                RunControl* ctl) {
    std::vector<std::complex<double>> out(t.size() * rule.terms());
    parallel_for(
        t.size(), std::max(threads, 1u), chunk_for(rule),
        [&](std::size_t b, std::size_t e) {
            inverse_nodes_into(rule, t.data() + b, e - b, out.data() + b * rule.terms());
        },
        ctl);
    return out;
}

std::vector<double> inverse_combine(const InverseRule& rule, const std::vector<double>& t,
                                    const std::vector<std::complex<double>>& values,
                                    std::size_t* poisoned, unsigned threads, RunControl* ctl) {
    if (values.size() != t.size() * rule.terms()) {
        throw std::invalid_argument("inverse_combine: expected " +
                                    std::to_string(t.size() * rule.terms()) + " values, got " +
                                    std::to_string(values.size()));
    }
    std::vector<double> out(t.size());
    std::atomic<std::size_t> bad{0};
    parallel_for(
        t.size(), std::max(threads, 1u), chunk_for(rule),
        [&](std::size_t b, std::size_t e) {
            bad += inverse_combine_into(rule, t.data() + b, e - b,
                                        values.data() + b * rule.terms(), out.data() + b);
        },
        ctl);
    if (poisoned != nullptr) *poisoned = bad.load();
    return out;
}

std::vector<double> invert_laplace(
    const std::function<std::complex<double>(std::complex<double>)>& F,
    const std::vector<double>& t, InverseMethod method, int terms) {
    const InverseRule rule = make_inverse_rule(method, terms > 0 ? terms : default_inverse_terms(method));
    std::vector<std::complex<double>> values = inverse_nodes(rule, t);
    for (std::complex<double>& s : values) {
        // A NaN node belongs to an invalid time, whose result is NaN whatever F says.
        s = finite(s) ? F(s) : s;
    }
    return inverse_combine(rule, t, values);
}

} // namespace sorvane
