#pragma once
// The one pipeline every fit of a sum of terms runs: for each number of terms, the family's
// starts, variable projection from each (the most promising first), the likelihood
// refinement (Poisson counts, Rician magnitudes), the screening of the optimum (dependent or
// merged terms, insignificant terms), its scores as a candidate; then the choice among the
// candidates.
//
// A model family says only what is its own:
//
//     class MyFamily : public Family {
//     public:
//         std::unique_ptr<TermSolver> solver(int k) const override {
//             auto model = std::make_unique<MyModel>(data_, k);          // a SeparableModel
//             return std::make_unique<TermSolver>(std::move(model), my_box(k));
//         }
//         std::vector<Vector> starts(int k, const std::vector<TermFit>& earlier) override;
//         Note significance(const TermSolver&, const TermFit& f) const override; // f.cov set
//     };
//
//     PipelineSetup setup;   // data, noise model, start weights, range of terms, criterion
//     setup.y = &y; setup.noise = &noise; setup.w0 = &w0; setup.range = term_range(...);
//     const Selection sel = run_family(family, setup, ctl);
//
// and then reports sel.fits[sel.chosen] in its own parameters.

#include <memory>
#include <string>
#include <vector>

#include "sorvane/fit/engine/noise.hpp"
#include "sorvane/fit/engine/select.hpp"
#include "sorvane/fit/engine/separable.hpp"
#include "sorvane/fit/engine/varpro.hpp"
#include "sorvane/parallel/runner.hpp"

namespace sorvane::fit {

struct Compression;

struct Box {
    Vector lower, upper;
};

// The optimum of one candidate.
struct TermFit {
    Vector theta;  // nonlinear parameters
    Vector linear; // linear parameters
    Vector mu;     // the model at the samples
    Vector w;      // square-root weights of the final solve
    double cost = std::numeric_limits<double>::infinity();
    Index rank = 0;
    bool converged = false;
    bool finite = false;
    bool usable = false;
    int nfev = 0;
    Note note = Note::none;
    Matrix jacobian; // ∂μ/∂(linear, θ) at the optimum, when a likelihood refinement left it
    Matrix cov;      // of (linear, θ), once made (cov_made), when determined (cov_ok)
    bool cov_made = false;
    bool cov_ok = false;
    bool refined = false; // the likelihood refinement has run
};

// One candidate's model with its solver and box. The model keeps work arrays: one per thread.
class TermSolver {
public:
    TermSolver(std::unique_ptr<SeparableModel> model, Box box);

    const SeparableModel& model() const { return *model_; }
    const Box& box() const { return box_; }
    // The parameters the fit adjusts: fixed ones (known columns, single-valued boxes) not.
    int parameter_count() const {
        Index held = model_->known_count();
        for (Index k = 0; k < box_.lower.size(); ++k) {
            held += box_.lower(k) == box_.upper(k) ? 1 : 0;
        }
        return static_cast<int>(model_->columns() + model_->parameters() - held);
    }

    // The weighted residual of the projection at theta (clamped into the box); ∞ if not finite.
    double projected_cost(const Vector& y, const Vector& w, const Vector& theta);

    // Variable projection from each start, the one with the lowest projected cost first; the
    // others are given up once clearly worse. With `explained` (noise known), a converged fit
    // whose χ² lies within three standard deviations of its degrees of freedom ends the
    // search: no other start can do significantly better.
    TermFit run(const Vector& y, const Vector& w, const std::vector<Vector>& starts,
                const VarProOptions& options, bool explained, const RunControl* ctl);

    // Variable projection from one start near the optimum (no projection of the start first).
    TermFit polish(const Vector& y, const Vector& w, const Vector& start,
                   const VarProOptions& options, const RunControl* ctl);

    // Poisson maximum likelihood from the weighted least-squares optimum f.
    void refine_poisson(TermFit& f, const Vector& y, int max_iterations, const RunControl* ctl);
    // Rician maximum likelihood from the weighted least-squares optimum f (σ = 1/noise.w()).
    void refine_rician(TermFit& f, const Vector& y, const NoiseModel& noise, int max_iterations,
                       const RunControl* ctl);
    // The maximum-likelihood refinement the noise calls for, if any (marks f refined).
    void refine(TermFit& f, const Vector& y, const NoiseModel& noise, int max_iterations,
                const RunControl* ctl);

    // The covariance of (linear, θ) at f, made once and kept in f: scaled by the reduced χ²
    // when the noise level is unknown.
    void make_covariance(TermFit& f, const NoiseModel& noise, const Vector& y) const;

private:
    std::unique_ptr<SeparableModel> model_;
    VarProSolver solver_;
    Box box_;
};

class Family {
public:
    virtual ~Family() = default;
    // The model of `free_terms` free terms.
    virtual std::unique_ptr<TermSolver> solver(int free_terms) const = 0;
    // Starts of that candidate; earlier holds the candidates with fewer terms.
    virtual std::vector<Vector> starts(int free_terms, const std::vector<TermFit>& earlier) = 0;
    // Whether a term of the fit explains noise only (f.cov is made and determined).
    virtual Note significance(const TermSolver& solver, const TermFit& f) const = 0;
    // A fixed number of terms: significance is still tested, an insignificant term kept
    // with a warning (else not tested).
    virtual bool test_when_fixed() const { return false; }
    // Whether the family's fits are sums of terms whose count can change: θ starts with one
    // log-rate a free term, the other nonlinear parameters (shared by every term) after them.
    // Such families get the screening of rates at their bounds and of terms beyond the data,
    // and a fixed number of terms is also reached from one term fewer and one more.
    virtual bool sums_of_terms() const { return true; }
    // Ends the starts early once the fit explains the data (noise known).
    virtual bool stop_when_explained() const { return false; }
    // With the number of terms fixed, may replace the fit by a better one (nfev kept).
    virtual void improve_fixed(int /*free_terms*/, TermSolver& /*solver*/, TermFit& /*f*/,
                               const RunControl* /*ctl*/) {}
    // A compressed copy of the data on which a fixed number of terms is searched before the
    // full data polish the optimum (engine/compress.hpp); null: the search runs on the data.
    virtual Compression* compression() { return nullptr; }
};

struct PipelineSetup {
    const Vector* y = nullptr;
    const NoiseModel* noise = nullptr;
    const Vector* w0 = nullptr; // the weights of the least-squares stage
    TermRange range;
    int fixed_terms = 0; // terms of fixed rate beside the free ones
    Criterion criterion = Criterion::bic;
    VarProOptions options; // under Poisson or Rician noise only the refinement keeps its tolerances
};

struct Selection {
    std::vector<FitCandidate> candidates;
    std::vector<TermFit> fits;
    std::vector<std::unique_ptr<TermSolver>> solvers;
    int chosen = -1;
    std::string note; // passed on to the message
    int nfev = 0;     // over every candidate
};

Selection run_family(Family& family, const PipelineSetup& setup, const RunControl* ctl);

// Starts of kf free terms from the optimum of kf + 1 (log-rates first, then the shared
// nonlinear parameters): each adjacent pair of rates merged at their amplitude-weighted mean,
// and the term of least weight dropped.
std::vector<Vector> merged_starts(const TermFit& bigger, int kf);

// The options of the least-squares stage: under Poisson noise it is only the start of the
// likelihood, and stops early.
VarProOptions least_squares_stage(const VarProOptions& options, const NoiseModel& noise);

} // namespace sorvane::fit
