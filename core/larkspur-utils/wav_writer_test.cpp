/*
 * Writes WAV files through the one-shot writer and the appender, then reads them back as raw
 * bytes. The header fields and samples are decoded by small helpers here, independently of the
 * writer's own code. Each test gets its own temporary folder from the fixture, so files never
 * carry over from one test to the next.
 */
#include "larkspur-utils/wav_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "larkspur-utils/testing_temp_dir.h"

namespace larkspur {
namespace {

// A file that cannot be opened gives an empty vector, which the callers' size assertions catch
// before any byte is indexed.
std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Little-endian. The top byte is made unsigned before its shift, because a byte of 0x80 or more
// would not fit a signed int there. Bounds are not checked, so callers assert the size first.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

int16_t sample_at(const std::vector<uint8_t>& b, size_t index) {
  // Samples start after the 44-byte header, two bytes each. The cast restores the sign: bytes 00
  // 80 give 0x8000, which is -32768.
  return static_cast<int16_t>(b[44 + 2 * index] | (b[45 + 2 * index] << 8));
}

class WavWriter : public testing::Test {
 protected:
  testing_support::TempDir temp_;
  // Refers into temp_, so it must stay declared after it: members are initialised in declaration
  // order.
  const std::string& dir_ = temp_.path();
};

TEST_F(WavWriter, WritesCanonicalHeaderAndClippedSamples) {
  const std::string path = dir_ + "/input_1.wav";
  const float samples[3] = {1.5f, -2.0f, 0.5f};
  ASSERT_TRUE(save_wav_data(path.c_str(), samples, 3, 16000));
  const auto bytes = read_all(path);
  // 44 header bytes plus 3 samples of 2 bytes; the RIFF size below leaves out the first 8 bytes,
  // giving 42.
  ASSERT_EQ(bytes.size(), 50u);
  EXPECT_EQ(std::memcmp(bytes.data(), "RIFF", 4), 0);
  EXPECT_EQ(u32_at(bytes, 4), 42u);
  EXPECT_EQ(std::memcmp(bytes.data() + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(u32_at(bytes, 16), 16u);
  // Two neighbouring 16-bit fields are read as one number, the first in the low half.
  EXPECT_EQ(u32_at(bytes, 20), 1u | (1u << 16));  // PCM, mono
  EXPECT_EQ(u32_at(bytes, 24), 16000u);
  EXPECT_EQ(u32_at(bytes, 28), 32000u);
  EXPECT_EQ(u32_at(bytes, 32), 2u | (16u << 16));
  EXPECT_EQ(std::memcmp(bytes.data() + 36, "data", 4), 0);
  EXPECT_EQ(u32_at(bytes, 40), 6u);
  // 1.5 is limited to 1, scales to 32768 and is limited again to 32767, while 0.5 scales to
  // exactly 16384.
  EXPECT_EQ(sample_at(bytes, 0), 32767);
  EXPECT_EQ(sample_at(bytes, 1), -32768);
  EXPECT_EQ(sample_at(bytes, 2), 16384);
}

TEST_F(WavWriter, EmptyDumpIsTheHeaderAlone) {
  const std::string path = dir_ + "/empty.wav";
  // A null pointer is fine with a count of 0, since no sample is read.
  ASSERT_TRUE(save_wav_data(path.c_str(), nullptr, 0, 16000));
  const auto bytes = read_all(path);
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(u32_at(bytes, 4), 36u);
  EXPECT_EQ(u32_at(bytes, 40), 0u);
}

TEST_F(WavWriter, UnopenablePathReportsFalse) {
  const std::string path = dir_ + "/no/such/folder/x.wav";
  const float sample = 0.0f;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(save_wav_data(path.c_str(), &sample, 1, 16000));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to open WAV file: "), std::string::npos);
}

// Converting NaN or an out-of-range float to an integer is undefined behaviour; every
// sample is limited before it becomes 16-bit, at every position of a long dump.
TEST_F(WavWriter, WavWriterClampsNanAndOutOfRangeSamples) {
  // The scaled value is truncated towards zero: -0.99999 gives about -32767.67 and ends as -32767.
  struct Case {
    float in;
    int16_t out;
  } cases[] = {
      {std::numeric_limits<float>::quiet_NaN(), -32768},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32768},
      {1.0f, 32767},
      {-1.0f, -32768},
      {3e38f, 32767},
      {-0.99999f, -32767},
      {0.0f, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(float_to_pcm16(c.in), c.out) << c.in;

  std::vector<float> samples(10000, 1.0f);
  // Samples are written in blocks of 4096, so index 5000 lies in the second block and checks the
  // offset into later blocks.
  samples[5000] = std::numeric_limits<float>::quiet_NaN();
  const std::string path = dir_ + "/long.wav";
  ASSERT_TRUE(save_wav_data(path.c_str(), samples.data(), samples.size(), 16000));
  const auto bytes = read_all(path);
  ASSERT_EQ(bytes.size(), 44u + 2 * samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(sample_at(bytes, i), i == 5000 ? -32768 : 32767) << i;
  }
}

// Appending: after every piece, and after a close and more pieces, the file is a complete
// WAV of every sample so far; a file that cannot be opened counts nothing as written.
TEST_F(WavWriter, AppenderKeepsACompleteFileAfterEveryPieceAndAcrossClose) {
  const std::string path = dir_ + "/appended.wav";
  std::vector<float> all(5000);
  // Values stay within about 0.59 of zero, so none is clipped, and the period of 301 makes
  // misplaced samples show up.
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<float>(static_cast<int>(i % 301) - 150) / 256.0f;
  WavFileAppender wav;
  // The failed open leaves the count at 0, so the next append still creates its file afresh.
  EXPECT_FALSE(wav.append((dir_ + "/no/such/folder/x.wav").c_str(), all.data(), 10, 8000));
  EXPECT_EQ(wav.samples_written(), 0u);
  size_t fed = 0;
  // The empty piece writes a header alone, 1 and 4095 together fill 4096 samples, and 900 follows
  // the close, reaching 5000.
  for (const size_t piece : {0, 1, 4095, 4, 900}) {
    SCOPED_TRACE(fed);
    ASSERT_TRUE(wav.append(path.c_str(), all.data() + fed, piece, 8000));
    fed += piece;
    if (piece == 4) wav.close();  // the next piece carries on at the end
    // Except after the close, the appender still holds the file open, so this also relies on
    // append flushing its writes.
    const auto bytes = read_all(path);
    ASSERT_EQ(bytes.size(), 44 + 2 * fed);
    EXPECT_EQ(u32_at(bytes, 4), 36 + 2 * fed);
    EXPECT_EQ(u32_at(bytes, 24), 8000u);
    EXPECT_EQ(u32_at(bytes, 40), 2 * fed);
    for (size_t k = 0; k < fed; ++k) ASSERT_EQ(sample_at(bytes, k), float_to_pcm16(all[k])) << k;
  }
  EXPECT_EQ(wav.samples_written(), all.size());
}

}  // namespace
}  // namespace larkspur
