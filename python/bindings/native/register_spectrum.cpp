// Regularised decay-time distributions: one curve, many curves on the thread runner, their
// peaks, and the non-negative least-squares solver underneath. Results come back as dicts
// of numpy arrays that the package wraps in its result classes.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "register.hpp"
#include "sorvane/parallel/runner.hpp"
#include "sorvane/spectrum/kernel.hpp"
#include "sorvane/spectrum/nnls.hpp"
#include "sorvane/spectrum/peaks.hpp"
#include "sorvane/spectrum/regularised.hpp"

namespace sorvane_native {

namespace {

namespace sp = sorvane::spectrum;

using FortranArray = py::array_t<double, py::array::f_style | py::array::forcecast>;

// A numpy array that takes over the vector's storage instead of copying it.
template <typename T>
py::array_t<T> take(std::vector<T>&& values, std::vector<py::ssize_t> shape) {
    // An empty vector has no storage to hand over, so numpy allocates the array itself and no
    // capsule is needed.
    if (values.empty()) {
        return py::array_t<T>(shape);
    }
    // The vector moves to the heap because it must outlive this call. Moving keeps its buffer, so
    // no values are copied, and the capsule, set as the array's base object, deletes the vector
    // when the last array referring to it is gone.
    auto* owned = new std::vector<T>(std::move(values));
    py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return py::array_t<T>(shape, owned->data(), owner);
}

// Translates the Python-side strings and numbers into the solver's options for the one-curve,
// batch and relaxation entry points. Unknown names throw here, before data is copied or a thread
// is started. Fields not set here, such as noise_variance, keep the defaults of SpectrumOptions.
sp::SpectrumOptions options_from(const std::string& penalty, bool offset, const std::string& rule,
                                 double alpha, const DoubleArray& alphas) {
    sp::SpectrumOptions o;
    if (penalty == "curvature") {
        o.penalty = sp::SpectrumPenalty::curvature;
    } else if (penalty == "identity") {
        o.penalty = sp::SpectrumPenalty::identity;
    } else {
        throw std::invalid_argument("penalty must be 'curvature' or 'identity'");
    }
    if (rule == "gcv") {
        o.rule = sp::AlphaRule::gcv;
    } else if (rule == "lcurve") {
        o.rule = sp::AlphaRule::lcurve;
    } else if (rule == "discrepancy") {
        o.rule = sp::AlphaRule::discrepancy;
    } else if (rule == "fixed") {
        o.rule = sp::AlphaRule::fixed;
    } else {
        throw std::invalid_argument("rule must be 'gcv', 'lcurve', 'discrepancy' or 'fixed'");
    }
    // alpha and alphas are passed on whatever the rule is; nothing here checks that the chosen
    // rule uses them.
    o.offset = offset;
    o.alpha = alpha;
    o.alphas = to_vector(alphas);
    return o;
}

// A recovery kernel whose baseline column is left to the solver's own constant baseline
// (options.offset), so that one curve and a batch alike report it as the offset.
class BaselineAsOffset final : public sp::Kernel {
public:
    // Forwards rows and matrix but does not override extra(), so the solver gets the base class's
    // answer for the free columns and not the recovery kernel's own. kernel_from switches
    // options.offset on in the same step; without that the baseline would be missing from the fit.
    explicit BaselineAsOffset(sp::RecoveryKernel k) : k_(std::move(k)) {}
    std::size_t rows() const override { return k_.rows(); }
    sp::Matrix matrix(const sp::Grid& tau) const override { return k_.matrix(tau); }

private:
    sp::RecoveryKernel k_;
};

// The kernel named by `kernel`: null for the exponential (the t-only entry points keep their
// own checks); a recovery kernel turns the baseline on.
std::unique_ptr<sp::Kernel> kernel_from(const std::string& kernel, const std::vector<double>& t,
                                        sp::SpectrumOptions& opts) {
    // The null result makes the callers choose the overloads that take t directly, and opts keeps
    // the offset the caller asked for.
    if (kernel == "exponential") {
        return nullptr;
    }
    // The initial value is never used: each branch below either assigns kind or throws.
    sp::RecoveryKernel::Kind kind{};
    if (kernel == "inversion_recovery") {
        kind = sp::RecoveryKernel::Kind::inversion;
    } else if (kernel == "saturation_recovery") {
        kind = sp::RecoveryKernel::Kind::saturation;
    } else {
        throw std::invalid_argument(
            "kernel must be 'exponential', 'inversion_recovery' or 'saturation_recovery'");
    }
    // Overrides an offset of false from the caller, because BaselineAsOffset leaves the constant
    // part of the recovery to the solver. The callers must therefore run kernel_from before they
    // pass opts to the fit.
    opts.offset = true;
    return std::make_unique<BaselineAsOffset>(sp::RecoveryKernel(t, kind));
}

// Shapes in pybind11 are signed. The explicit cast is needed because a braced list such as {m}
// does not accept an unsigned value that would have to be narrowed.
py::ssize_t ssize(std::size_t n) { return static_cast<py::ssize_t>(n); }

// A new row-major numpy array holding a copy of m.
py::array_t<double> row_major(const sp::Matrix& m) {
    py::array_t<double> out({ssize(static_cast<std::size_t>(m.rows())),
                             ssize(static_cast<std::size_t>(m.cols()))});
    // Eigen assigns by row and column, not by memory position, so the result is right whatever
    // storage order sp::Matrix has. The Map writes straight into the numpy buffer without a
    // temporary array.
    Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
        out.mutable_data(), m.rows(), m.cols()) = m;
    return out;
}

// The real rows, the imaginary rows or both of a complex kernel (rows: real parts, then
// imaginary parts); a free column that is zero on the kept rows is dropped by the solver.
enum class Part { both, real, imag };

// Maps the Python string to the enum; matching is exact, so 'Real' is refused like any other
// unknown name.
Part part_of(const std::string& part) {
    if (part == "both") return Part::both;
    if (part == "real") return Part::real;
    if (part == "imag") return Part::imag;
    throw std::invalid_argument("part must be 'both', 'real' or 'imag'");
}

// Presents a slice of the Debye kernel as a kernel of its own. rows(), matrix() and extra() have
// to agree on the slice, so both matrices pass through keep(), and rows() halves the count under
// the same condition. y and the weights must have rows() entries as well.
class PartKernel final : public sp::Kernel {
public:
    PartKernel(sp::DebyeKernel full, Part part) : full_(std::move(full)), part_(part) {}
    std::size_t rows() const override {
        // With 40 frequencies the full kernel has 80 rows, so one part alone has 40 and both
        // together have 80.
        return part_ == Part::both ? full_.rows() : full_.rows() / 2;
    }
    sp::Matrix matrix(const sp::Grid& tau) const override { return keep(full_.matrix(tau)); }
    sp::Matrix extra() const override { return keep(full_.extra()); }

private:
    // Rows 0 to half - 1 are the real parts and the remaining ones the imaginary parts. topRows
    // and bottomRows only refer to m, but the return type is a full matrix, so the kept rows are
    // copied before m is destroyed.
    sp::Matrix keep(sp::Matrix m) const {
        const auto half = m.rows() / 2;
        if (part_ == Part::real) return m.topRows(half);
        if (part_ == Part::imag) return m.bottomRows(half);
        return m;
    }
    sp::DebyeKernel full_;
    Part part_;
};

// Moves the vectors of a fit into numpy arrays without copying; f is used up by this.
py::dict fit_dict(sp::SpectrumFit&& f) {
    py::dict d;
    // The lengths are read before the moves, since a moved-from vector no longer reports its size.
    // amplitudes also gives the length for density, and alphas the length for the three curves
    // over the alpha grid, so the members of each group have to match.
    const auto m = ssize(f.amplitudes.size());
    const auto n = ssize(f.fit.size());
    const auto g = ssize(f.alphas.size());
    d["amplitudes"] = take(std::move(f.amplitudes), {m});
    d["density"] = take(std::move(f.density), {m});
    d["fit"] = take(std::move(f.fit), {n});
    d["alphas"] = take(std::move(f.alphas), {g});
    d["criterion"] = take(std::move(f.criterion), {g});
    d["residual_norms"] = take(std::move(f.residual_norms), {g});
    d["penalty_norms"] = take(std::move(f.penalty_norms), {g});
    const auto p = ssize(f.extra.size());
    d["extra"] = take(std::move(f.extra), {p});
    d["offset"] = f.offset;
    d["alpha"] = f.alpha;
    d["chisqr"] = f.chisqr;
    d["penalty_norm"] = f.penalty_norm;
    d["effective_params"] = f.effective_params;
    d["gcv"] = f.gcv;
    d["at_edge"] = f.at_edge;
    d["converged"] = f.converged;
    return d;
}

// The batch counterpart of fit_dict: per-curve numbers become arrays of length c, and vectors gain
// a leading curve axis. Each vector is stored curve after curve, so with m = 100 the amplitudes of
// curve 2 start at element 200.
py::dict batch_dict(sp::SpectrumBatch&& b) {
    py::dict d;
    const auto c = ssize(b.curves);
    const auto m = ssize(b.taus);
    const auto n = ssize(b.samples);
    const auto g = ssize(b.grid);
    // With a shared alpha there is one grid for the whole batch, so the four grid arrays are
    // one-dimensional; otherwise each curve has its own row. For 10 curves and 30 grid values the
    // shapes are (30,) and (10, 30).
    const std::vector<py::ssize_t> grid_shape =
        b.shared_alpha ? std::vector<py::ssize_t>{g} : std::vector<py::ssize_t>{c, g};
    d["amplitudes"] = take(std::move(b.amplitudes), {c, m});
    d["density"] = take(std::move(b.density), {c, m});
    d["fit"] = take(std::move(b.fit), {c, n});
    d["offset"] = take(std::move(b.offset), {c});
    d["alpha"] = take(std::move(b.alpha), {c});
    d["chisqr"] = take(std::move(b.chisqr), {c});
    d["penalty_norm"] = take(std::move(b.penalty_norm), {c});
    d["effective_params"] = take(std::move(b.effective_params), {c});
    d["gcv"] = take(std::move(b.gcv), {c});
    d["at_edge"] = take(std::move(b.at_edge), {c});
    d["converged"] = take(std::move(b.converged), {c});
    d["alphas"] = take(std::move(b.alphas), grid_shape);
    d["criterion"] = take(std::move(b.criterion), grid_shape);
    d["residual_norms"] = take(std::move(b.residual_norms), grid_shape);
    d["penalty_norms"] = take(std::move(b.penalty_norms), grid_shape);
    return d;
}

} // namespace

