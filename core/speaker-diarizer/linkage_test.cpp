// Condensed distances, centroid linkage, flat clusters and dense labels.
#include "speaker-diarizer/linkage.h"

#include "speaker-diarizer/linkage_reference.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>

namespace zezizirad::scipy_linkage {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<double> linkage_of(const std::vector<double>& points, int n, int d) {
  std::vector<double> condensed, tree;
  pdist_euclidean(points, n, d, condensed);
  linkage_centroid_naive(condensed, n, tree);
  return tree;
}

std::vector<int> flat_labels(const std::vector<double>& points, int n, int d, double t) {
  std::vector<int> labels;
  fcluster_distance(linkage_of(points, n, d), n, t, labels);
  return labels;
}

// Points on a small integer grid, so that many distances tie and some points coincide.
std::vector<double> grid_points(int n, int d, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> coord(0, 3);
  std::vector<double> points(n * d);
  for (double& v : points) v = coord(rng);
  return points;
}

// Members (input points) of every cluster id of a linkage.
std::vector<std::vector<int>> members(const std::vector<double>& tree, int n) {
  std::vector<std::vector<int>> out(2 * n - 1);
  for (int i = 0; i < n; ++i) out[i] = {i};
  for (int s = 0; s < n - 1; ++s) {
    for (int side = 0; side < 2; ++side) {
      const auto& child = out[static_cast<int>(tree[4 * s + side])];
      out[n + s].insert(out[n + s].end(), child.begin(), child.end());
    }
  }
  return out;
}

TEST(Linkage, CondensedCountsAndIndicesUse64BitArithmetic) {
  // n (n - 1) overflows 32 bits from n = 46342 on; the counts and positions must not.
  EXPECT_EQ(condensed_size(46341), INT64_C(1073720970));
  EXPECT_EQ(condensed_size(46342), INT64_C(1073767311));
  EXPECT_EQ(condensed_size(100000), INT64_C(4999950000));
  EXPECT_EQ(condensed_index(100000, 99998, 99999), condensed_size(100000) - 1);
  EXPECT_EQ(condensed_index(100000, 50000, 50001), INT64_C(3749975000));
  EXPECT_EQ(condensed_size(1), 0);
  EXPECT_EQ(condensed_size(0), 0);
}

TEST(Linkage, PdistLayout) {
  std::vector<double> out;
  pdist_euclidean({0, 0, 3, 4, 0, 1, 3, 4}, 4, 2, out);
  EXPECT_THAT(out, ElementsAre(5.0, 1.0, 5.0, std::sqrt(18.0), 0.0, std::sqrt(18.0)));
  // Long points go through the vector lanes and the tail.
  std::mt19937 rng(4);
  std::normal_distribution<double> normal;
  std::vector<double> points(5 * 37);
  for (double& v : points) v = normal(rng);
  pdist_euclidean(points, 5, 37, out);
  for (int i = 0; i < 5; ++i) {
    for (int j = i + 1; j < 5; ++j) {
      double sq = 0.0;
      for (int k = 0; k < 37; ++k) sq += (points[i * 37 + k] - points[j * 37 + k]) * (points[i * 37 + k] - points[j * 37 + k]);
      EXPECT_NEAR(out[condensed_index(5, i, j)], std::sqrt(sq), 1e-12) << i << ", " << j;
    }
  }
  pdist_euclidean({1, 2, 3}, 3, 0, out);
  EXPECT_THAT(out, ElementsAre(0.0, 0.0, 0.0));
  pdist_euclidean({1, 2}, 1, 2, out);
  EXPECT_TRUE(out.empty());
}

TEST(Linkage, SmallTrees) {
  struct Case {
    const char* name;
    std::vector<double> condensed;
    int n;
    std::vector<double> tree;
  };
  const std::vector<Case> cases = {
      {"two points", {2.5}, 2, {0, 1, 2.5, 2}},
      {"one point", {}, 1, {}},
      // D[0,2] smallest: the merged cluster 3 lives at position 2; then ids 1 and 3 merge at
      // the distance of point 1 from the midpoint of points 0 and 2.
      {"first pair (0, 2)", {2.0, 1.0, 2.0}, 3, {0, 2, 1.0, 2, 1, 3, std::sqrt(3.75), 3}},
      // Zero distances merge first, in scan order.
      // Points 0, 1 and 3 coincide.
      {"identical points", {0.0, 5.0, 0.0, 5.0, 0.0, 5.0}, 4, {0, 1, 0, 2, 3, 4, 0, 3, 2, 5, 5, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> tree;
    linkage_centroid_naive(c.condensed, c.n, tree);
    ASSERT_EQ(tree.size(), c.tree.size());
    for (std::size_t i = 0; i < tree.size(); ++i) EXPECT_NEAR(tree[i], c.tree[i], 1e-12) << i;
  }
}

// Points around a few centres, as speaker embeddings lie: large clusters form early and
// pull many nearest neighbours along with them.
std::vector<double> clustered_points(int n, int d, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  std::vector<double> centres(5 * d), points(n * d);
  for (double& v : centres) v = normal(rng);
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < d; ++k) points[i * d + k] = centres[(i % 5) * d + k] + 0.2 * normal(rng);
  }
  return points;
}

TEST(Linkage, SameMergesAsTheFullScanIncludingTies) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    const bool grid = seed <= 30;
    const int n = grid ? 2 + static_cast<int>(seed * 7 % 45) : 100 + 4 * static_cast<int>(seed - 30);
    const int d = 1 + static_cast<int>(seed % 3);
    std::vector<double> condensed, tree;
    pdist_euclidean(grid ? grid_points(n, d, seed) : clustered_points(n, d, seed), n, d, condensed);
    linkage_centroid_naive(condensed, n, tree);
    EXPECT_EQ(tree, testing::reference_linkage(condensed, n)) << "seed " << seed << " n " << n;
  }
}

