// Parameter arrays of the PLDA model compiled into the core library (plda_params_data.cpp,
// written by plda_params_gen.py; a build may replace that file with another parameter set
// of the same shapes).
#pragma once

namespace zezizirad::embedded_community1 {

inline constexpr int kEmbeddingDim = 256;
inline constexpr int kLdaDim = 128;
inline constexpr int kPldaDim = 128;

extern const double xvec_mean1[kEmbeddingDim];
extern const float xvec_mean2[kLdaDim];
// kEmbeddingDim x kLdaDim, column by column: element (i, j) at i + kEmbeddingDim * j.
extern const float xvec_lda[kEmbeddingDim * kLdaDim];
extern const double plda_mu[kPldaDim];
// kPldaDim x kPldaDim, row by row: element (i, j) at kPldaDim * i + j.
extern const double plda_tr[kPldaDim * kPldaDim];
// Descending.
extern const double plda_psi[kPldaDim];

// Row-0 entries of the generalized eigenvectors of this parameter set, in ascending
// eigenvalue order: only their signs matter, the eigenbasis is aligned to them.
extern const double plda_evec_row0_ref[kPldaDim];

}  // namespace zezizirad::embedded_community1
