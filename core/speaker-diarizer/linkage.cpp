#include "speaker-diarizer/linkage.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include <sys/mman.h>

namespace zezizirad::scipy_linkage {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Eight lanes of doubles, or sixteen of floats: one register with AVX-512, two with AVX2,
// four with SSE2. The arithmetic of each lane is the same on every instruction set.
typedef double Lanes __attribute__((vector_size(64)));
typedef float FloatLanes __attribute__((vector_size(64)));

// acc += (a - b)^2 over one register's worth of values (no vector passes by value: its ABI
// differs between instruction sets).
template <typename V, typename T>
[[gnu::always_inline]] inline void add_squared_difference(V& acc, const T* a, const T* b) {
  V x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  const V diff = x - y;
  acc += diff * diff;
}

// The lanes added up in a fixed order, so that every instruction set gives the same bits.
[[gnu::always_inline]] inline double lane_total(const Lanes& low, const Lanes& high, double tail) {
  double sums[4];
  for (int l = 0; l < 4; ++l) sums[l] = (low[l] + low[l + 4]) + (high[l] + high[l + 4]);
  return ((sums[0] + sums[1]) + (sums[2] + sums[3])) + tail;
}
[[gnu::always_inline]] inline float lane_total(const FloatLanes& low, const FloatLanes& high, float tail) {
  float folded[8];
  for (int l = 0; l < 8; ++l) folded[l] = (low[l] + low[l + 8]) + (high[l] + high[l + 8]);
  float sums[4];
  for (int l = 0; l < 4; ++l) sums[l] = folded[l] + folded[l + 4];
  return ((sums[0] + sums[1]) + (sums[2] + sums[3])) + tail;
}

template <typename T>
using LanesOf = std::conditional_t<std::is_same_v<T, double>, Lanes, FloatLanes>;

// Sum of the squared differences of a and b in two registers of independent lanes (enough
// additions in flight to hide their latency), added up by lane_total.
template <typename T>
[[gnu::always_inline]] inline T squared_distance(const T* a, const T* b, std::size_t d) {
  using V = LanesOf<T>;
  constexpr std::size_t kLanes = sizeof(V) / sizeof(T);
  V low = {}, high = {};
  std::size_t k = 0;
  for (; k + 2 * kLanes <= d; k += 2 * kLanes) {
    add_squared_difference(low, a + k, b + k);
    add_squared_difference(high, a + k + kLanes, b + k + kLanes);
  }
  T tail = 0;
  for (; k < d; ++k) tail += (a[k] - b[k]) * (a[k] - b[k]);
  return lane_total(low, high, tail);
}

// squared_distance of a0 and of a1 to b, bit for bit, reading b once for both.
template <typename T>
[[gnu::always_inline]] inline void squared_distances(const T* a0, const T* a1, const T* b, std::size_t d,
                                                     T& to_a0, T& to_a1) {
  using V = LanesOf<T>;
  constexpr std::size_t kLanes = sizeof(V) / sizeof(T);
  V low0 = {}, high0 = {}, low1 = {}, high1 = {};
  std::size_t k = 0;
  for (; k + 2 * kLanes <= d; k += 2 * kLanes) {
    add_squared_difference(low0, a0 + k, b + k);
    add_squared_difference(high0, a0 + k + kLanes, b + k + kLanes);
    add_squared_difference(low1, a1 + k, b + k);
    add_squared_difference(high1, a1 + k + kLanes, b + k + kLanes);
  }
  T tail0 = 0, tail1 = 0;
  for (; k < d; ++k) {
    tail0 += (a0[k] - b[k]) * (a0[k] - b[k]);
    tail1 += (a1[k] - b[k]) * (a1[k] - b[k]);
  }
  to_a0 = lane_total(low0, high0, tail0);
  to_a1 = lane_total(low1, high1, tail1);
}

// Distance of every pair i < j, written at (i, j) of the upper triangle of a square
// matrix of side `count` when `square`, else at its condensed position. Rows in blocks, so
// that each other row is read once per block rather than once per row (the points of a
// long meeting do not fit the cache), and two rows of a block at a time against it.
// Multiply and add stay separate instructions (no fused multiply-add), so the bits do not
// depend on the instruction set.
template <typename T>
[[gnu::always_inline]] inline void pairwise_distances_of(const T* points, std::int64_t count, std::size_t width,
                                                         T* out, bool square) {
  constexpr std::int64_t kBlock = 16;
  auto at = [&](std::int64_t i, std::int64_t j) {
    return square ? i * count + j : condensed_index(count, i, j);
  };
  for (std::int64_t first = 0; first + 1 < count; first += kBlock) {
    const std::int64_t last = std::min(first + kBlock, count);
    for (std::int64_t j = first + 1; j < count; ++j) {
      const T* b = points + static_cast<std::size_t>(j) * width;
      const std::int64_t end = std::min(last, j);
      std::int64_t i = first;
      for (; i + 1 < end; i += 2) {
        T d0 = 0, d1 = 0;
        squared_distances(points + static_cast<std::size_t>(i) * width,
                          points + static_cast<std::size_t>(i + 1) * width, b, width, d0, d1);
        out[at(i, j)] = std::sqrt(d0);
        out[at(i + 1, j)] = std::sqrt(d1);
      }
      if (i < end) {
        out[at(i, j)] = std::sqrt(squared_distance(points + static_cast<std::size_t>(i) * width, b, width));
      }
    }
  }
}

// Function multi-versioning resolves through an ifunc before the thread sanitizer's runtime
// is ready, so sanitized builds use the plain version.
#if defined(__SANITIZE_THREAD__)
#define LARKSPUR_DISTANCE_CLONES
#else
#define LARKSPUR_DISTANCE_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#endif
LARKSPUR_DISTANCE_CLONES void pairwise_distances(const double* points, std::int64_t count, std::size_t width,
                                                 double* out, bool square) {
  pairwise_distances_of(points, count, width, out, square);
}
LARKSPUR_DISTANCE_CLONES void pairwise_distances(const float* points, std::int64_t count, std::size_t width,
                                                 float* out, bool square) {
  pairwise_distances_of(points, count, width, out, square);
}

// Working matrix of the agglomeration, side x side doubles, left uninitialised. For a long
// meeting it spans tens of megabytes: it is aligned so that the kernel can back it with
// huge pages, which spares most of the page faults of the first touch.
template <typename T>
class SquareMatrix {
 public:
  explicit SquareMatrix(std::size_t side) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    if (side != 0 && side > std::numeric_limits<std::size_t>::max() / sizeof(T) / side) {
      throw std::bad_alloc();
    }
    const std::size_t bytes = std::max<std::size_t>(side * side * sizeof(T), sizeof(T));
    if (bytes >= kHugePage && bytes <= std::numeric_limits<std::size_t>::max() - kHugePage) {
      const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
      data_ = static_cast<T*>(std::aligned_alloc(kHugePage, rounded));
#ifdef MADV_HUGEPAGE
      if (data_ != nullptr) madvise(data_, rounded, MADV_HUGEPAGE);
#endif
    } else {
      data_ = static_cast<T*>(std::malloc(bytes));
    }
    if (data_ == nullptr) throw std::bad_alloc();
  }
  ~SquareMatrix() { std::free(data_); }
  SquareMatrix(const SquareMatrix&) = delete;
  SquareMatrix& operator=(const SquareMatrix&) = delete;

