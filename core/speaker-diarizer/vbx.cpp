/*
 * Refines a hard initial clustering of the rows of x into soft assignments (gamma) and cluster
 * weights (pi) by variational Bayes. Each iteration derives cluster posteriors from the current
 * gamma, scores the rows against them, and normalises the scores into a new gamma and pi. It ends
 * at the iteration limit or when the objective gains too little.
 */
#include "speaker-diarizer/vbx.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zezizirad::plda_vbx {
namespace {

constexpr double kLog2Pi = 1.8378770664093453;
constexpr double kSumFloor = 1e-300;
// Keeps the logarithm finite for a cluster whose weight has dropped to zero.
constexpr double kPriorFloor = 1e-8;

}  // namespace

void softmax_rows(const Eigen::MatrixXd& in, Eigen::MatrixXd& out) {
  out.resize(in.rows(), in.cols());
  if (in.cols() == 0) return;
  for (Eigen::Index i = 0; i < in.rows(); ++i) {
    // Subtracting the row maximum makes the largest exponent 0, so exp cannot overflow. The shift
    // cancels in the division.
    const double r = in.row(i).maxCoeff();
    out.row(i) = (in.row(i).array() - r).exp();
    out.row(i) /= std::max(out.row(i).sum(), kSumFloor);
  }
}

void cluster_vbx(const std::vector<int>& ahc_init, const Eigen::MatrixXd& x,
                 const Eigen::VectorXd& phi, double fa, double fb, int max_iters,
                 double init_smoothing, Eigen::MatrixXd& gamma, Eigen::VectorXd& pi,
                 double epsilon, std::vector<Eigen::MatrixXd>* gamma_history,
                 std::vector<Eigen::VectorXd>* pi_history, int* iterations,
                 double* last_elbo_gain) {
  if (phi.size() != x.cols()) throw std::runtime_error("Phi dimension mismatch");
  if (static_cast<Eigen::Index>(ahc_init.size()) != x.rows()) {
    throw std::runtime_error("ahc_init length mismatch");
  }
  const Eigen::Index t_count = x.rows();
  const Eigen::Index p = x.cols();
  int largest = 0;
  for (int label : ahc_init) {
    if (label < 0) throw std::runtime_error("ahc_init labels must not be negative");
    largest = std::max(largest, label);
  }
  // Columns follow the largest label, not the number of distinct ones: labels {0, 2} give three
  // clusters, the middle one starting without rows.
  const Eigen::Index k0 = static_cast<Eigen::Index>(largest) + 1;

  Eigen::MatrixXd q = Eigen::MatrixXd::Zero(t_count, k0);
  for (Eigen::Index t = 0; t < t_count; ++t) q(t, ahc_init[static_cast<std::size_t>(t)]) = 1.0;
  // A negative value keeps the one-hot start. With 1.0 and two clusters, a row starts at e / (e +
  // 1) = 0.73 and 0.27; 0 would make the start uniform.
  if (init_smoothing >= 0.0) {
    softmax_rows(init_smoothing * q, gamma);
  } else {
    gamma = std::move(q);
  }
  pi = Eigen::VectorXd::Constant(k0, 1.0 / static_cast<double>(k0));

  // This term is the same for each cluster of a row, so it changes the objective but not gamma.
  const Eigen::VectorXd g =
      -0.5 * (x.rowwise().squaredNorm().array() + static_cast<double>(p) * kLog2Pi).matrix();
  const Eigen::RowVectorXd v_scale = phi.array().sqrt().matrix().transpose();
  const Eigen::MatrixXd rho = x.array().rowwise() * v_scale.array();
  const double ratio = fa / fb;

  double previous_elbo = 0.0;
  double last_gain = 0.0;
  int done = 0;
  const int limit = std::max(max_iters, 0);
  Eigen::MatrixXd inv_l(k0, p);
  Eigen::MatrixXd log_p;
  for (int ii = 0; ii < limit; ++ii) {
    const Eigen::VectorXd s = gamma.colwise().sum().transpose();
    for (Eigen::Index k = 0; k < k0; ++k) {
      // Posterior variance per dimension: with ratio 1, s = 4 and phi = 0.5 it is 1 / (1 + 2) =
      // 1/3. A cluster without rows keeps the prior variance of 1.
      inv_l.row(k) = (1.0 + ratio * s[k] * phi.array()).inverse().matrix().transpose();
    }
    const Eigen::MatrixXd alpha = ratio * inv_l.cwiseProduct(gamma.transpose() * rho);
    const Eigen::VectorXd c =
        0.5 * ((inv_l.array() + alpha.array().square()).matrix() * phi);
    log_p.noalias() = rho * alpha.transpose();
    log_p.rowwise() -= c.transpose();
    log_p.colwise() += g;
    // Scaling must come before the weights are added below, since fa applies to the likelihood and
    // not to the prior.
    log_p *= fa;

    const Eigen::RowVectorXd lpi = (pi.array() + kPriorFloor).log().matrix().transpose();
    log_p.rowwise() += lpi;  // now v[t, k]
    Eigen::VectorXd log_px(t_count);
    for (Eigen::Index t = 0; t < t_count; ++t) {
      const double r = log_p.row(t).maxCoeff();
      const double sum = (log_p.row(t).array() - r).exp().sum();
      // Taking the maximum out and adding it back gives the log of the sum without underflow for
      // very negative scores.
      log_px[t] = r + std::log(std::max(sum, kSumFloor));
    }
    gamma = (log_p.colwise() - log_px).array().exp().matrix();
    pi = gamma.colwise().sum().transpose();
    pi /= pi.sum();
    if (gamma_history != nullptr) gamma_history->push_back(gamma);
    if (pi_history != nullptr) pi_history->push_back(pi);

    const double elbo =
        log_px.sum() +
        0.5 * fb * (inv_l.array().log() - inv_l.array() - alpha.array().square() + 1.0).sum();
    const double gain = elbo - previous_elbo;
    // The first iteration has no earlier objective to compare with, so gains count from the
    // second. A single iteration reports 0.
    if (ii >= 1) last_gain = gain;
    previous_elbo = elbo;
    done = ii + 1;
    // gamma and pi are already updated here, so stopping keeps the newest values. A negative
    // epsilon turns early stopping off.
    if (epsilon >= 0.0 && ii >= 1 && gain < epsilon) break;
  }
  if (iterations != nullptr) *iterations = done;
  if (last_elbo_gain != nullptr) *last_elbo_gain = last_gain;
}

}  // namespace zezizirad::plda_vbx
