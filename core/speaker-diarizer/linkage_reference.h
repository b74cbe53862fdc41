// The centroid agglomeration as plainly written, a full scan of the live pairs at every
// step (O(n^3)): the reference that tests and benchmarks compare linkage_centroid_naive with.
#pragma once

#include "speaker-diarizer/linkage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace zezizirad::testing {

// Overwrites its own copy of dist as clusters merge; needs n of at least 1. Each row holds the two
// merged ids, smaller first, their distance and the new size.
inline std::vector<double> reference_linkage(std::vector<double> dist, int n) {
  std::vector<double> out(4 * (n - 1), 0.0);
  std::vector<int> id(n);
  for (int i = 0; i < n; ++i) id[i] = i;
  auto at = [&](int a, int b) -> double& {
    if (a > b) std::swap(a, b);
    return dist[scipy_linkage::condensed_index(n, a, b)];
  };
  for (int s = 0; s < n - 1; ++s) {
    int p = -1, q = -1;
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < n; ++i) {
      if (id[i] < 0) continue;
      for (int j = i + 1; j < n; ++j) {
        // The strict comparison leaves a tie with the first pair in scan order.
        if (id[j] >= 0 && at(i, j) < best) {
          best = at(i, j);
          p = i;
          q = j;
        }
      }
    }
    const double np = id[p] < n ? 1 : out[4 * (id[p] - n) + 3];
    const double nq = id[q] < n ? 1 : out[4 * (id[q] - n) + 3];
    const double f = at(p, q);
    out[4 * s] = std::min(id[p], id[q]);
    out[4 * s + 1] = std::max(id[p], id[q]);
    out[4 * s + 2] = f;
    out[4 * s + 3] = np + nq;
    // Position q carries the merged cluster from here on; p is skipped by later scans.
    id[p] = -1;
    id[q] = n + s;
    for (int k = 0; k < n; ++k) {
      if (id[k] < 0 || k == q) continue;
      // t is the squared centroid distance times (np + nq). For condensed distances 2, 1, 2,
      // points 0 and 2 merge at 1; point 1 then gets 4 + 4 - 1/2 = 7.5, stored as sqrt(7.5 / 2).
      const double t = np * at(k, p) * at(k, p) + nq * at(k, q) * at(k, q) - np * nq * f * f / (np + nq);
      at(k, q) = t >= 0 ? std::sqrt(t / (np + nq)) : 0.0;
      if (k < p) at(k, p) = std::numeric_limits<double>::infinity();
    }
  }
  return out;
}

}  // namespace zezizirad::testing
