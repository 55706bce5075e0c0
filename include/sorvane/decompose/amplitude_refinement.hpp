#pragma once
// Least-squares amplitude fits on a basis of pure exponentials e^(−rate·t), the dense
// solver behind them, and the alternating least-squares refinement of rates and amplitudes.

#include <cstddef>
#include <vector>

#include "sorvane/parallel/runner.hpp"
#include "sorvane/records.hpp"

namespace sorvane {

struct AmplitudeFit {
    std::vector<double> amplitudes; // one per rate, in the order of the rates
    double rss = 0.0;               // Σ_i (f_i − Σ_k amplitude_k·e^(−rate_k·t_i))²
};

// Gauss–Jordan elimination with partial pivoting; a column whose best pivot is below 1e-15
// is skipped. Never throws for singular systems.
std::vector<double> solve_linear_system(std::vector<std::vector<double>> g, std::vector<double> h);

// Fit over the N = t.size() samples; f must hold at least N values. With ctl, its stop flag
// is polled every few thousand samples (Interrupted); so in every function below.
AmplitudeFit fit_amplitudes(const std::vector<double>& t, const std::vector<double>& f,
                            const std::vector<double>& rates, const RunControl* ctl = nullptr);

// The amplitude fit of a fixed sample set while one rate at a time changes (trial rates of a
// search, candidates of a scan). Keeps every basis column and normal-equation entry and, on a
// rate change, recomputes only that column, its row and column of the matrix and its
// right-hand-side entry. Each entry is accumulated in sample order like fit_amplitudes, so
// fit() equals fit_amplitudes(t, f, rates()) bit for bit.
// t and f are referenced, not copied: they must outlive the object and stay unchanged.
class IncrementalFit {
public:
    // Throws std::invalid_argument when f holds fewer values than t. ctl is polled between
    // the columns of the set-up only.
    IncrementalFit(const std::vector<double>& t, const std::vector<double>& f,
                   std::vector<double> rates, const RunControl* ctl = nullptr);

    std::size_t size() const { return rates_.size(); }
    const std::vector<double>& rates() const { return rates_; }

    // Throws std::out_of_range when j >= size().
    void set_rate(std::size_t j, double rate);

    AmplitudeFit fit();
    double rss(); // fit().rss without keeping the amplitudes

private:
    void update_column(std::size_t j);
    double solve_and_rss(std::vector<double>* amplitudes);

    const std::vector<double>& t_;
    const std::vector<double>& f_;
    std::size_t n_;
    std::vector<double> rates_;
    std::vector<double> basis_; // column k holds e^(−rate_k·t_i) at [k·n, (k+1)·n)
    std::vector<double> gram_;  // K×K, row-major
    std::vector<double> rhs_;
    std::vector<double> work_;  // augmented matrix of the solve
    std::vector<double> amps_;
    std::vector<double> model_; // fitted model at every sample
    std::vector<const double*> column_ptrs_;
};

// One scan of the deflation: the candidate whose joint fit with the accepted rates (rates
// followed by the candidate) has the smallest rss strictly below `energy`, scanning in order
// (the first of equal rss wins). Candidates within 5 % of an accepted rate r
// (|c − r|/r < 0.05) are skipped. rate < 0 when no candidate beats `energy`.
struct CandidateChoice {
    double rate = -1.0;
    double rss = 0.0; // the winner's rss, or `energy` when there is none
};
CandidateChoice best_candidate(const std::vector<double>& t, const std::vector<double>& f,
                               const std::vector<double>& rates,
                               const std::vector<double>& candidates, double energy,
                               const RunControl* ctl = nullptr);

// rss of the fit on the components' rates with rate j replaced by r.
// Throws std::out_of_range when j >= components.size().
double rate_cost(const std::vector<ExponentialComponent>& components, std::size_t j, double r,
                 const std::vector<double>& t, const std::vector<double>& f);

// Three sweeps of ternary searches on the non-oscillatory rates, each followed by a joint
// amplitude fit; significances become |amplitude| shares. Changes the components in place.
void refine_als(std::vector<ExponentialComponent>& components, const std::vector<double>& t,
                const std::vector<double>& f, const RunControl* ctl = nullptr);

} // namespace sorvane