// The clustering builds the tree straight from the points; it must be the tree of the
// condensed distances bit for bit, for widths with and without a remainder of sixteen and
// odd and even point counts.
TEST(Linkage, TreeFromPointsEqualsTreeFromCondensedDistances) {
  for (int d : {0, 1, 3, 16, 37, 256}) {
    for (int n : {1, 2, 3, 34, 101}) {
      const std::vector<double> points = clustered_points(n, std::max(d, 1), 11u + n + d);
      std::vector<double> condensed, from_condensed, from_points;
      pdist_euclidean(points, n, d, condensed);
      linkage_centroid_naive(condensed, n, from_condensed);
      linkage_centroid_of_points(points, n, d, from_points);
      EXPECT_EQ(from_points, from_condensed) << "n " << n << " d " << d;
    }
  }
}

// The clustering builds its tree from unit vectors in single precision: on points without
// near ties it is the tree of double precision, merge for merge, with the distances to float
// accuracy, and it cuts into the same flat clusters.
TEST(Linkage, TreeFromFloatPointsMatchesTheTreeInDouble) {
  for (int d : {3, 37, 256}) {
    for (int n : {2, 34, 300}) {
      SCOPED_TRACE("n " + std::to_string(n) + " d " + std::to_string(d));
      std::vector<double> points = clustered_points(n, d, 5u + n + d);
      for (int i = 0; i < n; ++i) {
        double norm = 0.0;
        for (int k = 0; k < d; ++k) norm += points[i * d + k] * points[i * d + k];
        for (int k = 0; k < d; ++k) points[i * d + k] /= std::sqrt(norm);
      }
      const std::vector<float> singles(points.begin(), points.end());
      std::vector<double> in_double, in_float;
      linkage_centroid_of_points(points, n, d, in_double);
      linkage_centroid_of_points(singles, n, d, in_float);
      ASSERT_EQ(in_float.size(), in_double.size());
      for (size_t row = 0; row + 3 < in_double.size(); row += 4) {
        EXPECT_EQ(in_float[row], in_double[row]) << row / 4;
        EXPECT_EQ(in_float[row + 1], in_double[row + 1]) << row / 4;
        EXPECT_NEAR(in_float[row + 2], in_double[row + 2], 1e-5) << row / 4;
        EXPECT_EQ(in_float[row + 3], in_double[row + 3]) << row / 4;
      }
      for (double t : {0.3, 0.6, 1.0}) {
        std::vector<int> from_double, from_float;
        fcluster_distance(in_double, n, t, from_double);
        fcluster_distance(in_float, n, t, from_float);
        EXPECT_EQ(from_float, from_double) << "t " << t;
      }
    }
  }
}

TEST(Linkage, MergeDistancesAreDistancesBetweenCentroids) {
  std::mt19937 rng(9);
  std::normal_distribution<double> normal;
  const int n = 40, d = 5;
  std::vector<double> points(n * d);
  for (double& v : points) v = normal(rng);
  const std::vector<double> tree = linkage_of(points, n, d);
  const auto groups = members(tree, n);
  auto centroid = [&](int id) {
    std::vector<double> c(d, 0.0);
    for (int i : groups[id]) {
      for (int k = 0; k < d; ++k) c[k] += points[i * d + k] / static_cast<double>(groups[id].size());
    }
    return c;
  };
  for (int s = 0; s < n - 1; ++s) {
    const auto a = centroid(static_cast<int>(tree[4 * s]));
    const auto b = centroid(static_cast<int>(tree[4 * s + 1]));
    double sq = 0.0;
    for (int k = 0; k < d; ++k) sq += (a[k] - b[k]) * (a[k] - b[k]);
    EXPECT_NEAR(tree[4 * s + 2], std::sqrt(sq), 1e-9) << "step " << s;
    EXPECT_LT(tree[4 * s], tree[4 * s + 1]);
    EXPECT_EQ(tree[4 * s + 3], static_cast<double>(groups[n + s].size()));
  }
}

