// The generated synthesis set and what it says: per phoneme id, 50 ms of a sine at
// 200 + 20 * id Hz (24 kHz) times the voice's level; letter k of the alphabet is id k + 1.
#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "larkspur-c-api/larkspur-c-api.h"

namespace larkspur::testing {

inline const std::string kSynthesisSet = std::string(QUILLET_TEST_MODELS_DIR) + "/tts";
inline constexpr int32_t kSynthesisRate = 24000;
inline constexpr size_t kSamplesPerPhoneme = 1200;

// The phoneme ids the generated G2P gives for lower-case letters (repeats merged, a word
// gap letting a letter repeat).
inline std::vector<int64_t> letter_ids(const std::string& letters) {
  std::vector<int64_t> ids;
  int64_t previous = 0;
  for (char c : letters) {
    const int64_t id = (c >= 'a' && c <= 'z') ? c - 'a' + 1 : 0;
    if (id != 0 && id != previous) ids.push_back(id);
    previous = id;
  }
  return ids;
}

// The audio the generated set makes of these phoneme ids at this level.
inline std::vector<float> predicted_tones(const std::vector<int64_t>& ids, float level = 0.5f) {
  std::vector<float> out;
  for (int64_t id : ids) {
    const double hz = 200 + 20 * static_cast<double>(id);
    for (size_t n = 0; n < kSamplesPerPhoneme; ++n)
      out.push_back(level * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(n) / kSynthesisRate)));
  }
  return out;
}

inline float max_difference(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return INFINITY;
  float most = 0;
  for (size_t i = 0; i < a.size(); ++i) most = std::max(most, std::fabs(a[i] - b[i]));
  return most;
}

inline std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

inline int32_t make_synthesizer(const std::vector<larkspur_option_t>& extra = {}) {
  std::vector<larkspur_option_t> options = {{"g2p_root", kSynthesisSet.c_str()}};
  options.insert(options.end(), extra.begin(), extra.end());
  return larkspur_create_tts_synthesizer_from_files("en", nullptr, 0, options.data(), options.size(), 30000);
}

}  // namespace larkspur::testing
