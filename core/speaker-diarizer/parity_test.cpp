// Parity diagnostics: the environment switch, the line format and the fingerprint.
#include "speaker-diarizer/parity.h"

#include "speaker-diarizer/parity_test.h"

#include <gtest/gtest.h>

namespace zezizirad::parity {
namespace {

using testing::ScopedParityEnv;

TEST(Parity, EnvironmentSwitch) {
  struct Case {
    const char* value;
    int level;
  };
  // The first character alone decides: "01" and " 1" are off, while "10" and "1.5" give level 1.
  const std::vector<Case> cases = {
      {nullptr, 0}, {"", 0}, {"0", 0}, {"3", 0}, {"01", 0}, {"x1", 0}, {" 1", 0},
      {"1", 1},     {"2", 2}, {"10", 1}, {"2x", 2}, {"1.5", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // Must outlive both calls below, since each reads the variable again.
    ScopedParityEnv env(c.value);
    EXPECT_EQ(env_parity_level(), c.level);
    ::testing::internal::CaptureStderr();
    log_light("hello 1");
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, c.level > 0 ? "[PYANNOTE_CPP_PARITY] hello 1\n" : "");
  }
}

TEST(Parity, FingerprintHashesEveryStrideThValueAndTheCount) {
  const float data[] = {1.0f, 2.0f, -0.5f, 3.25f, 0.0f};
  EXPECT_EQ(fingerprint_float32(data, 1, 0), "2f63bdaad481b7de");
  EXPECT_EQ(fingerprint_float32(data, 5, 1), "6817e9381d7be94a");
  // Stride 0 acts as stride 1, hence the same digits as the line above.
  EXPECT_EQ(fingerprint_float32(data, 5, 0), "6817e9381d7be94a");
  // Stride 2 reads elements 0, 2 and 4, yet the count mixed in is still 5.
  EXPECT_EQ(fingerprint_float32(data, 5, 2), "5a5c2ea2ad8f2fb2");
  // With count 0 the null pointer is not read, and mixing in 0 leaves the starting value of the
  // hash.
  EXPECT_EQ(fingerprint_float32(nullptr, 0, 409), "cbf29ce484222325");
}

}  // namespace
}  // namespace zezizirad::parity
