// PLDA model of the speaker clustering: turns speaker embeddings into the low-dimensional
// features that VBx clusters, and supplies the across-class variances `phi` that VBx needs.
//
// Built once from the compiled-in parameter arrays (plda_params.h), read-only afterwards:
// any number of transforms may run on one model at the same time.
#pragma once

#include <Eigen/Dense>

namespace zezizirad::plda_vbx {

struct PldaModel {
  // Requested output width of the features (phi and plda_tf keep this many columns).
  int lda_dimension = 128;
  Eigen::VectorXd mean1;  // first centring vector (embedding width)
  Eigen::VectorXd mean2;  // second centring vector (LDA width)
  Eigen::MatrixXd lda;    // LDA projection, embedding width x LDA width
  Eigen::VectorXd mu;     // PLDA mean
  Eigen::MatrixXd tr;     // row i: the eigenvector with the i-th largest eigenvalue
  Eigen::VectorXd phi;    // eigenvalues, descending, first min(lda_dimension, n)

  // Replaces every member. `lda` is column by column (element (i, j) at i + rows * j),
  // `tr` row by row (element (i, j) at n * i + j). Throws std::runtime_error with
  // "generalized eigen decomposition failed in vbx_setup" when the eigenbasis cannot be
  // derived, and with a message of its own when the shapes do not fit together or
  // lda_dimension is below 1.
  void load_from_arrays(const double* mean1_data, int mean1_size, const float* mean2_data,
                        int mean2_size, const float* lda_data, int lda_rows, int lda_cols,
                        const double* mu_data, int mu_size, const double* tr_data, int tr_n,
                        const double* psi_data, int psi_size, int lda_dim);

  // Centring, length normalisation and LDA projection: N x D in, N x (LDA width) out.
  // Throws "embedding dimension mismatch for xvec_tf" when D differs from mean1's length.
  Eigen::MatrixXd xvec_tf(const Eigen::MatrixXd& x) const;

  // Centring on mu and projection on the eigenbasis, first min(lda_dim, n) columns.
  Eigen::MatrixXd plda_tf(const Eigen::MatrixXd& x, int lda_dim) const;

  // plda_tf(xvec_tf(x), lda_dimension): the features that VBx clusters.
  Eigen::MatrixXd operator()(const Eigen::MatrixXd& x) const;
};

// Fixes the sign of each eigenvector column of `v` (ascending eigenvalue order) to the
// reference signs of the compiled-in parameter set. Does nothing unless `v` is 128 x 128
// and `tr` is the compiled-in `plda_tr` (checked by its sum and Frobenius norm).
void align_eigen_evecs_to_scipy_wccn_row0_for_community1_plda(const Eigen::MatrixXd& tr,
                                                              Eigen::MatrixXd& v);

}  // namespace zezizirad::plda_vbx
