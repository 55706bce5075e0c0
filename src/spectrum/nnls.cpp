// Lawson–Hanson non-negative least squares. The QR factors of the free columns are updated
// instead of recomputed: adding a column costs the logged steps applied to that one column
// and one new reflection; dropping one a few Givens rotations of the triangle. The work per
// iteration is then dominated by the dual Bᵀ(d − Bx), one pass over B.

#include "sorvane/spectrum/nnls.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace sorvane::spectrum {

namespace {

// A column whose part outside the span of the free columns is below this fraction of its
// norm adds nothing the free columns cannot already fit, only rounding noise.
constexpr double kDependentColumn = 1e-12;

// Optimality: a dual value below this fraction of max‖B_j‖·‖d‖ is rounding noise.
constexpr double kDualTolerance = 1e-13;

} // namespace

ActiveSetNnls::ActiveSetNnls(Eigen::MatrixXd b, Eigen::VectorXd d)
    : b_(std::move(b)), qb_(b_.rows(), b_.cols()), d_(std::move(d)), qd_(d_),
      is_free_(static_cast<std::size_t>(b_.cols()), 0), x_(Eigen::VectorXd::Zero(b_.cols())),
      col_norm_(b_.cols()) {
    if (d_.size() != b_.rows()) {
        throw std::invalid_argument("sorvane::nnls: d must have one value per row of B");
    }
    for (Eigen::Index j = 0; j < b_.cols(); ++j) {
        col_norm_(j) = b_.col(j).norm();
    }
    scale_ = (b_.cols() > 0 ? col_norm_.maxCoeff() : 0.0) * d_.norm();
}

void ActiveSetNnls::transform(Eigen::Ref<Eigen::VectorXd> column) const {
    const Eigen::Index m = column.size();
    for (const Step& s : steps_) {
        if (s.reflection) {
            const Eigen::Index len = m - s.row;
            const Eigen::Map<const Eigen::VectorXd> v(vectors_.data() + s.offset, len);
            auto seg = column.segment(s.row, len);
            seg -= (s.a * v.dot(seg)) * v;
        } else {
            const double u = column(s.row);
            const double w = column(s.row + 1);
            column(s.row) = s.a * u + s.b * w;
            column(s.row + 1) = s.a * w - s.b * u;
        }
    }
}

bool ActiveSetNnls::add(Eigen::Index j) {
    const Eigen::Index k = static_cast<Eigen::Index>(free_.size());
    const Eigen::Index m = b_.rows();
    if (k >= m) {
        return false;
    }
    auto col = qb_.col(j);
    col = b_.col(j);
    transform(col);
    const Eigen::Index len = m - k;
    const double norm = col.segment(k, len).norm();
    if (!(norm > kDependentColumn * col_norm_(j))) {
        return false;
    }
    // Reflection H = I − v·vᵀ/(norm·(norm + |v0|)) taking the column's tail to (beta, 0, …).
    const double head = col(k);
    const double beta = head > 0.0 ? -norm : norm;
    Step s{true, k, vectors_.size(), 1.0 / (norm * (norm + std::fabs(head))), 0.0};
    vectors_.insert(vectors_.end(), col.data() + k, col.data() + m);
    vectors_[s.offset] = head - beta;
    steps_.push_back(s);
    const Eigen::Map<const Eigen::VectorXd> v(vectors_.data() + s.offset, len);
    auto dseg = qd_.segment(k, len);
    dseg -= (s.a * v.dot(dseg)) * v;
    col(k) = beta;
    col.segment(k + 1, len - 1).setZero();
    free_.push_back(j);
    is_free_[static_cast<std::size_t>(j)] = 1;
    return true;
}

