// The generated synthesis set as the package's tests see it: per phoneme, 50 ms of a sine at
// 200 + 20 * id Hz (24 kHz) times the voice's level; letter k of the alphabet is id k + 1.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "larkspur/voice/larkspur_error.h"

namespace larkspur::voice::testing {

inline std::filesystem::path synthesisSet() { return std::filesystem::path(QUILLET_TEST_MODELS_DIR) / "tts"; }

inline constexpr int kToneRate = 24000;
inline constexpr size_t kToneSamples = 1200;

// The phoneme ids of lower-case letters as the generated G2P reads them: repeats merged,
// a space letting a letter repeat.
inline std::vector<int> letterIds(const std::string& letters) {
  std::vector<int> ids;
  int previous = 0;
  for (char c : letters) {
    const int id = (c >= 'a' && c <= 'z') ? c - 'a' + 1 : 0;
    if (id != 0 && id != previous) ids.push_back(id);
    previous = id;
  }
  return ids;
}

inline double toneHz(int id) { return 200 + 20.0 * id; }

inline std::vector<float> letterTones(const std::string& letters, float level = 0.5f) {
  std::vector<float> out;
  for (int id : letterIds(letters)) {
    for (size_t n = 0; n < kToneSamples; ++n)
      out.push_back(level * static_cast<float>(std::sin(2 * M_PI * toneHz(id) * double(n) / kToneRate)));
  }
  return out;
}

inline float maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return INFINITY;
  float most = 0;
  for (size_t i = 0; i < a.size(); ++i) most = std::max(most, std::fabs(a[i] - b[i]));
  return most;
}

inline void expectError(const std::function<void()>& call, LarkspurError::Kind kind, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no error; expected: " << message;
  } catch (const LarkspurError& e) {
    EXPECT_EQ(e.kind(), kind) << e.message();
    EXPECT_EQ(e.message(), message);
  }
}

}  // namespace larkspur::voice::testing
