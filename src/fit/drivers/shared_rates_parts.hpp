#pragma once
// The pieces of the global fit (src/fit/drivers/batch.cpp) that the fit over chunks
// (shared_rates_chunks.cpp) runs too, so that both take the same steps from the same starts:
// the loop over a K × K factor, the starts, the candidate's figures and the shared report.

#include <limits>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "sorvane/fit/drivers/batch.hpp"
#include "sorvane/fit/engine/lm.hpp"

namespace sorvane::fit::shared_detail {

// The K × K factor and projected residual of one block of curves (or of all of them).
struct StackedFactor {
    Matrix r;
    Vector z;
    double cost = 0;
    bool finite = true;
};

// The factor of a stack of blocks' factors (in their order, each r.rows() × K; blocks of
// no rows are skipped), with the sum of their costs.
StackedFactor combine(const std::vector<StackedFactor>& parts, Index k);

// The loop's view of a global fit: the factor of the stacked Jacobian at θ comes from
// factorise(). The stacked blocks are the factor of −J with Q_D: J = (−Q_D)·R, so the loop's
// Qᵀr is −z.
class StackedEvaluator : public LmEvaluator {
public:
    virtual StackedFactor factorise(const Vector& theta) = 0;
    Index parameters() const override { return params_; }
    double evaluate(const Vector& theta) override;
    void accept() override;
    void linearise(Vector& gradient) override;
    void drop(Index k) override;
    double column_norm(Index k) const override;
    void factor(const Vector& scale, Matrix& r, Vector& qtr) override;
    // The factor at the last accepted point of the loop.
    const StackedFactor& current() const { return current_; }

protected:
    Index params_ = 0;

private:
    StackedFactor current_, trial_;
    Matrix rj_;
    Vector qtr_;
};

struct Minimum {
    Vector theta;
    StackedFactor at; // the factor at theta
    int iterations = 0;
    int nfev = 0;
    bool converged = false;
    bool finite = false;
};

Minimum minimise(StackedEvaluator& g, const Vector& theta, const Vector& lo, const Vector& hi,
                 RunControl* ctl, int max_iterations);

// Curves the starts are taken from, of `whole` curves with every sample usable: positions in
// their list.
std::vector<std::size_t> start_sample(std::size_t whole);

// Starting log-rates of a K-term fit from `sample`: the curves start_sample picks (in their
// order), or, when no curve has every sample usable, the one with the most usable samples.
// unit_weights: the full data's σ is per curve (the sample's may look shared).
std::vector<Vector> sample_starts(const BatchInput& sample, const ExpFitOptions& o, int k,
                                  bool unit_weights, RunControl* ctl);

// The resolvable log-rate bounds of the one-curve fit for these times and options.
std::pair<double, double> log_rate_bounds(const BatchInput& times, const ExpFitOptions& o);

struct GlobalCandidate {
    int k = 0;
    Minimum min;
    double m2ll = std::numeric_limits<double>::infinity(), aic = m2ll, aicc = m2ll, bic = m2ll;
    long long params = 0;
    bool usable = false;
    bool degenerate = false;
};

// The scores and degeneracy of a K-term minimum over `curves` curves of `samples` usable
// samples, `columns` linear parameters each.
void score(GlobalCandidate& cand, double m2ll, long long curves, long long samples,
           Index columns);

// −2 log-likelihood of the Gaussian fit from its weighted cost.
double gaussian_m2ll(double cost, long long nsamples, bool sigma_known);

// The candidate the options choose, or −1.
int choose(const std::vector<GlobalCandidate>& cands, const ExpFitOptions& o);

// What the per-curve report needs of the chosen fit.
struct SharedFigures {
    Matrix cov;        // of the log-rates
    double s2 = 1.0;   // the covariance's scale
    bool ok = false;   // converged and not degenerate: the curves get their amplitudes
};

// The shared figures of the chosen fit into out (its decay times, their errors and
// covariance, the fit's message and figures but total_chisqr and total_redchi).
SharedFigures report_shared(const ExpFitOptions& o, bool sigma_known, const GlobalCandidate& cand,
                            long long dof, const std::pair<double, double>& log_bounds,
                            bool automatic, BatchResult& out);

} // namespace sorvane::fit::shared_detail