void ActiveSetNnls::drop(std::size_t q) {
    const Eigen::Index removed = free_[q];
    const std::size_t k = free_.size();
    for (std::size_t i = q + 1; i < k; ++i) {
        const Eigen::Index c = free_[i];
        const auto r0 = static_cast<Eigen::Index>(i) - 1;
        const double a = qb_(r0, c);
        const double b = qb_(r0 + 1, c);
        const double r = std::hypot(a, b);
        if (r == 0.0) {
            continue;
        }
        const Step s{false, r0, 0, a / r, b / r};
        steps_.push_back(s);
        // Only the free columns from here on have entries in these two rows.
        for (std::size_t l = i; l < k; ++l) {
            const Eigen::Index col = free_[l];
            const double u = qb_(r0, col);
            const double w = qb_(r0 + 1, col);
            qb_(r0, col) = s.a * u + s.b * w;
            qb_(r0 + 1, col) = s.a * w - s.b * u;
        }
        const double u = qd_(r0);
        const double w = qd_(r0 + 1);
        qd_(r0) = s.a * u + s.b * w;
        qd_(r0 + 1) = s.a * w - s.b * u;
        qb_(r0 + 1, c) = 0.0;
    }
    free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(q));
    is_free_[static_cast<std::size_t>(removed)] = 0;
}

void ActiveSetNnls::solve_free(Eigen::VectorXd& z) const {
    const std::size_t k = free_.size();
    z.resize(static_cast<Eigen::Index>(k));
    for (std::size_t ii = k; ii-- > 0;) {
        const auto i = static_cast<Eigen::Index>(ii);
        double s = qd_(i);
        for (std::size_t l = ii + 1; l < k; ++l) {
            s -= qb_(i, free_[l]) * z(static_cast<Eigen::Index>(l));
        }
        z(i) = s / qb_(i, free_[ii]);
    }
}

// From a feasible x (positive on the free set) to the least-squares solution on a free set
// where it is positive: step towards the unconstrained solution until a free value reaches
// zero, drop it, repeat.
bool ActiveSetNnls::settle(Eigen::VectorXd& z, std::size_t cap, const RunControl* ctl) {
    for (;;) {
        check_stop(ctl);
        bool feasible = true;
        for (Eigen::Index l = 0; l < z.size(); ++l) {
            if (!(z(l) > 0.0)) {
                feasible = false;
                break;
            }
        }
        if (feasible) {
            x_.setZero();
            for (std::size_t l = 0; l < free_.size(); ++l) {
                x_(free_[l]) = z(static_cast<Eigen::Index>(l));
            }
            return true;
        }
        if (++iterations_ > cap) {
            return false;
        }
        double step = 1.0;
        std::size_t blocking = 0;
        for (std::size_t l = 0; l < free_.size(); ++l) {
            const double zl = z(static_cast<Eigen::Index>(l));
            if (zl > 0.0) {
                continue;
            }
            const double xl = x_(free_[l]);
            const double s = xl / (xl - zl);
            if (s < step) { // strict: the first of equal steps blocks
                step = s;
                blocking = l;
            }
        }
        for (std::size_t l = 0; l < free_.size(); ++l) {
            const Eigen::Index j = free_[l];
            x_(j) += step * (z(static_cast<Eigen::Index>(l)) - x_(j));
        }
        x_(free_[blocking]) = 0.0;
        // Drop the blocking column and any other that reached zero, from the back so the
        // positions still to visit stay valid.
        for (std::size_t l = free_.size(); l-- > 0;) {
            const Eigen::Index j = free_[l];
            if (l == blocking || !(x_(j) > 0.0)) {
                x_(j) = 0.0;
                drop(l);
            }
        }
        solve_free(z);
    }
}

// The column with the largest dual value above tol that is neither free nor blocked, −1
// when there is none (the first of equal values wins).
Eigen::Index ActiveSetNnls::best_dual(const std::vector<char>& blocked, double tol) {
    residual_ = d_;
    for (const Eigen::Index j : free_) {
        residual_.noalias() -= x_(j) * b_.col(j);
    }
    dual_.noalias() = b_.transpose() * residual_;
    Eigen::Index best = -1;
    double best_w = tol;
    for (Eigen::Index c = 0; c < b_.cols(); ++c) {
        if (is_free_[static_cast<std::size_t>(c)] != 0 || blocked[static_cast<std::size_t>(c)] != 0) {
            continue;
        }
        if (dual_(c) > best_w) {
            best_w = dual_(c);
            best = c;
        }
    }
    return best;
}

