#include "speaker-diarizer/linkage.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zezizirad::scipy_linkage {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The condensed matrix of n points with symmetric access by position.
class Condensed {
 public:
  Condensed(std::vector<double>& d, std::int64_t n) : d_(d), n_(n) {}
  double& at(std::int64_t a, std::int64_t b) {
    return d_[static_cast<std::size_t>(a < b ? condensed_index(n_, a, b) : condensed_index(n_, b, a))];
  }

 private:
  std::vector<double>& d_;
  std::int64_t n_;
};

}  // namespace

std::int64_t condensed_size(std::int64_t n) { return n < 2 ? 0 : n * (n - 1) / 2; }

std::int64_t condensed_index(std::int64_t n, std::int64_t i, std::int64_t j) {
  return n * i - i * (i + 1) / 2 + (j - i - 1);
}

void pdist_euclidean(const std::vector<double>& points, int n, int d, std::vector<double>& out) {
  out.assign(static_cast<std::size_t>(condensed_size(n)), 0.0);
  if (d <= 0 || n < 2) return;
  const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>
      x(points.data(), n, d);
  std::size_t k = 0;
  for (Eigen::Index i = 0; i + 1 < n; ++i) {
    for (Eigen::Index j = i + 1; j < n; ++j) out[k++] = (x.row(i) - x.row(j)).norm();
  }
}

void linkage_centroid_naive(const std::vector<double>& condensed, int n, std::vector<double>& out) {
  const std::int64_t count = std::max(n, 0);
  out.assign(static_cast<std::size_t>(count > 0 ? 4 * (count - 1) : 0), 0.0);
  if (count < 2) return;
  std::vector<double> work(condensed);
  Condensed dist(work, count);
  std::vector<std::int64_t> id(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) id[static_cast<std::size_t>(i)] = i;
  auto live = [&](std::int64_t pos) { return id[static_cast<std::size_t>(pos)] != -1; };

  // nearest[p]: the first position q > p with the smallest distance (strictly smaller
  // distances win, so ties keep the lowest q), -1 when no finite candidate; the global
  // minimum over rows in ascending order then picks the same pair as a full scan.
  std::vector<std::int64_t> nearest(static_cast<std::size_t>(count), -1);
  std::vector<double> nearest_dist(static_cast<std::size_t>(count), kInf);
  auto rescan = [&](std::int64_t p) {
    std::int64_t best = -1;
    double best_dist = kInf;
    for (std::int64_t q = p + 1; q < count; ++q) {
      if (!live(q)) continue;
      const double value = dist.at(p, q);
      if (value < best_dist) {
        best_dist = value;
        best = q;
      }
    }
    nearest[static_cast<std::size_t>(p)] = best;
    nearest_dist[static_cast<std::size_t>(p)] = best_dist;
  };
  for (std::int64_t p = 0; p < count; ++p) rescan(p);

  auto size_of = [&](std::int64_t cluster_id) {
    return cluster_id < count ? 1.0 : out[static_cast<std::size_t>(4 * (cluster_id - count) + 3)];
  };

  for (std::int64_t step = 0; step + 1 < count; ++step) {
    std::int64_t p = -1;
    std::int64_t q = -1;
    double best = kInf;
    for (std::int64_t row = 0; row < count; ++row) {
      if (live(row) && nearest[static_cast<std::size_t>(row)] >= 0 &&
          nearest_dist[static_cast<std::size_t>(row)] < best) {
        best = nearest_dist[static_cast<std::size_t>(row)];
        p = row;
        q = nearest[static_cast<std::size_t>(row)];
      }
    }
    if (p < 0) {
      // No distance is below +infinity (only with non-finite input): merge the first two
      // live positions rather than read past the matrix.
      for (std::int64_t row = 0; row < count && q < 0; ++row) {
        if (!live(row)) continue;
        if (p < 0) {
          p = row;
        } else {
          q = row;
        }
      }
    }
    const std::int64_t id_p = id[static_cast<std::size_t>(p)];
    const std::int64_t id_q = id[static_cast<std::size_t>(q)];
    const double n_p = size_of(id_p);
    const double n_q = size_of(id_q);
    const double f = dist.at(p, q);
    double* row = &out[static_cast<std::size_t>(4 * step)];
    row[0] = static_cast<double>(std::min(id_p, id_q));
    row[1] = static_cast<double>(std::max(id_p, id_q));
    row[2] = f;
    row[3] = n_p + n_q;
    id[static_cast<std::size_t>(p)] = -1;
    id[static_cast<std::size_t>(q)] = count + step;

    // Lance-Williams update for centroid linkage: the distance from every other cluster k
    // to the merged one is the distance between the centroids.
    const double n_pq = n_p + n_q;
    for (std::int64_t k = 0; k < count; ++k) {
      if (!live(k) || k == q) continue;
      const double d_kp = dist.at(k, p);
      const double d_kq = dist.at(k, q);
      const double t = n_p * d_kp * d_kp + n_q * d_kq * d_kq - n_p * n_q * f * f / n_pq;
      const double updated = (t >= 0.0 && n_pq > 0.0) ? std::sqrt(t / n_pq) : 0.0;
      dist.at(k, q) = updated;
      if (k < p) dist.at(k, p) = kInf;
      if (k > q) continue;  // row q is rescanned below
      std::int64_t& nn = nearest[static_cast<std::size_t>(k)];
      double& nn_dist = nearest_dist[static_cast<std::size_t>(k)];
      if (nn == p || nn == q) {
        rescan(k);
      } else if (updated < nn_dist || (updated == nn_dist && q < nn)) {
        nn = q;
        nn_dist = updated;
      }
    }
    rescan(q);
  }
}

