// PLDA model: the eigenbasis derived at load time, its sign alignment, and the transforms.
#include "speaker-diarizer/plda.h"

#include "speaker-diarizer/clustering_test_data.h"
#include "speaker-diarizer/plda_params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace zezizirad::plda_vbx {
namespace {

namespace p = embedded_community1;
using testing::shipped_plda;
using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

Eigen::MatrixXd shipped_tr() { return Eigen::Map<const RowMatrix>(p::plda_tr, p::kPldaDim, p::kPldaDim); }

Eigen::MatrixXd random_matrix(int rows, int cols, unsigned seed) {
  std::srand(seed);
  return Eigen::MatrixXd::Random(rows, cols);
}

// A small model: 6-value embeddings, 4 LDA and PLDA dimensions.
struct SmallParams {
  std::vector<double> mean1 = {0.1, -0.2, 0.3, 0.0, 0.5, -0.1};
  std::vector<float> mean2 = {0.05f, -0.1f, 0.0f, 0.2f};
  std::vector<float> lda;  // 6 x 4, column by column
  std::vector<double> mu = {0.1, 0.0, -0.3, 0.2};
  std::vector<double> tr = {1.0, 0.2, -0.1, 0.0,  //
                            0.3, 0.9, 0.0, 0.1,   //
                            0.0, -0.2, 1.1, 0.4,  //
                            0.1, 0.0, 0.3, 0.8};
  std::vector<double> psi = {9.0, 4.0, 2.0, 0.5};
  SmallParams() {
    for (int i = 0; i < 24; ++i) lda.push_back(static_cast<float>(std::sin(1.0 + i)));
  }
  PldaModel load(int lda_dimension = 4) const {
    PldaModel model;
    model.load_from_arrays(mean1.data(), 6, mean2.data(), 4, lda.data(), 6, 4, mu.data(), 4,
                           tr.data(), 4, psi.data(), 4, lda_dimension);
    return model;
  }
};

// Row i of `actual` is +/- row i of `expected`; returns the signs.
std::vector<int> row_signs(const Eigen::MatrixXd& actual, const Eigen::MatrixXd& expected) {
  std::vector<int> signs;
  for (Eigen::Index i = 0; i < expected.rows(); ++i) {
    const int sign = actual.row(i).dot(expected.row(i)) < 0 ? -1 : 1;
    EXPECT_LT((actual.row(i) - sign * expected.row(i)).norm(), 1e-8 * expected.row(i).norm()) << "row " << i;
    signs.push_back(sign);
  }
  return signs;
}

TEST(PldaModel, EigenbasisOfTheCompiledParametersIsTheirTransformWithAlignedSigns) {
  const PldaModel model = shipped_plda();
  ASSERT_EQ(model.phi.size(), 128);
  for (int i = 0; i < 128; ++i) EXPECT_NEAR(model.phi[i], p::plda_psi[i], 1e-9 * p::plda_psi[i]) << i;
  // The eigenvectors are the rows of plda_tr, and the alignment gives each the sign of the
  // reference table: for these parameters, exactly the rows as compiled in.
  for (int sign : row_signs(model.tr, shipped_tr())) EXPECT_EQ(sign, 1);
  EXPECT_EQ(model.mean1.size(), 256);
  EXPECT_EQ(model.lda.rows(), 256);
  EXPECT_EQ(model.lda.cols(), 128);
  EXPECT_EQ(model.lda(3, 2), static_cast<double>(p::xvec_lda[3 + 256 * 2]));
}

TEST(PldaModel, SignAlignmentAppliesOnlyToTheCompiledTransform) {
  Eigen::MatrixXd changed = shipped_tr();
  changed(5, 7) += 1e-3;
  struct Case {
    const char* name;
    Eigen::MatrixXd tr;
    int side;
    bool aligned;
  };
  const std::vector<Case> cases = {
      {"compiled transform", shipped_tr(), 128, true},
      {"one entry changed", changed, 128, false},
      {"scaled transform", shipped_tr() * 1.0000001, 128, false},
      {"other size", shipped_tr().topLeftCorner(64, 64), 64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Eigen::MatrixXd before = random_matrix(c.side, c.side, 3);
    Eigen::MatrixXd v = before;
    align_eigen_evecs_to_scipy_wccn_row0_for_community1_plda(c.tr, v);
    for (int i = 0; i < c.side; ++i) {
      const bool flip = c.aligned && before(0, i) * p::plda_evec_row0_ref[i] < 0;
      EXPECT_EQ(v.col(i), flip ? Eigen::VectorXd(-before.col(i)) : Eigen::VectorXd(before.col(i))) << i;
    }
  }
}

TEST(PldaModel, EigenvectorsOfAnyTransformAreItsRowsUpToSign) {
  const SmallParams params;
  const PldaModel model = params.load();
  const Eigen::MatrixXd tr = Eigen::Map<const RowMatrix>(params.tr.data(), 4, 4);
  row_signs(model.tr, tr);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(model.phi[i], params.psi[i], 1e-10);
  // W-normalised: tr W tr' is the identity for W = (TR' TR)^-1.
  const Eigen::MatrixXd w = (tr.transpose() * tr).inverse();
  EXPECT_TRUE((model.tr * w * model.tr.transpose()).isIdentity(1e-10));
}

TEST(PldaModel, PsiAtOrBelowTheFloorStillLoads) {
  // Without the floor a zero or negative psi divides by zero or flips the definiteness of
  // the across-class matrix; with it, that eigenvalue comes out near the floor (the
  // problem is then ill-conditioned, so the others lose digits).
  for (double psi : {0.0, -5.0, 1e-300}) {
    SCOPED_TRACE(psi);
    SmallParams params;
    params.psi = {9.0, 4.0, 2.0, psi};
    const PldaModel model = params.load();
    ASSERT_TRUE(model.phi.allFinite());
    EXPECT_NEAR(model.phi[0], 9.0, 1e-3);
    EXPECT_NEAR(model.phi[2], 2.0, 1e-3);
    EXPECT_LT(std::abs(model.phi[3]), 1e-5);
  }
}

TEST(PldaModel, LdaDimensionTruncatesPhiAndFeatures) {
  const Eigen::MatrixXd x = random_matrix(5, 256, 11);
  const Eigen::MatrixXd full = shipped_plda(128)(x);
  struct Case {
    int lda_dimension;
    int width;
  };
  for (const Case& c : std::vector<Case>{{128, 128}, {500, 128}, {64, 64}, {1, 1}}) {
    SCOPED_TRACE(c.lda_dimension);
    const PldaModel model = shipped_plda(c.lda_dimension);
    EXPECT_EQ(model.phi.size(), c.width);
    EXPECT_EQ(model.tr.rows(), 128);
    const Eigen::MatrixXd features = model(x);
    ASSERT_EQ(features.cols(), c.width);
    EXPECT_TRUE(features.isApprox(full.leftCols(c.width), 1e-12));
  }
}

TEST(PldaModel, TransformedEmbeddingsHaveNormSqrtOfTheLdaWidth) {
  const PldaModel model = shipped_plda();
  Eigen::MatrixXd x = 3.0 * random_matrix(20, 256, 5);
  x.row(4) = model.mean1.transpose();  // centred to zero: stays zero through the LDA
  const Eigen::MatrixXd y = model.xvec_tf(x);
  ASSERT_EQ(y.cols(), 128);
  for (Eigen::Index i = 0; i < y.rows(); ++i) EXPECT_NEAR(y.row(i).norm(), std::sqrt(128.0), 1e-9) << i;
  // The embedding equal to mean1 is determined by mean2 alone, and its features by mu and tr.
  const Eigen::VectorXd expected = -model.mean2 / model.mean2.norm() * std::sqrt(128.0);
  EXPECT_TRUE(y.row(4).transpose().isApprox(expected, 1e-12));
  const Eigen::VectorXd features = model.tr * (expected - model.mu);
  EXPECT_TRUE(model(x).row(4).transpose().isApprox(features, 1e-12));
}

TEST(PldaModel, FailuresCarryTheirMessages) {
  const PldaModel model = shipped_plda();
  EXPECT_THAT([&] { model.xvec_tf(Eigen::MatrixXd::Zero(2, 255)); },
              ::testing::ThrowsMessage<std::runtime_error>("embedding dimension mismatch for xvec_tf"));
  SmallParams singular;
  singular.tr.assign(16, 0.0);
  EXPECT_THAT([&] { singular.load(); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  "generalized eigen decomposition failed in vbx_setup"));
  SmallParams nan_psi;
  nan_psi.psi[1] = std::nan("");
  EXPECT_THAT([&] { nan_psi.load(); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  "generalized eigen decomposition failed in vbx_setup"));
  EXPECT_THROW(SmallParams().load(0), std::runtime_error);
}

TEST(PldaModel, FailedLoadKeepsThePreviousModel) {
  PldaModel model = SmallParams().load();
  const Eigen::MatrixXd tr = model.tr;
  SmallParams singular;
  singular.tr.assign(16, 0.0);
  EXPECT_THROW(model.load_from_arrays(singular.mean1.data(), 6, singular.mean2.data(), 4,
                                      singular.lda.data(), 6, 4, singular.mu.data(), 4,
                                      singular.tr.data(), 4, singular.psi.data(), 4, 4),
               std::runtime_error);
  EXPECT_EQ(model.tr, tr);
}

}  // namespace
}  // namespace zezizirad::plda_vbx
