// Agglomerative initialisation of the speaker clustering, in the layouts of scipy's pdist,
// linkage and fcluster: condensed pairwise distances, a centroid-linkage dendrogram, flat
// clusters cut at a distance, and dense 0-based labels.
//
// Counts and indices into the condensed matrix are 64-bit, so the number of points is
// bounded only by memory: n points take 4 n (n - 1) bytes of condensed distances, and the
// linkage works on a full copy of 8 n^2 bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace zezizirad::scipy_linkage {

// Number of pairs of n points: n (n - 1) / 2.
std::int64_t condensed_size(std::int64_t n);
// Position of the distance of points i < j among n points.
std::int64_t condensed_index(std::int64_t n, std::int64_t i, std::int64_t j);

// Euclidean distance of every pair of the n points of d values (point i at [i d, i d + d)),
// condensed: pair (i, j), i < j, at condensed_index(n, i, j). d <= 0 gives all zeros.
void pdist_euclidean(const std::vector<double>& points, int n, int d, std::vector<double>& out);

// Centroid linkage: n - 1 rows of (a, b, distance, size), row after row. Row s merges the
// clusters a < b (ids below n are the points, id n + s the cluster formed at step s) at the
// distance of their centroids; size counts its points. Always merges the closest pair,
// ties going to the first pair in (row, column) order of the condensed matrix, exactly as
// the naive O(n^3) scan does, but keeps a lower bound of each row's nearest distance and
// rescans a row only when it comes up as the smallest, so that a typical run costs O(n^2).
void linkage_centroid_naive(const std::vector<double>& condensed, int n, std::vector<double>& out);

// The same tree as pdist_euclidean followed by linkage_centroid_naive, bit for bit, without
// the condensed vector in between: the pairwise distances go straight into the working
// matrix of the agglomeration, which saves a copy of every distance and half the memory.
void linkage_centroid_of_points(const std::vector<double>& points, int n, int d,
                                std::vector<double>& out);
// The same on points in single precision: distances are computed and kept as floats (the
// Lance-Williams updates are worked out in double and rounded to float), which halves the
// memory and takes about half the time. Merges whose distances differ by less than float
// rounding may come in another order, so the tree can differ in near ties from the tree in
// double precision.
void linkage_centroid_of_points(const std::vector<float>& points, int n, int d,
                                std::vector<double>& out);

// Flat clusters of the linkage of n points: points joined below or at distance t share a
// cluster. Labels are 1-based, numbered in the order a depth-first walk (left first) meets
// the clusters.
void fcluster_distance(const std::vector<double>& linkage, int n, double t, std::vector<int>& out);

// Maps labels onto 0..k-1, keeping their order: the i-th smallest distinct label becomes i - 1.
void remap_labels_contiguous(const std::vector<int>& labels, std::vector<int>& out);

}  // namespace zezizirad::scipy_linkage