void fcluster_distance(const std::vector<double>& linkage, int n, double t, std::vector<int>& out) {
  const std::int64_t count = std::max(n, 0);
  out.assign(static_cast<std::size_t>(count), 0);
  if (count < 2) {
    if (count == 1) out[0] = 1;
    return;
  }
  const std::int64_t merges = count - 1;
  auto child = [&](std::int64_t s, int side) {
    return static_cast<std::int64_t>(linkage[static_cast<std::size_t>(4 * s + side)]);
  };

  // Pass 1: the largest merge distance inside each merge's subtree.
  std::vector<double> max_dist(static_cast<std::size_t>(merges), 0.0);
  std::vector<std::int64_t> stack;
  std::vector<char> visited(static_cast<std::size_t>(2 * count - 1), 0);
  auto descend = [&](std::int64_t s) {
    for (int side = 0; side < 2; ++side) {
      const std::int64_t c = child(s, side);
      if (c >= count && !visited[static_cast<std::size_t>(c)]) {
        visited[static_cast<std::size_t>(c)] = 1;
        stack.push_back(c - count);
        return true;
      }
    }
    return false;
  };
  stack.push_back(merges - 1);
  while (!stack.empty()) {
    const std::int64_t s = stack.back();
    if (descend(s)) continue;
    double value = linkage[static_cast<std::size_t>(4 * s + 2)];
    for (int side = 0; side < 2; ++side) {
      const std::int64_t c = child(s, side);
      if (c >= count) value = std::max(value, max_dist[static_cast<std::size_t>(c - count)]);
    }
    max_dist[static_cast<std::size_t>(s)] = value;
    stack.pop_back();
  }

  // Pass 2: the first node met whose subtree stays within t leads a cluster; points met
  // outside any leader are singletons.
  std::fill(visited.begin(), visited.end(), 0);
  std::int64_t leader = -1;
  int counter = 0;
  stack.push_back(merges - 1);
  while (!stack.empty()) {
    const std::int64_t s = stack.back();
    if (leader == -1 && max_dist[static_cast<std::size_t>(s)] <= t) {
      leader = s;
      ++counter;
    }
    if (descend(s)) continue;
    for (int side = 0; side < 2; ++side) {
      const std::int64_t c = child(s, side);
      if (c >= count) continue;
      if (leader == -1) ++counter;
      out[static_cast<std::size_t>(c)] = counter;
    }
    if (leader == s) leader = -1;
    stack.pop_back();
  }
}

void remap_labels_contiguous(const std::vector<int>& labels, std::vector<int>& out) {
  std::vector<long long> shifted(labels.begin(), labels.end());
  for (long long& v : shifted) v -= 1;
  std::vector<long long> unique_values(shifted);
  std::sort(unique_values.begin(), unique_values.end());
  unique_values.erase(std::unique(unique_values.begin(), unique_values.end()), unique_values.end());
  out.resize(labels.size());
  for (std::size_t i = 0; i < shifted.size(); ++i) {
    out[i] = static_cast<int>(
        std::lower_bound(unique_values.begin(), unique_values.end(), shifted[i]) -
        unique_values.begin());
  }
}

}  // namespace zezizirad::scipy_linkage