TEST(Fcluster, CutsOfSmallTrees) {
  struct Case {
    const char* name;
    std::vector<double> points;  // one dimension
    double t;
    std::vector<int> labels;
  };
  const std::vector<Case> cases = {
      {"two points within t", {0.0, 2.0}, 2.0, {1, 1}},
      {"two points beyond t", {0.0, 2.0}, 1.9, {1, 2}},
      // Tree: (1, 2) at 0.1, then point 0 with it; the walk meets the left child first.
      {"t below every merge", {5.0, 0.0, 0.1}, 0.05, {3, 1, 2}},
      {"t between merges", {5.0, 0.0, 0.1}, 1.0, {2, 1, 1}},
      {"t infinite", {5.0, 0.0, 0.1, 9.0}, kInf, {1, 1, 1, 1}},
      {"t NaN", {5.0, 0.0}, std::nan(""), {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.points.size());
    EXPECT_EQ(flat_labels(c.points, n, 1, c.t), c.labels);
  }
}

TEST(Fcluster, PointsShareAClusterWhenTheirSmallestCommonSubtreeStaysWithinT) {
  for (unsigned seed = 1; seed <= 10; ++seed) {
    const int n = 30, d = 2;
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<double> points(n * d);
    for (double& v : points) v = normal(rng);
    const std::vector<double> tree = linkage_of(points, n, d);
    const auto groups = members(tree, n);
    // Largest merge distance inside each merge's subtree.
    std::vector<double> max_dist(n - 1);
    for (int s = 0; s < n - 1; ++s) {
      max_dist[s] = tree[4 * s + 2];
      for (int side = 0; side < 2; ++side) {
        const int child = static_cast<int>(tree[4 * s + side]);
        if (child >= n) max_dist[s] = std::max(max_dist[s], max_dist[child - n]);
      }
    }
    const double t = 0.8;
    std::vector<int> labels;
    fcluster_distance(tree, n, t, labels);
    for (int i = 0; i < n; ++i) {
      for (int j = i + 1; j < n; ++j) {
        int smallest = -1;  // merges come in order, so the first one holding both is smallest
        for (int s = 0; s < n - 1 && smallest < 0; ++s) {
          const std::set<int> g(groups[n + s].begin(), groups[n + s].end());
          if (g.count(i) && g.count(j)) smallest = s;
        }
        EXPECT_EQ(labels[i] == labels[j], max_dist[smallest] <= t) << seed << ": " << i << ", " << j;
      }
    }
    std::vector<int> dense;
    remap_labels_contiguous(labels, dense);
    const std::set<int> distinct(labels.begin(), labels.end());
    EXPECT_EQ(*distinct.begin(), 1);
    EXPECT_EQ(*distinct.rbegin(), static_cast<int>(distinct.size()));
  }
}

TEST(Fcluster, RemapLabelsContiguous) {
  std::vector<int> out;
  remap_labels_contiguous({5, 2, 5, 9}, out);
  EXPECT_THAT(out, ElementsAre(1, 0, 1, 2));
  remap_labels_contiguous({1, 1, 1}, out);
  EXPECT_THAT(out, ElementsAre(0, 0, 0));
  remap_labels_contiguous({}, out);
  EXPECT_TRUE(out.empty());
}

TEST(Linkage, NonFiniteDistancesDoNotBreakTheTree) {
  // Not reachable from the clustering (unusable embeddings are filtered out before), but
  // the tree stays well formed: every position is merged exactly once.
  const double nan = std::nan("");
  std::vector<double> tree;
  linkage_centroid_naive({nan, nan, kInf, nan, nan, nan}, 4, tree);
  ASSERT_EQ(tree.size(), 12u);
  std::set<double> used;
  for (int s = 0; s < 3; ++s) {
    EXPECT_TRUE(used.insert(tree[4 * s]).second);
    EXPECT_TRUE(used.insert(tree[4 * s + 1]).second);
  }
  EXPECT_THAT(std::vector<double>(used.begin(), used.end()), ElementsAreArray({0.0, 1.0, 2.0, 3.0, 4.0, 5.0}));
  std::vector<int> labels;
  fcluster_distance(tree, 4, 0.6, labels);
  EXPECT_EQ(labels.size(), 4u);
}

}  // namespace
}  // namespace zezizirad::scipy_linkage