void register_spectrum(py::module_& m) {
    m.def(
        "nnls",
        [](const FortranArray& b, const DoubleArray& d) {
            // Tested before shape(1) is read, since a one-dimensional array has no second axis.
            if (b.ndim() != 2) {
                throw std::invalid_argument("B must be two-dimensional");
            }
            const auto rows = static_cast<std::size_t>(b.shape(0));
            const auto cols = static_cast<std::size_t>(b.shape(1));
            // FortranArray makes pybind11 convert b to column-major order first, so this flat copy
            // holds column after column: with 3 rows, B[1][2] is bv[2 * 3 + 1] = bv[7]. Passing a
            // row-major copy would hand the solver a scrambled matrix.
            std::vector<double> bv(b.data(), b.data() + b.size());
            auto dv = to_vector(d);
            // The solver runs on the calling thread, chosen by the true, and the empty braces take
            // its default settings.
            sp::NnlsResult r = run_interruptible(
                [&](sorvane::RunControl& ctl) { return sp::nnls(bv, rows, cols, dv, {}, &ctl); },
                true);
            return py::make_tuple(take(std::move(r.x), {ssize(cols)}), r.residual_norm);
        },
        py::arg("b"), py::arg("d"),
        "min ‖Bx − d‖ subject to x >= 0: (x, ‖Bx − d‖).");

    m.def(
        "default_decay_times",
        [](const DoubleArray& t, std::size_t n) {
            // The shape promises n values, so it relies on default_decay_times returning exactly
            // n.
            return take(sp::default_decay_times(to_vector(t), n), {ssize(n)});
        },
        py::arg("t"), py::arg("n"));

    m.def(
        "decay_spectrum",
        [](const DoubleArray& t, const DoubleArray& y, const DoubleArray& tau,
           const DoubleArray& weights, const std::string& penalty, bool offset,
           const std::string& rule, double alpha, const DoubleArray& alphas,
           const std::string& kernel) {
            // The inputs are turned into options and vectors on the calling thread. The lambda
            // then captures these locals by reference and touches no Python object, as it runs
            // without the lock.
            auto opts = options_from(penalty, offset, rule, alpha, alphas);
            auto tv = to_vector(t);
            auto yv = to_vector(y);
            auto tauv = to_vector(tau);
            auto wv = to_vector(weights);
            // Must come before the fit, because it may switch on opts.offset. It is built from the
            // copied times, not from the numpy array.
            const auto k = kernel_from(kernel, tv, opts);
            // Off this thread, so that Ctrl-C reaches a long curve too.
            sp::SpectrumFit f = run_interruptible([&](sorvane::RunControl& ctl) {
                // A null k means the exponential kernel and takes the overload that builds from
                // the times; any other kernel goes in by reference with an explicit Grid. Both
                // overloads return the same type, so fit_dict need not know which one ran.
                return k ? sp::decay_spectrum(*k, yv, sp::Grid(tauv), wv, opts, &ctl)
                         : sp::decay_spectrum(tv, yv, tauv, wv, opts, &ctl);
            });
            return fit_dict(std::move(f));
        },
        py::arg("t"), py::arg("y"), py::arg("tau"), py::arg("weights"), py::arg("penalty"),
        py::arg("offset"), py::arg("rule"), py::arg("alpha"), py::arg("alphas"),
        py::arg("kernel") = "exponential");

    m.def(
        "decay_spectra",
        [](const DoubleArray& t, const DoubleArray& y, const DoubleArray& tau,
           const DoubleArray& weights, const std::string& penalty, bool offset,
           const std::string& rule, double alpha, const DoubleArray& alphas, bool shared_alpha,
           int threads, const py::object& progress, const std::string& kernel) {
            auto opts = options_from(penalty, offset, rule, alpha, alphas);
            // Without this test a one-dimensional y would pass shape(0) and have its samples
            // counted as curves.
            if (y.ndim() != 2) {
                throw std::invalid_argument("y must be two-dimensional (curves, samples)");
            }
            // Kept separately because yv is flat: 600 values could be 6 curves of 100 samples or 3
            // of 200.
            const auto curves = static_cast<std::size_t>(y.shape(0));
            auto tv = to_vector(t);
            auto yv = to_vector(y);
            auto tauv = to_vector(tau);
            auto wv = to_vector(weights);
            const auto k = kernel_from(kernel, tv, opts);
            ProgressFn report;
            // With None, report stays empty. The reference to progress remains valid because the
            // batch has finished before this lambda returns.
            if (!progress.is_none()) {
                report = [&progress](std::size_t done) { progress(done); };
            }
            sp::SpectrumBatch b = run_interruptible(
                [&](sorvane::RunControl& ctl) {
                    return k ? sp::decay_spectra(*k, yv, curves, sp::Grid(tauv), wv, opts,
                                                 shared_alpha, threads, &ctl)
                             : sp::decay_spectra(tv, yv, curves, tauv, wv, opts, shared_alpha,
                                                 threads, &ctl);
                },
                false, report);
            return batch_dict(std::move(b));
        },
        py::arg("t"), py::arg("y"), py::arg("tau"), py::arg("weights"), py::arg("penalty"),
        py::arg("offset"), py::arg("rule"), py::arg("alpha"), py::arg("alphas"),
        py::arg("shared_alpha"), py::arg("threads"), py::arg("progress"),
        py::arg("kernel") = "exponential");

    // Frequency-domain relaxation: the Debye kernel on stacked real and imaginary rows, its
    // free columns (the high-frequency limit, a series inductance) fitted with it. `part`
    // keeps the real rows, the imaginary rows or both (the halves a real-imaginary
    // cross-validation fits one at a time); y and weights hold the kept rows.
    m.def(
        "relaxation_spectrum",
        [](const DoubleArray& omega, const DoubleArray& y, const DoubleArray& tau,
           const DoubleArray& weights, const std::string& penalty, bool high_frequency,
           bool inductance, const std::string& part, const std::string& rule, double alpha,
           const DoubleArray& alphas, double noise_variance) {
            // The solver's constant baseline stays off here, as a constant term enters through the
            // kernel's free columns when high_frequency is set. Those columns are cut to the kept
            // rows along with the matrix.
            auto opts = options_from(penalty, false, rule, alpha, alphas);
            opts.noise_variance = noise_variance;
            // Takes the kernel by value, so it owns its frequencies and does not depend on the
            // numpy array during the run. An unknown part throws here, before the fit starts.
            const PartKernel kernel(sp::DebyeKernel(to_vector(omega), high_frequency, inductance),
                                    part_of(part));
            auto yv = to_vector(y);
            const sp::Grid grid(to_vector(tau));
            auto wv = to_vector(weights);
            sp::SpectrumFit f = run_interruptible([&](sorvane::RunControl& ctl) {
                return sp::decay_spectrum(kernel, yv, grid, wv, opts, &ctl);
            });
            return fit_dict(std::move(f));
        },
        py::arg("omega"), py::arg("y"), py::arg("tau"), py::arg("weights"), py::arg("penalty"),
        py::arg("high_frequency"), py::arg("inductance"), py::arg("part"), py::arg("rule"),
        py::arg("alpha"), py::arg("alphas"), py::arg("noise_variance") = 0.0);

    m.def(
        "debye_kernel",
        [](const DoubleArray& omega, const DoubleArray& tau, bool high_frequency,
           bool inductance) {
            const sp::DebyeKernel k(to_vector(omega), high_frequency, inductance);
            // For 40 frequencies and 100 values of tau the first matrix is 80 × 100. Both matrices
            // are copied out of the temporaries that matrix() and extra() return, so the arrays do
            // not depend on k.
            return py::make_tuple(row_major(k.matrix(sp::Grid(to_vector(tau)))),
                                  row_major(k.extra()));
        },
        py::arg("omega"), py::arg("tau"), py::arg("high_frequency"), py::arg("inductance"),
        "The Debye kernel's matrix (2N × M, real rows then imaginary) and its free columns.");

    m.def(
        "spectrum_peaks",
        [](const DoubleArray& tau, const DoubleArray& amplitudes, double prominence,
           double min_area) {
            // Runs with the lock held and without a RunControl, unlike the fits above.
            sp::SpectrumPeaks p =
                sp::spectrum_peaks(to_vector(tau), to_vector(amplitudes), prominence, min_area);
            // Read before the moves below, which would leave area without its size. The five
            // vectors hold one entry per peak and so share this length; with no peaks they become
            // five empty arrays.
            const auto k = ssize(p.area.size());
            py::dict d;
            d["position"] = take(std::move(p.position), {k});
            d["width"] = take(std::move(p.width), {k});
            d["area"] = take(std::move(p.area), {k});
            d["mean_log_tau"] = take(std::move(p.mean_log_tau), {k});
            d["std_log_tau"] = take(std::move(p.std_log_tau), {k});
            return d;
        },
        py::arg("tau"), py::arg("amplitudes"), py::arg("prominence"), py::arg("min_area"));
}

} // namespace sorvane_native
