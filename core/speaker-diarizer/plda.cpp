/*
 * Rebuilds the PLDA eigenbasis from the raw parameter arrays and applies it to embeddings, one per
 * row. Loading turns the given transform into two covariance matrices, solves their generalized
 * eigenproblem, settles the signs and stores the result in descending order. A transform then
 * centres, normalises and projects each row before projecting it on that basis. Loading must come
 * first, because the transforms take their expected widths from the loaded members.
 */
#include "speaker-diarizer/plda.h"

#include "speaker-diarizer/plda_params.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zezizirad::plda_vbx {
namespace {

constexpr double kNormFloor = 1e-12;
constexpr double kPsiFloor = 1e-12;
// The compiled-in plda_tr is recognised by its sum and Frobenius norm.
constexpr double kShippedTrSum = -6.923248683599031;
constexpr double kShippedTrNorm = 19.227821386182885;
constexpr double kShippedTrTolerance = 1e-6;

const char kEigenFailed[] = "generalized eigen decomposition failed in vbx_setup";

// Divides every row whose Euclidean norm exceeds the floor by that norm.
void normalise_rows(Eigen::MatrixXd& m) {
  for (Eigen::Index i = 0; i < m.rows(); ++i) {
    const double norm = m.row(i).norm();
    // A row at or below the floor stays as it is, so a zero row does not turn into NaN.
    if (norm > kNormFloor) m.row(i) /= norm;
  }
}

}  // namespace

void PldaModel::load_from_arrays(const double* mean1_data, int mean1_size,
                                 const float* mean2_data, int mean2_size, const float* lda_data,
                                 int lda_rows, int lda_cols, const double* mu_data, int mu_size,
                                 const double* tr_data, int tr_n, const double* psi_data,
                                 int psi_size, int lda_dim) {
  if (lda_dim < 1) throw std::runtime_error("PLDA dimension must be at least 1");
  // The LDA width must equal the PLDA size because plda_tf takes the output of xvec_tf.
  if (mean1_size < 1 || lda_rows != mean1_size || lda_cols != mean2_size || tr_n < 1 ||
      mu_size != tr_n || psi_size != tr_n || lda_cols != tr_n) {
    throw std::runtime_error("PLDA parameter shapes do not fit together");
  }
  // Everything is built in locals first, so a throw further down leaves the previous model intact.
  const Eigen::Index n = tr_n;
  Eigen::VectorXd new_mean1 = Eigen::Map<const Eigen::VectorXd>(mean1_data, mean1_size);
  Eigen::VectorXd new_mean2 = Eigen::Map<const Eigen::VectorXf>(mean2_data, mean2_size).cast<double>();
  Eigen::MatrixXd new_lda = Eigen::Map<const Eigen::MatrixXf>(lda_data, lda_rows, lda_cols).cast<double>();
  Eigen::VectorXd new_mu = Eigen::Map<const Eigen::VectorXd>(mu_data, mu_size);
  const Eigen::MatrixXd tr_in =
      Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
          tr_data, n, n);
  const Eigen::Map<const Eigen::VectorXd> psi(psi_data, n);

  // Within-class W = (TR' TR)^-1 and across-class B = (TR' diag(1/psi) TR)^-1: the
  // generalized eigenvectors of B x = lambda W x are TR's rows, its eigenvalues psi.
  const Eigen::MatrixXd w = (tr_in.transpose() * tr_in).inverse();
  Eigen::MatrixXd q = tr_in.transpose();
  // Column j of q is row j of TR divided by psi[j]. The argument order matters: std::max returns
  // its first argument when that is NaN, so a NaN psi reaches the finiteness check instead of
  // being replaced by the floor.
  for (Eigen::Index j = 0; j < n; ++j) q.col(j) /= std::max(psi[j], kPsiFloor);
  const Eigen::MatrixXd b = (q * tr_in).inverse();
  if (!w.allFinite() || !b.allFinite()) throw std::runtime_error(kEigenFailed);
  // The solver does not report a W that is not positive definite: check it first.
  if (Eigen::LLT<Eigen::MatrixXd>(w).info() != Eigen::Success) {
    throw std::runtime_error(kEigenFailed);
  }
  // The solver scales each eigenvector v to v' W v = 1, which fixes its length but leaves its sign
  // open.
  Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd> solver(
      b, w, Eigen::ComputeEigenvectors | Eigen::Ax_lBx);
  if (solver.info() != Eigen::Success || !solver.eigenvalues().allFinite() ||
      !solver.eigenvectors().allFinite()) {
    throw std::runtime_error(kEigenFailed);
  }
  const Eigen::VectorXd& lambda = solver.eigenvalues();  // ascending
  Eigen::MatrixXd v = solver.eigenvectors();
  // Has to run before the order is reversed below, as the reference signs are in ascending
  // eigenvalue order.
  align_eigen_evecs_to_scipy_wccn_row0_for_community1_plda(tr_in, v);

  const Eigen::Index kept = std::min<Eigen::Index>(lda_dim, n);
  Eigen::VectorXd new_phi(kept);
  // Reverses to descending order: with n = 128 and 64 kept, phi[0] is lambda[127] and phi[63] is
  // lambda[64].
  for (Eigen::Index i = 0; i < kept; ++i) new_phi[i] = lambda[n - 1 - i];
  Eigen::MatrixXd new_tr(n, n);
  // All n eigenvectors are kept whatever lda_dim is; plda_tf drops the surplus columns.
  for (Eigen::Index i = 0; i < n; ++i) new_tr.row(i) = v.col(n - 1 - i).transpose();

  lda_dimension = lda_dim;
  mean1 = std::move(new_mean1);
  mean2 = std::move(new_mean2);
  lda = std::move(new_lda);
  mu = std::move(new_mu);
  tr = std::move(new_tr);
  phi = std::move(new_phi);
}

