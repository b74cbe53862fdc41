// Minimum-cost assignment against brute force, and its refusals.
#include "speaker-diarizer/hungarian.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>

namespace zezizirad::clustering_vbx {
namespace {

using ::testing::ThrowsMessage;

// Smallest total over every way of giving the n rows distinct columns of m.
double brute_force(const std::vector<std::vector<double>>& cost) {
  const std::size_t n = cost.size(), m = cost[0].size();
  // Each permutation's first n entries are the columns given to the rows. The list must start
  // sorted, because next_permutation returns false only on wrapping back to sorted order. With m >
  // n the same assignment comes up (m - n)! times, which leaves the minimum unchanged.
  std::vector<int> columns(m);
  std::iota(columns.begin(), columns.end(), 0);
  double best = std::numeric_limits<double>::infinity();
  do {
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += cost[i][columns[i]];
    best = std::min(best, total);
  } while (std::next_permutation(columns.begin(), columns.end()));
  return best;
}

TEST(Hungarian, MatchesBruteForceUpToSixRows) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 300; ++trial) {
    // Six row counts cycle inside three column surpluses: trial 8 gives n = 3 and m = 3 + 1 = 4.
    // The widest case, 6x8, costs brute force 8! = 40320 permutations.
    const int n = 1 + trial % 6;
    const int m = n + (trial / 6) % 3;
    // Small integer costs give many ties; real-valued ones none.
    const bool integral = trial % 2 == 0;
    std::uniform_int_distribution<int> small(0, 3);
    std::uniform_real_distribution<double> real(-5.0, 5.0);
    std::vector<std::vector<double>> cost(n, std::vector<double>(m));
    for (auto& row : cost) {
      for (double& c : row) c = integral ? small(rng) : real(rng);
    }
    const HungarianResult r = solve_hungarian(cost);
    SCOPED_TRACE(testing::Message() << "trial " << trial << ", " << n << "x" << m);
    ASSERT_EQ(r.assignment.size(), static_cast<std::size_t>(n));
    std::set<int> used;
    double total = 0.0;
    for (int i = 0; i < n; ++i) {
      const int j = r.assignment[i];
      // The range is asserted, not just expected, because j indexes the cost row below and -1
      // would read outside it.
      ASSERT_GE(j, 0);
      ASSERT_LT(j, m);
      EXPECT_TRUE(used.insert(j).second);
      total += cost[i][j];
    }
    const double best = brute_force(cost);
    // Ties allow several optimal assignments, so costs are compared, not columns. The solver
    // derives total_cost from its potentials, so it is checked separately from the sum over the
    // assignment.
    EXPECT_NEAR(total, best, 1e-9);
    EXPECT_NEAR(r.total_cost, best, 1e-9);
  }
}

TEST(Hungarian, TiesGoToTheLowestColumns) {
  // Any assignment here costs 2, so only the tie rule decides the columns.
  const HungarianResult r = solve_hungarian({{1, 1, 1}, {1, 1, 1}});
  EXPECT_THAT(r.assignment, ::testing::ElementsAre(0, 1));
  EXPECT_EQ(r.total_cost, 2.0);
  EXPECT_THAT(solve_hungarian({{0, 0, 0}}).assignment, ::testing::ElementsAre(0));
}

TEST(Hungarian, EmptyAndRefusedInputs) {
  // An empty matrix returns before the solver reads the first row for its width.
  const HungarianResult empty = solve_hungarian({});
  EXPECT_EQ(empty.total_cost, 0.0);
  EXPECT_TRUE(empty.assignment.empty());
  EXPECT_THAT([] { solve_hungarian({{1}, {2}}); },
              ThrowsMessage<std::runtime_error>("hungarian: need cols >= rows"));
  EXPECT_THAT([] { solve_hungarian({{1, 2}, {3}}); },
              ThrowsMessage<std::runtime_error>("hungarian: rows of unequal length"));
}

TEST(Hungarian, NonFiniteCostsAreRefusedInsteadOfLoopingForever) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // All three are 2x2, so they pass the shape checks. The last shows that one infinite entry is
  // enough, even beside a finite one.
  for (const auto& cost : std::vector<std::vector<std::vector<double>>>{
           {{nan, nan}, {1, 2}}, {{inf, inf}, {1, 2}}, {{1, -inf}, {1, 2}}}) {
    EXPECT_THAT([&] { solve_hungarian(cost); },
                ThrowsMessage<std::runtime_error>("hungarian: costs must be finite"));
  }
}

}  // namespace
}  // namespace zezizirad::clustering_vbx
