// Variational Bayes (VBx) refinement of an initial hard clustering of speaker embeddings:
// each embedding's PLDA features are explained by one of K0 speakers with zero mean,
// diagonal across-class covariance phi and identity within-class covariance.
#pragma once

#include <Eigen/Dense>

#include <vector>

namespace zezizirad::plda_vbx {

// out(i, j) = exp(in(i, j) - max_i) / max(sum_j exp(in(i, j) - max_i), 1e-300).
void softmax_rows(const Eigen::MatrixXd& in, Eigen::MatrixXd& out);

// Refines `ahc_init` (T labels >= 0, K0 = 1 + largest label) on the T x P features `x`.
// Writes the T x K0 responsibilities `gamma` (rows sum to 1) and the K0 priors `pi` (sum
// to 1). Runs at most max(max_iters, 0) iterations and stops once an iteration after the
// first gains less than `epsilon` of evidence lower bound (a negative epsilon never stops).
// The optional outputs receive a copy of gamma and pi after every iteration, the number
// of iterations and the last ELBO gain. Throws std::runtime_error with
// "Phi dimension mismatch" or "ahc_init length mismatch" on inconsistent inputs.
void cluster_vbx(const std::vector<int>& ahc_init, const Eigen::MatrixXd& x,
                 const Eigen::VectorXd& phi, double fa, double fb, int max_iters,
                 double init_smoothing, Eigen::MatrixXd& gamma, Eigen::VectorXd& pi,
                 double epsilon, std::vector<Eigen::MatrixXd>* gamma_history = nullptr,
                 std::vector<Eigen::VectorXd>* pi_history = nullptr, int* iterations = nullptr,
                 double* last_elbo_gain = nullptr);

}  // namespace zezizirad::plda_vbx
