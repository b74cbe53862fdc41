// VBx refinement: initial responsibilities, the iteration's invariants and stopping rule,
// and recovery of speakers from a wrong initial clustering.
#include "speaker-diarizer/vbx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

namespace zezizirad::plda_vbx {
namespace {

// T features of P dimensions from `speakers` speakers: speaker means drawn with variance phi,
// unit within-speaker noise. Embedding t belongs to speaker t % speakers.
Eigen::MatrixXd features(int t_count, int p, int speakers, double phi, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  Eigen::MatrixXd means(speakers, p);
  for (Eigen::Index i = 0; i < means.size(); ++i) means.data()[i] = std::sqrt(phi) * normal(rng);
  Eigen::MatrixXd x(t_count, p);
  for (int t = 0; t < t_count; ++t) {
    for (int d = 0; d < p; ++d) x(t, d) = means(t % speakers, d) + normal(rng);
  }
  return x;
}

struct VbxRun {
  Eigen::MatrixXd gamma;
  Eigen::VectorXd pi;
  std::vector<Eigen::MatrixXd> gammas;
  std::vector<Eigen::VectorXd> pis;
  int iterations = -1;
  double gain = -1.0;
};

VbxRun run_vbx(const std::vector<int>& init, const Eigen::MatrixXd& x, double phi, int max_iters,
            double smoothing = 7.0, double epsilon = 1e-4) {
  VbxRun r;
  cluster_vbx(init, x, Eigen::VectorXd::Constant(x.cols(), phi), 0.07, 0.8, max_iters, smoothing,
              r.gamma, r.pi, epsilon, &r.gammas, &r.pis, &r.iterations, &r.gain);
  return r;
}

TEST(Vbx, SoftmaxRowsIsStableAndNormalised) {
  Eigen::MatrixXd in(3, 3);
  in << 1000.0, 1000.0, 0.0,  //
      -1e308, 0.0, 0.0,       //
      1.0, 2.0, 3.0;
  Eigen::MatrixXd out;
  softmax_rows(in, out);
  EXPECT_NEAR(out(0, 0), 0.5, 1e-15);
  EXPECT_EQ(out(0, 2), 0.0);
  EXPECT_EQ(out(1, 0), 0.0);
  EXPECT_NEAR(out(2, 2), std::exp(3.0) / (std::exp(1.0) + std::exp(2.0) + std::exp(3.0)), 1e-15);
}

TEST(Vbx, InitialResponsibilitiesWithoutIterations) {
  const Eigen::MatrixXd x = features(6, 4, 3, 10.0, 1);
  const std::vector<int> init = {0, 1, 2, 0, 1, 2};
  struct Case {
    double smoothing;
    double on;   // responsibility of the initial label
    double off;  // of every other label
  };
  const double e7 = std::exp(-7.0);
  const std::vector<Case> cases = {
      {7.0, 1.0 / (1.0 + 2.0 * e7), e7 / (1.0 + 2.0 * e7)},
      {0.0, 1.0 / 3.0, 1.0 / 3.0},
      {-1.0, 1.0, 0.0},  // negative smoothing keeps the one-hot labels
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.smoothing);
    const VbxRun r = run_vbx(init, x, 10.0, 0, c.smoothing);
    EXPECT_EQ(r.iterations, 0);
    EXPECT_EQ(r.gain, 0.0);
    EXPECT_TRUE(r.pis.empty());
    EXPECT_TRUE(r.pi.isApprox(Eigen::VectorXd::Constant(3, 1.0 / 3.0)));
    for (int t = 0; t < 6; ++t) {
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.gamma(t, k), k == init[t] ? c.on : c.off, 1e-15);
    }
  }
  EXPECT_EQ(run_vbx(init, x, 10.0, -3).iterations, 0);  // a negative limit counts as 0
}

TEST(Vbx, SingleSpeakerStopsAtTheSecondIterationWithZeroGain) {
  const VbxRun r = run_vbx(std::vector<int>(10, 0), features(10, 8, 1, 5.0, 2), 5.0, 20);
  EXPECT_EQ(r.iterations, 2);
  EXPECT_EQ(r.gain, 0.0);
  EXPECT_EQ(r.gamma, Eigen::MatrixXd::Ones(10, 1));
  EXPECT_EQ(r.pi, Eigen::VectorXd::Ones(1));
}