  T* data() { return data_; }

 private:
  T* data_ = nullptr;
};

// Copies the upper triangle of the square matrix onto the lower one, in tiles, so that the
// strided side stays in the cache.
template <typename T>
void mirror_upper_triangle(T* work, std::size_t side) {
  constexpr std::size_t kTile = 64;
  for (std::size_t ti = 0; ti < side; ti += kTile) {
    for (std::size_t tj = ti; tj < side; tj += kTile) {
      for (std::size_t i = ti; i < std::min(ti + kTile, side); ++i) {
        for (std::size_t j = std::max(tj, i + 1); j < std::min(tj + kTile, side); ++j) {
          work[j * side + i] = work[i * side + j];
        }
      }
    }
  }
  for (std::size_t i = 0; i < side; ++i) work[i * side + i] = 0;
}

template <typename T>
void agglomerate(T* work, std::int64_t count, std::vector<double>& out);

}  // namespace

std::int64_t condensed_size(std::int64_t n) { return n < 2 ? 0 : n * (n - 1) / 2; }

std::int64_t condensed_index(std::int64_t n, std::int64_t i, std::int64_t j) {
  return n * i - i * (i + 1) / 2 + (j - i - 1);
}

void pdist_euclidean(const std::vector<double>& points, int n, int d, std::vector<double>& out) {
  out.assign(static_cast<std::size_t>(condensed_size(n)), 0.0);
  if (d <= 0 || n < 2) return;
  pairwise_distances(points.data(), n, static_cast<std::size_t>(d), out.data(), false);
}

void linkage_centroid_naive(const std::vector<double>& condensed, int n, std::vector<double>& out) {
  const std::int64_t count = std::max(n, 0);
  out.assign(static_cast<std::size_t>(count > 0 ? 4 * (count - 1) : 0), 0.0);
  if (count < 2) return;
  // A full symmetric matrix: rows p and q are read and row q written in order, and column q
  // with a constant stride, which costs far fewer cache misses than the condensed layout.
  const std::size_t side = static_cast<std::size_t>(count);
  SquareMatrix<double> work(side);
  const double* from = condensed.data();
  for (std::size_t i = 0; i + 1 < side; ++i) {
    std::copy(from, from + (side - i - 1), work.data() + i * side + i + 1);
    from += side - i - 1;
  }
  mirror_upper_triangle(work.data(), side);
  agglomerate(work.data(), count, out);
}

