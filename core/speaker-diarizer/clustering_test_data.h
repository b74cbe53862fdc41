// Test data of the speaker clustering tests: the compiled-in PLDA model and small synthetic
// meetings (per-chunk segmentations and embeddings with a known speaker per slot).
#pragma once

#include "speaker-diarizer/plda.h"
#include "speaker-diarizer/plda_params.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace zezizirad::testing {

inline plda_vbx::PldaModel shipped_plda(int lda_dimension = 128) {
  namespace p = embedded_community1;
  plda_vbx::PldaModel model;
  model.load_from_arrays(p::xvec_mean1, p::kEmbeddingDim, p::xvec_mean2, p::kLdaDim, p::xvec_lda,
                         p::kEmbeddingDim, p::kLdaDim, p::plda_mu, p::kPldaDim, p::plda_tr,
                         p::kPldaDim, p::plda_psi, p::kPldaDim, lda_dimension);
  return model;
}

// Unit directions of `count` speakers in `dim` dimensions, drawn from `seed`.
inline std::vector<std::vector<float>> speaker_directions(int count, int dim, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> out(static_cast<std::size_t>(count));
  for (auto& v : out) {
    double norm = 0.0;
    for (int d = 0; d < dim; ++d) {
      v.push_back(normal(rng));
      norm += double(v.back()) * v.back();
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  }
  return out;
}

// Embeddings of a speaker are 10 (direction + noise): x-vectors are long beside the
// model's centring vector mean1.
inline constexpr float kEmbeddingScale = 10.0f;

// Chunks of `slots` local speakers. who[c][s] is the global speaker heard in slot s of
// chunk c, or -1 for a silent slot (all-zero activity, NaN embedding). The active slots of
// a chunk take turns: each speaks alone in an equal share of the frames.
struct Meeting {
  int chunks = 0;
  int frames = 0;
  int slots = 0;
  int dim = 256;
  std::vector<float> embeddings;
  std::vector<float> segmentations;

  float& activity(int c, int f, int s) {
    return segmentations[(static_cast<std::size_t>(c) * frames + f) * slots + s];
  }
  float* embedding(int c, int s) {
    return &embeddings[(static_cast<std::size_t>(c) * slots + s) * dim];
  }
};

inline Meeting make_meeting(const std::vector<std::vector<int>>& who, int frames,
                            unsigned seed = 7, float noise = 0.01f, int speakers = 8,
                            int dim = 256) {
  Meeting m;
  m.dim = dim;
  m.chunks = static_cast<int>(who.size());
  m.frames = frames;
  m.slots = who.empty() ? 0 : static_cast<int>(who[0].size());
  m.embeddings.assign(static_cast<std::size_t>(m.chunks) * m.slots * m.dim, 0.0f);
  m.segmentations.assign(static_cast<std::size_t>(m.chunks) * frames * m.slots, 0.0f);
  const auto directions = speaker_directions(speakers, m.dim, seed);
  std::mt19937 rng(seed + 1);
  std::normal_distribution<float> normal(0.0f, noise);
  for (int c = 0; c < m.chunks; ++c) {
    std::vector<int> active;
    for (int s = 0; s < m.slots; ++s) {
      if (who[c][s] >= 0) active.push_back(s);
    }
    for (int s = 0; s < m.slots; ++s) {
      float* e = m.embedding(c, s);
      for (int d = 0; d < m.dim; ++d) {
        e[d] = who[c][s] < 0 ? std::numeric_limits<float>::quiet_NaN()
                             : kEmbeddingScale * (directions[who[c][s]][d] + normal(rng));
      }
    }
    for (int f = 0; f < frames && !active.empty(); ++f) {
      const std::size_t turn = static_cast<std::size_t>(f) * active.size() / frames;
      m.activity(c, f, active[turn]) = 1.0f;
    }
  }
  return m;
}

}  // namespace zezizirad::testing
