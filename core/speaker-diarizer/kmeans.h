// K-means re-clustering of the training embeddings, used when the speaker-count bounds ask
// for another number of speakers than VBx found. Internal to the hard VBx clustering.
#pragma once

#include <Eigen/Dense>

#include <random>

namespace zezizirad::clustering_vbx {

// k >= 1 centroids of `train` (T x D): the rows of `train_n` (the same rows, length
// normalised) are clustered by three seeded runs of Lloyd's algorithm (at most 100 passes
// each) and the labels of the run with the smallest inertia kept; centroid j is the mean of
// the `train` rows labelled j (zero when none). With T < k every row is its own cluster.
// `rng` supplies the initial centroids, uniform row indices drawn by rejection.
Eigen::MatrixXd kmeans_centroids(const Eigen::MatrixXd& train, const Eigen::MatrixXd& train_n,
                                 int k, std::mt19937& rng);

}  // namespace zezizirad::clustering_vbx