void ActiveSetNnls::solve(const std::vector<double>& start, const RunControl* ctl) {
    const Eigen::Index n = b_.cols();
    const std::size_t cap = 10 * static_cast<std::size_t>(n) + 50;
    converged_ = true;
    Eigen::VectorXd z;
    if (!start.empty()) {
        for (Eigen::Index j = 0; j < n; ++j) {
            const double s = start[static_cast<std::size_t>(j)];
            if (s > 0.0 && add(j)) {
                x_(j) = s;
            }
        }
        if (!free_.empty()) {
            solve_free(z);
            if (!settle(z, cap, ctl)) {
                converged_ = false;
                return;
            }
        }
    }
    const double tol = kDualTolerance * scale_;
    std::vector<char> blocked(static_cast<std::size_t>(n), 0);
    for (;;) {
        check_stop(ctl);
        const Eigen::Index best = best_dual(blocked, tol);
        if (best < 0) {
            return;
        }
        if (++iterations_ > cap) {
            converged_ = false;
            return;
        }
        if (!add(best)) {
            blocked[static_cast<std::size_t>(best)] = 1;
            continue;
        }
        solve_free(z);
        if (!(z(z.size() - 1) > 0.0)) {
            // Rounding made the new column useless: undo (it is last, so no rotation; its
            // reflection stays part of Q, which the other free columns do not see).
            free_.pop_back();
            is_free_[static_cast<std::size_t>(best)] = 0;
            blocked[static_cast<std::size_t>(best)] = 1;
            continue;
        }
        std::fill(blocked.begin(), blocked.end(), 0);
        if (!settle(z, cap, ctl)) {
            converged_ = false;
            return;
        }
    }
}

double ActiveSetNnls::residual_squared() const {
    const Eigen::Index k = static_cast<Eigen::Index>(free_.size());
    return qd_.segment(k, qd_.size() - k).squaredNorm();
}

Eigen::MatrixXd ActiveSetNnls::triangle() const {
    const auto k = static_cast<Eigen::Index>(free_.size());
    Eigen::MatrixXd r = Eigen::MatrixXd::Zero(k, k);
    for (Eigen::Index l = 0; l < k; ++l) {
        r.col(l).head(l + 1) = qb_.col(free_[static_cast<std::size_t>(l)]).head(l + 1);
    }
    return r;
}

NnlsResult nnls(const std::vector<double>& b, std::size_t rows, std::size_t cols,
                const std::vector<double>& d, const std::vector<double>& start,
                const RunControl* ctl) {
    if (rows != 0 && cols > std::numeric_limits<std::size_t>::max() / rows) {
        throw std::invalid_argument("sorvane::nnls: rows × cols overflows");
    }
    if (b.size() != rows * cols) {
        throw std::invalid_argument("sorvane::nnls: B must hold rows × cols values");
    }
    if (d.size() != rows) {
        throw std::invalid_argument("sorvane::nnls: d must have one value per row of B");
    }
    if (!start.empty() && start.size() != cols) {
        throw std::invalid_argument("sorvane::nnls: start must be empty or have one value per column");
    }
    const auto finite = [](double v) { return std::isfinite(v); };
    if (!std::all_of(b.begin(), b.end(), finite) || !std::all_of(d.begin(), d.end(), finite) ||
        !std::all_of(start.begin(), start.end(), finite)) {
        throw std::invalid_argument("sorvane::nnls: B, d and start must be finite");
    }
    const auto r = static_cast<Eigen::Index>(rows);
    const auto c = static_cast<Eigen::Index>(cols);
    ActiveSetNnls solver(Eigen::Map<const Eigen::MatrixXd>(b.data(), r, c),
                                 Eigen::Map<const Eigen::VectorXd>(d.data(), r));
    solver.solve(start, ctl);
    NnlsResult out;
    out.x.assign(solver.x().data(), solver.x().data() + c);
    out.residual_norm = std::sqrt(solver.residual_squared());
    out.iterations = solver.iterations();
    out.converged = solver.converged();
    return out;
}

} // namespace sorvane::spectrum
