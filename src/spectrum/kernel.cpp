// Kernel matrices of the spectrum solver and the SVD compression of a weighted kernel.

#include "sorvane/spectrum/kernel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace sorvane::spectrum {

namespace {

// Singular values below this fraction of the largest carry only rounding noise; dropping
// them changes ‖WKa − Wy‖ by less than that fraction of ‖WK‖·‖a‖.
constexpr double kRankCut = 1e-14;
// Between merges only what is certainly rounding noise is dropped, so that the truncations
// of many merges add up to less than the final cut.
constexpr double kMergeCut = 1e-16;
// Rows taken per merge (at least the running rank, so the cost per row stays O(columns·rank)).
constexpr Index kBlockRows = 128;

void require(bool ok, const char* message) {
    if (!ok) {
        throw std::invalid_argument(message);
    }
}

std::size_t checked_product(std::size_t a, std::size_t b) {
    require(a == 0 || b <= std::numeric_limits<std::size_t>::max() / a,
            "sorvane::spectrum: matrix size overflows");
    return a * b;
}

// The one axis of a 1-D kernel, checked; the matrix size checked before it is allocated.
const std::vector<double>& one_axis(const Grid& tau, std::size_t rows) {
    require(tau.axes.size() == 1, "sorvane::spectrum: the kernel takes a grid of one axis");
    for (const double v : tau.axes[0]) {
        require(std::isfinite(v) && v > 0.0, "sorvane::spectrum: decay times must be finite and > 0");
    }
    (void)checked_product(rows, tau.axes[0].size());
    (void)checked_product(rows * tau.axes[0].size(), sizeof(double));
    return tau.axes[0];
}

std::vector<double> checked_points(std::vector<double> points, bool nonnegative, const char* message) {
    for (const double v : points) {
        require(std::isfinite(v) && (!nonnegative || v >= 0.0), message);
    }
    return points;
}

Index idx(std::size_t i) { return static_cast<Index>(i); }

} // namespace

std::size_t Grid::size() const {
    if (axes.empty()) {
        return 0;
    }
    std::size_t n = 1;
    for (const auto& a : axes) {
        n = checked_product(n, a.size());
    }
    return n;
}

ExponentialKernel::ExponentialKernel(std::vector<double> t)
    : t_(checked_points(std::move(t), false, "sorvane::spectrum: sample times must be finite")) {}

Matrix ExponentialKernel::matrix(const Grid& grid) const {
    const std::vector<double>& tau = one_axis(grid, t_.size());
    const auto n = idx(t_.size());
    const auto m = idx(tau.size());
    Matrix k(n, m);
    for (Index j = 0; j < m; ++j) {
        const double rate = 1.0 / tau[static_cast<std::size_t>(j)];
        for (Index i = 0; i < n; ++i) {
            k(i, j) = std::exp(-(t_[static_cast<std::size_t>(i)] * rate));
        }
    }
    return k;
}

RecoveryKernel::RecoveryKernel(std::vector<double> t, Kind kind)
    : t_(checked_points(std::move(t), false, "sorvane::spectrum: sample times must be finite")),
      kind_(kind) {}

Matrix RecoveryKernel::matrix(const Grid& grid) const {
    const std::vector<double>& tau = one_axis(grid, t_.size());
    const auto n = idx(t_.size());
    const auto m = idx(tau.size());
    const double depth = kind_ == Kind::inversion ? 2.0 : 1.0;
    Matrix k(n, m);
    for (Index j = 0; j < m; ++j) {
        const double rate = 1.0 / tau[static_cast<std::size_t>(j)];
        for (Index i = 0; i < n; ++i) {
            k(i, j) = 1.0 - depth * std::exp(-(t_[static_cast<std::size_t>(i)] * rate));
        }
    }
    return k;
}

Matrix RecoveryKernel::extra() const { return Matrix::Ones(idx(t_.size()), 1); }

DebyeKernel::DebyeKernel(std::vector<double> omega, bool high_frequency_limit,
                         bool series_inductance)
    : omega_(checked_points(std::move(omega), true,
                            "sorvane::spectrum: angular frequencies must be finite and >= 0")),
      limit_(high_frequency_limit),
      inductance_(series_inductance) {
    (void)checked_product(omega_.size(), 2);
}

Matrix DebyeKernel::matrix(const Grid& grid) const {
    const std::vector<double>& tau = one_axis(grid, rows());
    const auto n = idx(omega_.size());
    const auto m = idx(tau.size());
    Matrix k(2 * n, m);
    for (Index j = 0; j < m; ++j) {
        const double tj = tau[static_cast<std::size_t>(j)];
        for (Index i = 0; i < n; ++i) {
            const double x = omega_[static_cast<std::size_t>(i)] * tj;
            const double d = 1.0 + x * x;
            k(i, j) = 1.0 / d;
            k(n + i, j) = -x / d;
        }
    }
    return k;
}

Matrix DebyeKernel::extra() const {
    const auto n = idx(omega_.size());
    const Index cols = (limit_ ? 1 : 0) + (inductance_ ? 1 : 0);
    Matrix e = Matrix::Zero(2 * n, cols);
    if (limit_) {
        e.col(0).head(n).setOnes();
    }
    if (inductance_) {
        e.col(cols - 1).tail(n) = Eigen::Map<const Vector>(omega_.data(), n);
    }
    return e;
}

