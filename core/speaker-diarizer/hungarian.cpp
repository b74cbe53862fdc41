#include "speaker-diarizer/hungarian.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

namespace zezizirad::clustering_vbx {

HungarianResult solve_hungarian(const std::vector<std::vector<double>>& cost) {
  HungarianResult result;
  const std::size_t n = cost.size();
  if (n == 0) return result;
  const std::size_t m = cost[0].size();
  for (const auto& row : cost) {
    if (row.size() != m) throw std::runtime_error("hungarian: rows of unequal length");
  }
  if (m < n) throw std::runtime_error("hungarian: need cols >= rows");
  // A row without a finite cost would leave the search below without a column to take,
  // and it would loop for ever.
  for (const auto& row : cost) {
    if (!std::all_of(row.begin(), row.end(), [](double c) { return std::isfinite(c); })) {
      throw std::runtime_error("hungarian: costs must be finite");
    }
  }

  constexpr double kInf = std::numeric_limits<double>::infinity();
  // 1-based potentials: u over rows, v over columns; p[j] is the row matched to column j.
  std::vector<double> u(n + 1, 0.0), v(m + 1, 0.0), minv(m + 1);
  std::vector<std::size_t> p(m + 1, 0), way(m + 1, 0);
  std::vector<char> used(m + 1);
  for (std::size_t i = 1; i <= n; ++i) {
    p[0] = i;
    std::size_t j0 = 0;
    std::fill(minv.begin(), minv.end(), kInf);
    std::fill(used.begin(), used.end(), 0);
    do {
      used[j0] = 1;
      const std::size_t i0 = p[j0];
      double delta = kInf;
      std::size_t j1 = 0;
      for (std::size_t j = 1; j <= m; ++j) {
        if (used[j]) continue;
        const double cur = cost[i0 - 1][j - 1] - u[i0] - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      for (std::size_t j = 0; j <= m; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      // Only when potentials overflow: no column is reachable.
      if (j1 == 0) throw std::runtime_error("hungarian: costs must be finite");
      j0 = j1;
    } while (p[j0] != 0);
    do {
      const std::size_t j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }

  result.assignment.assign(n, -1);
  for (std::size_t j = 1; j <= m; ++j) {
    if (p[j] != 0) result.assignment[p[j] - 1] = static_cast<int>(j - 1);
  }
  result.total_cost = -v[0];
  return result;
}

}  // namespace zezizirad::clustering_vbx