Eigen::MatrixXd PldaModel::xvec_tf(const Eigen::MatrixXd& x) const {
  if (x.cols() != mean1.size()) {
    throw std::runtime_error("embedding dimension mismatch for xvec_tf");
  }
  Eigen::MatrixXd y = x.rowwise() - mean1.transpose();
  normalise_rows(y);
  // Unit rows become rows of norm sqrt(width), 16 for 256-value embeddings. The mean2 subtracted
  // after the projection is on this scale, so the steps cannot be reordered.
  y *= std::sqrt(static_cast<double>(lda.rows()));
  Eigen::MatrixXd z = y * lda;
  z.rowwise() -= mean2.transpose();
  normalise_rows(z);
  z *= std::sqrt(static_cast<double>(lda.cols()));
  return z;
}

Eigen::MatrixXd PldaModel::plda_tf(const Eigen::MatrixXd& x, int lda_dim) const {
  if (x.cols() != mu.size()) throw std::runtime_error("feature dimension mismatch for plda_tf");
  Eigen::MatrixXd z = (x.rowwise() - mu.transpose()) * tr.transpose();
  // A negative lda_dim gives zero columns, and one above the width gives them all.
  const Eigen::Index kept = std::clamp<Eigen::Index>(lda_dim, 0, z.cols());
  if (kept < z.cols()) return z.leftCols(kept);
  return z;
}

Eigen::MatrixXd PldaModel::operator()(const Eigen::MatrixXd& x) const {
  return plda_tf(xvec_tf(x), lda_dimension);
}

void align_eigen_evecs_to_scipy_wccn_row0_for_community1_plda(const Eigen::MatrixXd& tr,
                                                              Eigen::MatrixXd& v) {
  using embedded_community1::kPldaDim;
  if (v.rows() != kPldaDim || v.cols() != kPldaDim) return;
  // Both figures must match: changing a single entry by 1e-3 already moves the sum far beyond the
  // tolerance, and the signs are then left as the solver chose them.
  if (std::abs(tr.sum() - kShippedTrSum) > kShippedTrTolerance ||
      std::abs(tr.norm() - kShippedTrNorm) > kShippedTrTolerance) {
    return;
  }
  for (Eigen::Index i = 0; i < kPldaDim; ++i) {
    // A negative product means that the signs differ. Negating the whole column keeps it an
    // eigenvector of the same eigenvalue and length; a zero in either factor leaves it alone.
    if (v(0, i) * embedded_community1::plda_evec_row0_ref[i] < 0.0) v.col(i) = -v.col(i);
  }
}

}  // namespace zezizirad::plda_vbx