KroneckerKernel::KroneckerKernel(std::shared_ptr<const Kernel> a, std::shared_ptr<const Kernel> b)
    : a_(std::move(a)), b_(std::move(b)) {
    require(a_ != nullptr && b_ != nullptr, "sorvane::spectrum: a Kronecker factor is missing");
    require(a_->extra().cols() == 0 && b_->extra().cols() == 0,
            "sorvane::spectrum: Kronecker factors must not have extra columns");
    (void)checked_product(a_->rows(), b_->rows());
}

std::size_t KroneckerKernel::rows() const { return a_->rows() * b_->rows(); }

Matrix KroneckerKernel::matrix(const Grid& grid) const {
    const std::size_t da = a_->dimensions();
    require(grid.axes.size() == da + b_->dimensions(),
            "sorvane::spectrum: the grid must have the axes of both Kronecker factors");
    const Grid ga(std::vector<std::vector<double>>(grid.axes.begin(), grid.axes.begin() + static_cast<std::ptrdiff_t>(da)));
    const Grid gb(std::vector<std::vector<double>>(grid.axes.begin() + static_cast<std::ptrdiff_t>(da), grid.axes.end()));
    (void)checked_product(checked_product(rows(), grid.size()), sizeof(double));
    const Matrix ka = a_->matrix(ga);
    const Matrix kb = b_->matrix(gb);
    const Index rb = kb.rows();
    const Index cb = kb.cols();
    Matrix k(ka.rows() * rb, ka.cols() * cb);
    for (Index ja = 0; ja < ka.cols(); ++ja) {
        for (Index ia = 0; ia < ka.rows(); ++ia) {
            k.block(ia * rb, ja * cb, rb, cb) = ka(ia, ja) * kb;
        }
    }
    return k;
}

namespace {

// Singular values above cut·s(0), none when s(0) is not a positive number.
Index kept_count(const Vector& s, double cut) {
    Index k = 0;
    const double s0 = s.size() > 0 ? s(0) : 0.0;
    if (std::isfinite(s0) && s0 > 0.0) {
        while (k < s.size() && s(k) > cut * s0) ++k;
    }
    return k;
}

// The SVD of a stacked block c truncated at cut: c ≈ u·diag(s)·vᵀ, with the singular values
// of c in `all` (for its largest). Through the QR of the long side, so that the SVD proper is
// of a square of the short side, and only the kept singular vectors are taken back through it.
struct Thin {
    Matrix u, v;
    Vector s, all;
};

Thin truncated_svd(const Matrix& c, double cut) {
    Thin out;
    if (c.rows() >= c.cols()) {
        const Eigen::HouseholderQR<Matrix> qr(c);
        const Index m = c.cols();
        const Matrix r = qr.matrixQR().topRows(m).triangularView<Eigen::Upper>();
        const Eigen::BDCSVD<Matrix> svd(r, Eigen::ComputeThinU | Eigen::ComputeThinV);
        out.all = svd.singularValues();
        const Index keep = kept_count(out.all, cut);
        out.u = Matrix::Zero(c.rows(), keep);
        out.u.topRows(m) = svd.matrixU().leftCols(keep);
        out.u.applyOnTheLeft(qr.householderQ());
        out.v = svd.matrixV().leftCols(keep);
    } else {
        const Eigen::HouseholderQR<Matrix> qr(c.transpose());
        const Index q = c.rows();
        const Matrix lower = qr.matrixQR().topRows(q).triangularView<Eigen::Upper>().transpose();
        const Eigen::BDCSVD<Matrix> svd(lower, Eigen::ComputeThinU | Eigen::ComputeThinV);
        out.all = svd.singularValues();
        const Index keep = kept_count(out.all, cut);
        out.u = svd.matrixU().leftCols(keep);
        out.v = Matrix::Zero(c.cols(), keep);
        out.v.topRows(q) = svd.matrixV().leftCols(keep);
        out.v.applyOnTheLeft(qr.householderQ());
    }
    out.s = out.all.head(out.u.cols());
    return out;
}

} // namespace

Compression::Compression(const Matrix& a, const RunControl* ctl) : n_(a.rows()) {
    const Index m = a.cols();
    s_vt_.resize(0, m);
    for (Index first = 0; first < n_;) {
        check_stop(ctl);
        const Index k = s_vt_.rows();
        const Index rows = std::min(n_ - first, std::max(kBlockRows, k));
        Matrix c(k + rows, m);
        c.topRows(k) = s_vt_;
        c.bottomRows(rows) = a.middleRows(first, rows);
        const bool last = first + rows == n_;
        const Thin svd = truncated_svd(c, last ? kRankCut : kMergeCut);
        const double s0 = svd.all.size() > 0 ? svd.all(0) : 0.0;
        if (!std::isfinite(s0)) {
            // No factor of a matrix with non-finite entries: everything is left in the rest.
            merges_.clear();
            s_vt_.resize(0, m);
            return;
        }
        s_vt_ = svd.s.asDiagonal() * svd.v.transpose();
        merges_.push_back({first, rows, svd.u});
        first += rows;
    }
}

Compression::Projected Compression::project(const Vector& b) const {
    Projected c;
    c.b.resize(0);
    if (merges_.empty()) {
        c.rest = b.squaredNorm();
        return c;
    }
    for (const Merge& g : merges_) {
        Vector x(c.b.size() + g.rows);
        x.head(c.b.size()) = c.b;
        x.tail(g.rows) = b.segment(g.first, g.rows);
        c.b = g.u.transpose() * x;
        // What this merge leaves out is orthogonal to all that the later ones keep.
        c.rest += (x - g.u * c.b).squaredNorm();
    }
    return c;
}

} // namespace sorvane::spectrum
