// The generated synthesis set as the package's tests see it (what it says is the core's test
// helper's: per phoneme, 50 ms of a sine at 200 + 20 * id Hz at 24 kHz, times the voice's
// level; letter k of the alphabet is id k + 1), and the check of a thrown LarkspurError.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "larkspur-synthesizer/synthesis_test_support.h"
#include "larkspur/voice/larkspur_error.h"

namespace larkspur::voice::testing {

using larkspur::testing::letter_ids;
using larkspur::testing::max_difference;

inline std::filesystem::path synthesisSet() { return larkspur::testing::kSynthesisSet; }

inline constexpr int kToneRate = larkspur::testing::kSynthesisRate;

inline double toneHz(int64_t id) { return 200 + 20.0 * static_cast<double>(id); }

inline std::vector<float> letterTones(const std::string& letters, float level = 0.5f) {
  return larkspur::testing::predicted_tones(letter_ids(letters), level);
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