TEST(Vbx, MovesMislabelledEmbeddingsAndDropsAnUnusedLabel) {
  // Three speakers, labelled 0, 1 and 3 (label 2 has no embedding), two embeddings started
  // in another speaker's cluster.
  const Eigen::MatrixXd x = features(60, 32, 3, 4.0, 3);
  std::vector<int> init(60);
  for (int t = 0; t < 60; ++t) init[t] = t % 3 == 2 ? 3 : t % 3;
  init[0] = 1;
  init[4] = 3;
  const VbxRun r = run_vbx(init, x, 4.0, 20);
  ASSERT_GE(r.iterations, 2);
  ASSERT_EQ(static_cast<int>(r.gammas.size()), r.iterations);
  ASSERT_EQ(static_cast<int>(r.pis.size()), r.iterations);
  for (int ii = 0; ii < r.iterations; ++ii) {
    EXPECT_NEAR(r.pis[ii].sum(), 1.0, 1e-12) << ii;
    EXPECT_TRUE(r.gammas[ii].rowwise().sum().isApprox(Eigen::VectorXd::Ones(60), 1e-12)) << ii;
    // The unused label's prior falls until the 1e-8 floor of its logarithm holds it.
    if (ii > 0 && r.pis[ii - 1][2] > 1e-9) {
      EXPECT_LT(r.pis[ii][2], r.pis[ii - 1][2]) << ii;
    }
  }
  EXPECT_EQ(r.gamma, r.gammas.back());
  EXPECT_LT(r.pi[2], 1e-7);  // dropped by the clustering's 1e-7 cut
  // Every embedding ends in its own speaker's column: 0, 1 and 3.
  const Eigen::Index column[3] = {0, 1, 3};
  for (int t = 0; t < 60; ++t) {
    Eigen::Index best;
    EXPECT_GT(r.gamma.row(t).maxCoeff(&best), 0.5) << t;
    EXPECT_EQ(best, column[t % 3]) << t;
  }
}

TEST(Vbx, StoppingRule) {
  const Eigen::MatrixXd x = features(30, 16, 2, 4.0, 4);
  std::vector<int> init(30);
  for (int t = 0; t < 30; ++t) init[t] = t % 2;
  EXPECT_EQ(run_vbx(init, x, 4.0, 7, 7.0, -1.0).iterations, 7);  // negative epsilon never stops
  EXPECT_EQ(run_vbx(init, x, 4.0, 1).iterations, 1);
  EXPECT_EQ(run_vbx(init, x, 4.0, 1).gain, 0.0);  // no gain before a second iteration
  const VbxRun r = run_vbx(init, x, 4.0, 50);
  EXPECT_LT(r.iterations, 50);
  EXPECT_LT(r.gain, 1e-4);
}

TEST(Vbx, MismatchedInputsAreRefusedInOrder) {
  const Eigen::MatrixXd x = features(4, 3, 1, 1.0, 5);
  Eigen::MatrixXd gamma;
  Eigen::VectorXd pi;
  auto call = [&](std::vector<int> init, int phi_size) {
    cluster_vbx(init, x, Eigen::VectorXd::Ones(phi_size), 0.07, 0.8, 5, 7.0, gamma, pi, 1e-4);
  };
  using ::testing::ThrowsMessage;
  EXPECT_THAT([&] { call({0, 0, 0, 0}, 2); }, ThrowsMessage<std::runtime_error>("Phi dimension mismatch"));
  EXPECT_THAT([&] { call({0, 0, 0}, 2); }, ThrowsMessage<std::runtime_error>("Phi dimension mismatch"));
  EXPECT_THAT([&] { call({0, 0, 0}, 3); }, ThrowsMessage<std::runtime_error>("ahc_init length mismatch"));
  EXPECT_THROW(call({0, -1, 0, 0}, 3), std::runtime_error);
}

}  // namespace
}  // namespace zezizirad::plda_vbx
