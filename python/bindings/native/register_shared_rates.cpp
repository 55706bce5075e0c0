// The global fit over chunks: a chunk's counts, share and per-curve report (run where the
// chunk lives, the values passed as plain tuples so they travel between processes), and the
// loop, which asks the caller's functions for the chunks' counts, sample rows and shares.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "batch_input.hpp"
#include "common.hpp"
#include "register.hpp"
#include "sorvane/fit/drivers/shared_rates.hpp"

namespace sorvane_native {

namespace {

namespace fit = sorvane::fit;

// Packs a count as plain numbers and one numpy array, so that it can be pickled between processes.
// count_from reads the entries back by position, so the two functions, the size check there and
// the docstring of shared_rate_count have to change together.
py::tuple count_tuple(const fit::SharedRateCount& c) {
    return py::make_tuple(c.curves, c.included, c.samples, to_numpy(c.whole), c.most,
                          c.most_samples);
}

// Undoes count_tuple. It handles Python objects and so needs the interpreter lock, which
// PyChunks::counts takes before calling it. An entry of the wrong type makes its cast throw.
fit::SharedRateCount count_from(const py::handle& h) {
    const auto t = h.cast<py::tuple>();
    // Checked before the entries are read, so that a tuple of another layout is refused with a
    // clear message instead of failing at some index.
    if (t.size() != 6) {
        throw std::invalid_argument("a chunk's count is a tuple of six values");
    }
    fit::SharedRateCount c;
    c.curves = t[0].cast<std::size_t>();
    c.included = t[1].cast<std::size_t>();
    c.samples = t[2].cast<long long>();
    // forcecast with c_style turns other integer widths and strided arrays into contiguous 64-bit
    // values first, so the copy below sees one layout.
    c.whole = to_vector(t[3].cast<py::array_t<std::int64_t, py::array::c_style |
                                                              py::array::forcecast>>());
    c.most = t[4].cast<std::int64_t>();
    c.most_samples = t[5].cast<std::size_t>();
    return c;
}

// Gives the flat s.r its two dimensions: r[i][j] is s.r[i * k + j], so with k = 3 the entry
// r[1][2] is s.r[5]. The column count k is passed in by the caller, and s.rows supplies the other
// dimension.
py::tuple share_tuple(const fit::SharedRateShare& s, std::size_t k) {
    py::array_t<double> r({static_cast<py::ssize_t>(s.rows), static_cast<py::ssize_t>(k)});
    std::copy(s.r.begin(), s.r.end(), r.mutable_data());
    return py::make_tuple(r, to_numpy(s.z), s.cost, s.finite);
}

// Undoes share_tuple, entry by entry in the same order. The values are copied out, so the share
// stays valid after the Python tuple is gone.
fit::SharedRateShare share_from(const py::handle& h) {
    const auto t = h.cast<py::tuple>();
    if (t.size() != 4) {
        throw std::invalid_argument("a chunk's share is a tuple of four values");
    }
    fit::SharedRateShare s;
    const auto r = t[0].cast<DoubleArray>();
    // The row count is taken from the shape because the flattened copy no longer shows it: a (4,
    // 3) array gives 4 rows and 12 values. An r that is not two-dimensional counts as 0 rows.
    s.rows = r.ndim() == 2 ? static_cast<std::size_t>(r.shape(0)) : 0;
    s.r = to_vector(r);
    s.z = to_vector(t[1].cast<DoubleArray>());
    s.cost = t[2].cast<double>();
    s.finite = t[3].cast<bool>();
    return s;
}

// The caller's functions, called with the interpreter lock taken back.
class PyChunks : public fit::SharedRateChunks {
public:
    // Takes over the references to the three callables. They are dropped when the PyChunks object
    // leaves the scope of fit_shared_rates_chunked, after the run, when the calling thread holds
    // the interpreter lock again, as releasing Python objects requires.
    PyChunks(py::object counts, py::object rows, py::object shares)
        : counts_(std::move(counts)), rows_(std::move(rows)), shares_(std::move(shares)) {}

