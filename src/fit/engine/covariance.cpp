// The covariance of a fit's parameters and its publication.

#include "sorvane/fit/engine/covariance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "sorvane/fit/engine/householder.hpp"
#include "sorvane/fit/engine/vector_clones.hpp"

namespace sorvane::fit {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Samples from which the covariance comes from the normal equations when well conditioned.
constexpr Index kGramRows = 2048;
constexpr double kGramCondition = 1e8;


// g (q × q, both triangles) = aᵀa for a (n × q, column-major); detail::dot's fixed partial
// sums give the same bits on either level.
SORVANE_VECTOR_CLONES
void gram_kernel(const double* a, Index n, Index q, double* g) {
    for (Index j = 0; j < q; ++j) {
        for (Index k = 0; k <= j; ++k) {
            g[j + k * q] = g[k + j * q] = detail::dot(a + j * n, a + k * n, n);
        }
    }
}

} // namespace

bool model_covariance(const SeparableModel& model, const Vector& theta, const Vector& linear,
                      const Vector& w, double scale, Matrix& cov,
                      const std::vector<unsigned char>* held) {
    const Index n = model.samples();
    const Index q = model.columns() + model.parameters();
    if (q == 0 || n - q <= 0) {
        cov = Matrix::Constant(q, q, kNaN);
        return false;
    }
    return jacobian_covariance(model_jacobian(model, theta, linear), w, scale, cov, held);
}

bool jacobian_covariance(Matrix jac, const Vector& w, double scale, Matrix& cov,
                         const std::vector<unsigned char>* held) {
    const Index q_all = jac.cols();
    if (held != nullptr && static_cast<Index>(held->size()) == q_all) {
        // Held parameters have no variance: the covariance of the others, zero beside them.
        std::vector<Index> free;
        for (Index j = 0; j < q_all; ++j) {
            if ((*held)[static_cast<std::size_t>(j)] == 0) {
                free.push_back(j);
            }
        }
        if (static_cast<Index>(free.size()) < q_all) {
            const auto qf = static_cast<Index>(free.size());
            Matrix sub(jac.rows(), qf);
            for (Index j = 0; j < qf; ++j) {
                sub.col(j) = jac.col(free[static_cast<std::size_t>(j)]);
            }
            Matrix cf;
            const bool ok = qf == 0 || jacobian_covariance(std::move(sub), w, scale, cf, nullptr);
            cov = Matrix::Zero(q_all, q_all);
            for (Index a = 0; a < qf; ++a) {
                for (Index b = 0; b < qf; ++b) {
                    cov(free[static_cast<std::size_t>(a)], free[static_cast<std::size_t>(b)]) =
                        cf(a, b);
                }
            }
            if (!ok) {
                cov.setConstant(kNaN);
            }
            return ok;
        }
    }
    const Index n = jac.rows();
    const Index q = jac.cols();
    cov = Matrix::Constant(q, q, kNaN);
    if (q == 0 || n - q <= 0) {
        return false;
    }
    jac.array().colwise() *= w.array();
    if (n >= kGramRows) {
        // A long Jacobian: the normal equations of its columns scaled to unit norm, one pass
        // over the samples where the QR takes several. Within a condition number of
        // kGramCondition their error, κ·ε relative, is far below the covariance's own; beyond
        // it the QR judges the rank.
        Matrix g(q, q);
        gram_kernel(jac.data(), n, q, g.data());
        Vector d(q);
        for (Index j = 0; j < q; ++j) {
            d(j) = g(j, j) > 0.0 ? std::sqrt(g(j, j)) : 1.0;
        }
        const Matrix unit = d.cwiseInverse().asDiagonal() * g * d.cwiseInverse().asDiagonal();
        const Eigen::SelfAdjointEigenSolver<Matrix> es(unit);
        const Vector& lam = es.eigenvalues(); // ascending
        if (es.info() == Eigen::Success && lam.allFinite() && d.allFinite() &&
            lam(0) > lam(q - 1) / kGramCondition) {
            const Matrix vs = es.eigenvectors() * lam.cwiseSqrt().cwiseInverse().asDiagonal();
            cov = scale * (d.cwiseInverse().asDiagonal() * (vs * vs.transpose()) *
                           d.cwiseInverse().asDiagonal());
            return true;
        }
    }
    Vector scl(q);
    for (Index j = 0; j < q; ++j) {
        scl(j) = jac.col(j).norm();
        if (!(scl(j) > 0.0)) {
            scl(j) = 1.0;
        }
    }
    for (Index j = 0; j < q; ++j) {
        jac.col(j) *= 1.0 / scl(j); // in place: a long Jacobian is not copied
    }
    TallQR qr(n, q);
    qr.compute(jac, false, 0.0);
    const Matrix r = qr.r();
    Eigen::JacobiSVD<Matrix> svd(r, Eigen::ComputeFullV);
    const Vector s = svd.singularValues();
    const double tol = 1e-13 * s(0) * static_cast<double>(std::max(n, q));
    if (!s.allFinite() || !(s(q - 1) > tol)) {
        return false;
    }
    const Matrix vs = svd.matrixV() * s.cwiseInverse().asDiagonal();
    cov = scale * (scl.cwiseInverse().asDiagonal() * (vs * vs.transpose()) *
                   scl.cwiseInverse().asDiagonal());
    return true;
}

Matrix reported_covariance(const Matrix& g, const Matrix& internal, bool determined) {
    return determined ? Matrix(g * internal * g.transpose())
                      : Matrix::Constant(g.rows(), g.rows(), kNaN);
}

void publish_covariance(const Matrix& cov, std::vector<double>& covariance,
                        std::vector<double>& correlation) {
    const Index np = cov.rows();
    covariance.assign(static_cast<std::size_t>(np * np), 0.0);
    correlation.assign(static_cast<std::size_t>(np * np), 0.0);
    for (Index a = 0; a < np; ++a) {
        for (Index b = 0; b < np; ++b) {
            const auto u = static_cast<std::size_t>(a * np + b);
            covariance[u] = cov(a, b);
            const double den = std::sqrt(cov(a, a) * cov(b, b));
            correlation[u] = a == b && den > 0.0 ? 1.0 : (den > 0.0 ? cov(a, b) / den : kNaN);
        }
    }
}

double propagated_error(const Matrix& cov, const Vector& gradient, bool determined) {
    if (!determined) {
        return kNaN;
    }
    const double v = gradient.dot(cov * gradient);
    return std::sqrt(std::max(v, 0.0));
}

} // namespace sorvane::fit
