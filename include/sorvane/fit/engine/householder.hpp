#pragma once
// Householder QR of a tall, narrow matrix (many samples, a few basis columns), with optional
// column pivoting by the largest remaining norm. Sized once and reused: compute() and the
// applications of Q and Qᵀ do not allocate, which the fits' inner loops rely on.

#include <algorithm>
#include <cmath>
#include <utility>

#include <Eigen/Dense>

namespace sorvane::fit {

namespace detail {

inline double dot(const double* a, const double* b, Eigen::Index n) {
    // Four partial sums: independent chains the compiler can keep in vector registers.
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    Eigen::Index i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i) {
        s0 += a[i] * b[i];
    }
    return (s0 + s1) + (s2 + s3);
}

inline void axpy(double alpha, const double* x, double* y, Eigen::Index n) {
    for (Eigen::Index i = 0; i < n; ++i) {
        y[i] -= alpha * x[i];
    }
}

} // namespace detail

class TallQR {
public:
    TallQR() = default;
    TallQR(Eigen::Index rows, Eigen::Index cols) { resize(rows, cols); }

    void resize(Eigen::Index rows, Eigen::Index cols) {
        v_.resize(rows, cols);
        r_.resize(cols, cols);
        coef_.resize(cols);
        perm_.resize(cols);
        norms_.resize(cols);
    }

    // Factorises a·P = Q·R. Columns whose remaining norm falls below rel_tol times the
    // largest pivot count as dependent: rank() stops before them.
    void compute(const Eigen::MatrixXd& a, bool pivot, double rel_tol = 1e-13) {
        const Eigen::Index n = a.rows();
        const Eigen::Index m = a.cols();
        v_ = a;
        r_.setZero();
        for (Eigen::Index j = 0; j < m; ++j) {
            perm_(j) = j;
        }
        rank_ = 0;
        double first = 0.0;
        for (Eigen::Index j = 0; j < m && j < n; ++j) {
            if (pivot) {
                Eigen::Index best = j;
                double best_norm = -1.0;
                for (Eigen::Index c = j; c < m; ++c) {
                    const double* col = v_.col(c).data() + j;
                    norms_(c) = detail::dot(col, col, n - j);
                    if (norms_(c) > best_norm) {
                        best_norm = norms_(c);
                        best = c;
                    }
                }
                if (best != j) {
                    v_.col(j).swap(v_.col(best));
                    r_.col(j).head(j).swap(r_.col(best).head(j));
                    std::swap(perm_(j), perm_(best));
                }
            }
            double* x = v_.col(j).data() + j;
            const Eigen::Index len = n - j;
            const double norm = std::sqrt(detail::dot(x, x, len));
            if (j == 0) {
                first = norm;
            }
            if (!(norm > rel_tol * first) || !(norm > 0.0)) {
                // No reflection: row j stays as it is, with a zero pivot.
                coef_(j) = 0.0;
                r_(j, j) = 0.0;
                for (Eigen::Index c = j + 1; c < m; ++c) {
                    r_(j, c) = v_(j, c);
                    v_(j, c) = 0.0;
                }
                continue;
            }
            if (rank_ == j) {
                ++rank_;
            }
            const double alpha = x[0] > 0.0 ? -norm : norm;
            x[0] -= alpha;
            const double vv = detail::dot(x, x, len);
            coef_(j) = vv > 0.0 ? 2.0 / vv : 0.0;
            r_(j, j) = alpha;
            for (Eigen::Index c = j + 1; c < m; ++c) {
                double* y = v_.col(c).data() + j;
                const double sc = coef_(j) * detail::dot(x, y, len);
                detail::axpy(sc, x, y, len);
                r_(j, c) = y[0];
            }
            // The rows of R live in r_; below them the columns keep only what the later
            // reflectors need.
            for (Eigen::Index c = j + 1; c < m; ++c) {
                v_(j, c) = 0.0;
            }
        }
    }

    Eigen::Index rank() const { return rank_; }
    const Eigen::MatrixXd& r() const { return r_; }
    const Eigen::VectorXi& permutation() const { return perm_; } // column j of a·P is a[:, perm(j)]

    template <typename Vec>
    void apply_qt(Vec& x) const {
        const Eigen::Index n = v_.rows();
        const Eigen::Index m = v_.cols();
        for (Eigen::Index j = 0; j < m && j < n; ++j) {
            if (coef_(j) == 0.0) {
                continue;
            }
            const double* v = v_.col(j).data() + j;
            double* seg = x.data() + j;
            const double s = coef_(j) * detail::dot(v, seg, n - j);
            detail::axpy(s, v, seg, n - j);
        }
    }

    template <typename Vec>
    void apply_q(Vec& x) const {
        const Eigen::Index n = v_.rows();
        const Eigen::Index m = std::min(v_.cols(), n);
        for (Eigen::Index j = m - 1; j >= 0; --j) {
            if (coef_(j) == 0.0) {
                continue;
            }
            const double* v = v_.col(j).data() + j;
            double* seg = x.data() + j;
            const double s = coef_(j) * detail::dot(v, seg, n - j);
            detail::axpy(s, v, seg, n - j);
        }
    }

private:
    Eigen::MatrixXd v_; // reflector j in rows j.. of column j
    Eigen::MatrixXd r_;
    Eigen::VectorXd coef_;
    Eigen::VectorXi perm_;
    Eigen::VectorXd norms_;
    Eigen::Index rank_ = 0;
};

} // namespace sorvane::fit