    std::vector<fit::SharedRateCount> counts(int k) override {
        // Declared first and therefore destroyed last: the iterator, the items and the call's
        // result let go of their Python references while the lock is still held. rows and shares
        // below rely on the same order.
        py::gil_scoped_acquire hold;
        std::vector<fit::SharedRateCount> out;
        // Any Python iterable will do, a generator included. Its order becomes the order of the
        // vector, and shares must use the same one, so that an index means the same chunk in both.
        for (const auto& item : counts_(k)) {
            out.push_back(count_from(item));
        }
        return out;
    }
    void rows(const std::vector<std::int64_t>& indices, std::vector<double>& y,
              std::vector<double>& sigma) override {
        py::gil_scoped_acquire hold;
        // The indices go out as a numpy array, and the first two entries of the returned tuple
        // come back flattened: values first, then sigma rows.
        const auto t = rows_(to_numpy(indices)).cast<py::tuple>();
        y = to_vector(t[0].cast<DoubleArray>());
        sigma = to_vector(t[1].cast<DoubleArray>());
    }
    std::vector<fit::SharedRateShare> shares(const std::vector<double>& log_rates) override {
        py::gil_scoped_acquire hold;
        std::vector<fit::SharedRateShare> out;
        for (const auto& item : shares_(to_numpy(log_rates))) {
            out.push_back(share_from(item));
        }
        return out;
    }

private:
    py::object counts_, rows_, shares_;
};

void bind_fit(py::module_& m) {
    using F = fit::SharedRateFit;
    py::class_<F>(m, "SharedRateFit",
                  "The chosen global fit over chunks: its shared figures, and what each "
                  "chunk's per-curve report needs (pickles with that alone).")
        .def_readonly("figures", &F::figures)
        .def_readonly("k", &F::k)
        .def_property_readonly("log_rates", [](const F& f) { return to_numpy(f.log_rates); })
        .def_property_readonly("covariance",
                               [](const F& f) {
                                   // k is a signed int; the max with 0 keeps a negative value from
                                   // becoming a huge unsigned side.
                                   return square(f.covariance,
                                                 static_cast<std::size_t>(std::max(f.k, 0)));
                               })
        .def_readonly("scale", &F::scale)
        .def_readonly("ok", &F::ok)
        .def_readonly("failed", &F::failed)
        .def_readonly("nfev", &F::nfev)
        .def(py::pickle(
            [](const F& f) {
                // Nine entries, which the function below reads by position. Of figures, message
                // and converged are the parts that travel, so the rest of figures holds its
                // default values after unpickling. The covariance travels flat.
                return py::make_tuple(f.k, to_numpy(f.log_rates), to_numpy(f.covariance),
                                      f.scale, f.ok, f.failed, f.nfev, f.figures.message,
                                      f.figures.converged);
            },
            [](const py::tuple& t) {
                if (t.size() != 9) {
                    throw std::invalid_argument("SharedRateFit state of the wrong size");
                }
                F f;
                f.k = t[0].cast<int>();
                f.log_rates = to_vector(t[1].cast<DoubleArray>());
                f.covariance = to_vector(t[2].cast<DoubleArray>());
                f.scale = t[3].cast<double>();
                f.ok = t[4].cast<bool>();
                f.failed = t[5].cast<bool>();
                f.nfev = t[6].cast<int>();
                f.figures.message = t[7].cast<std::string>();
                f.figures.converged = t[8].cast<bool>();
                const auto k = static_cast<std::size_t>(std::max(f.k, 0));
                // For a fit that did not fail, k = 3 requires 3 log-rates and 9 covariance values,
                // so that later code can index both by k. For a failed fit each size is compared
                // with itself, so vectors of any length pass.
                if (f.log_rates.size() != (f.failed ? f.log_rates.size() : k) ||
                    f.covariance.size() != (f.failed ? f.covariance.size() : k * k)) {
                    throw std::invalid_argument("SharedRateFit state of the wrong size");
                }
                return f;
            }));
}

} // namespace

void register_shared_rates(py::module_& m) {
    bind_fit(m);
    m.def(
        "shared_rate_count",
        [](const DoubleArray& t, const DoubleArray& y, const DoubleArray& sigma,
           const fit::ExpFitOptions& options, int k) {
            const fit::BatchInput in = batch_input(t, y, sigma);
            fit::SharedRateCount c;
            {
                // shared_rate_count takes no RunControl, so the lock is simply released around it.
                // c is declared outside the block because count_tuple builds Python objects and
                // must wait until the lock is back.
                py::gil_scoped_release release;
                c = fit::shared_rate_count(in, options, k);
            }
            return count_tuple(c);
        },
        py::arg("t"), py::arg("y"), py::arg("sigma"), py::arg("options"), py::arg("k"),
        "Which curves of a chunk take part in a K-term global fit: (curves, included, "
        "samples, whole, most, most_samples).");
    m.def(
        "shared_rate_share",
        [](const DoubleArray& t, const DoubleArray& y, const DoubleArray& sigma,
           const fit::ExpFitOptions& options, const DoubleArray& log_rates) {
            const fit::BatchInput in = batch_input(t, y, sigma);
            const std::vector<double> lr = to_vector(log_rates);
            // 64 curves of 1,000 samples are 64,000 values and run inline; 64 curves of 1,024
            // samples reach 65,536 and go to the helper thread. shared_rate_report uses the same
            // limit.
            const fit::SharedRateShare s = run_interruptible(
                [&](sorvane::RunControl& ctl) {
                    return fit::shared_rate_share(in, options, lr, &ctl);
                },
                in.curves * in.n < (std::size_t{1} << 16));
            // The number of log-rates is the column count of r, which the share does not carry
            // itself.
            return share_tuple(s, lr.size());
        },
        py::arg("t"), py::arg("y"), py::arg("sigma"), py::arg("options"), py::arg("log_rates"),
        "A chunk's share of the global fit at the log-rates: (r, z, cost, finite).");
    m.def(
        "shared_rate_report",
        [](const DoubleArray& t, const DoubleArray& y, const DoubleArray& sigma,
           const fit::ExpFitOptions& options, const fit::SharedRateFit& f, std::size_t width) {
            const fit::BatchInput in = batch_input(t, y, sigma);
            return run_interruptible(
                [&](sorvane::RunControl& ctl) {
                    return fit::shared_rate_report(in, options, f, width, &ctl);
                },
                in.curves * in.n < (std::size_t{1} << 16));
        },
        py::arg("t"), py::arg("y"), py::arg("sigma"), py::arg("options"), py::arg("fit"),
        py::arg("width"), "The per-curve results of a chunk from the chosen global fit.");
    m.def(
        "fit_shared_rates_chunked",
        [](const DoubleArray& t, const DoubleArray& sigma, bool sigma_per_curve,
           const fit::ExpFitOptions& options, py::object counts, py::object rows,
           py::object shares) {
            // Describes the sampling alone: times and sigma. No curve values are set, because the
            // loop obtains those it needs through chunks.rows.
            fit::BatchInput layout;
            layout.t = t.data();
            layout.n = static_cast<std::size_t>(t.size());
            // An empty sigma array becomes a null pointer with size 0, so absence shows in both
            // fields. The pointers borrow from t and sigma, which live until this call returns.
            layout.sigma = sigma.size() > 0 ? sigma.data() : nullptr;
            layout.sigma_size = static_cast<std::size_t>(sigma.size());
            PyChunks chunks(std::move(counts), std::move(rows), std::move(shares));
            // Inline: the time goes to the caller's functions, which take the lock back and
            // see Ctrl-C themselves; the loop between them is K × K algebra.
            return run_interruptible(
                [&](sorvane::RunControl& ctl) {
                    return fit::fit_shared_rates_chunked(layout, sigma_per_curve, options,
                                                         chunks, &ctl);
                },
                true);
        },
        py::arg("t"), py::arg("sigma"), py::arg("sigma_per_curve"), py::arg("options"),
        py::arg("counts"), py::arg("rows"), py::arg("shares"),
        "The global fit over chunks: counts(k) gives each chunk's shared_rate_count, "
        "rows(indices) the (values, sigma rows) of those curves, shares(log_rates) each "
        "chunk's shared_rate_share, in the chunks' order.");
}

} // namespace sorvane_native