namespace {

template <typename T>
void linkage_of_points(const std::vector<T>& points, int n, int d, std::vector<double>& out) {
  const std::int64_t count = std::max(n, 0);
  out.assign(static_cast<std::size_t>(count > 0 ? 4 * (count - 1) : 0), 0.0);
  if (count < 2) return;
  const std::size_t side = static_cast<std::size_t>(count);
  SquareMatrix<T> work(side);
  if (d > 0) {
    pairwise_distances(points.data(), count, static_cast<std::size_t>(d), work.data(), true);
  } else {
    for (std::size_t i = 0; i + 1 < side; ++i) {
      std::fill(work.data() + i * side + i + 1, work.data() + (i + 1) * side, T{0});
    }
  }
  mirror_upper_triangle(work.data(), side);
  agglomerate(work.data(), count, out);
}

}  // namespace

void linkage_centroid_of_points(const std::vector<double>& points, int n, int d,
                                std::vector<double>& out) {
  linkage_of_points(points, n, d, out);
}

void linkage_centroid_of_points(const std::vector<float>& points, int n, int d,
                                std::vector<double>& out) {
  linkage_of_points(points, n, d, out);
}

namespace {

// The agglomeration on the full symmetric matrix of side `count`, which it overwrites; `out`
// holds 4 (count - 1) zeros.
template <typename T>
void agglomerate(T* work, std::int64_t count, std::vector<double>& out) {
  const std::size_t side = static_cast<std::size_t>(count);
  auto row_of = [&](std::int64_t i) { return work + static_cast<std::size_t>(i) * side; };
  std::vector<std::int64_t> id(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) id[static_cast<std::size_t>(i)] = i;
  auto live = [&](std::int64_t pos) { return id[static_cast<std::size_t>(pos)] != -1; };

  // Per live row p: bound[p] <= every distance from p to a live q > p. When exact[p], the
  // bound is the smallest of them and nearest[p] the first q holding it (-1: none finite).
  // A row whose nearest neighbour moves away keeps its old value as a bound and is rescanned
  // only if it comes up as the smallest, so a merge costs O(n) rather than a rescan of
  // every row that pointed at the merged clusters.
  std::vector<std::int64_t> nearest(static_cast<std::size_t>(count), -1);
  std::vector<double> bound(static_cast<std::size_t>(count), kInf);
  std::vector<char> exact(static_cast<std::size_t>(count), 1);
  auto rescan = [&](std::int64_t p) {
    std::int64_t best = -1;
    double best_dist = kInf;
    for (std::int64_t q = p + 1; q < count; ++q) {
      if (!live(q)) continue;
      const double value = row_of(p)[q];
      if (value < best_dist) {
        best_dist = value;
        best = q;
      }
    }
    nearest[static_cast<std::size_t>(p)] = best;
    bound[static_cast<std::size_t>(p)] = best_dist;
    exact[static_cast<std::size_t>(p)] = 1;
  };
  for (std::int64_t p = 0; p < count; ++p) rescan(p);

  auto size_of = [&](std::int64_t cluster_id) {
    return cluster_id < count ? 1.0 : out[static_cast<std::size_t>(4 * (cluster_id - count) + 3)];
  };

  for (std::int64_t step = 0; step + 1 < count; ++step) {
    // The closest pair, ties going to the lowest row and then the lowest column, as a scan
    // of every live pair would find it: the first row with the smallest bound is taken once
    // its bound is exact; every other row's true minimum is at least its bound.
    std::int64_t p = -1;
    for (;;) {
      p = -1;
      double best = kInf;
      for (std::int64_t row = 0; row < count; ++row) {
        if (live(row) && bound[static_cast<std::size_t>(row)] < best) {
          best = bound[static_cast<std::size_t>(row)];
          p = row;
        }
      }
      if (p < 0 || exact[static_cast<std::size_t>(p)]) break;
      rescan(p);
    }
    std::int64_t q = p < 0 ? -1 : nearest[static_cast<std::size_t>(p)];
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
    const double f = row_of(p)[q];  // every distance is computed in double, stored as T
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
    const T* row_p = row_of(p);
    T* row_q = row_of(q);
    for (std::int64_t k = 0; k < count; ++k) {
      if (!live(k) || k == q) continue;
      const double d_kp = row_p[k];
      const double d_kq = row_q[k];
      const double t = n_p * d_kp * d_kp + n_q * d_kq * d_kq - n_p * n_q * f * f / n_pq;
      const T updated = static_cast<T>((t >= 0.0 && n_pq > 0.0) ? std::sqrt(t / n_pq) : 0.0);
      row_q[k] = updated;
      row_of(k)[q] = updated;
      if (k > q) continue;  // row q is rescanned below
      const std::size_t kk = static_cast<std::size_t>(k);
      if (updated < bound[kk]) {
        // Below every other distance of the row: the new exact minimum.
        nearest[kk] = q;
        bound[kk] = updated;
        exact[kk] = 1;
      } else if (!exact[kk]) {
        continue;  // the bound still holds
      } else if (nearest[kk] == q) {
        // Moved away (or stayed): the old value is now only a bound.
        if (updated > bound[kk]) exact[kk] = 0;
      } else if (nearest[kk] == p) {
        exact[kk] = 0;
      } else if (updated == bound[kk] && q < nearest[kk]) {
        nearest[kk] = q;
      }
    }
    rescan(q);
  }
}

}  // namespace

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
