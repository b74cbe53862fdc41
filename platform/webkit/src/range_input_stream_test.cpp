/*
 * Reads openRangeStream's streams to their end over temporary files and checks the size of each
 * read, the exact bytes of a range, the early end at a short file and the error for a missing one.
 * Each test writes a file of known bytes into the fixture's folder, opens a range of it and drains
 * the stream. The draining buffer is larger than a chunk, so that the stream and not the caller
 * limits a read.
 */
#include "range_input_stream.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "quillet/platform/web_engine.h"

namespace quillet::platform {
namespace {

class RangeStreamTest : public ::testing::Test {
 protected:
  RangeStreamTest() {
    // mkdtemp writes the final name over the X's, so the pattern has to be a writable array.
    char pattern[] = "/tmp/quillet-range-XXXXXX";
    folder = mkdtemp(pattern);
  }
  ~RangeStreamTest() override { std::filesystem::remove_all(folder); }

  std::filesystem::path file(size_t size) {
    std::string bytes(size, '\0');
    // Bytes follow from their index, so a shifted range shows: bytes 6 to 9 are 42, 49, 56 and 63.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    auto path = folder / ("f" + std::to_string(size));
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before a test opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // The sizes of the reads that drain `stream` with a buffer larger than a chunk.
  static std::vector<gssize> reads(GInputStream* stream, std::string* data = nullptr) {
    std::vector<gssize> sizes;
    std::vector<char> buffer(3 * kSchemeChunkBytes);
    for (;;) {
      gssize n = g_input_stream_read(stream, buffer.data(), buffer.size(), nullptr, nullptr);
      if (n <= 0) break;
      sizes.push_back(n);
      if (data) data->append(buffer.data(), static_cast<size_t>(n));
    }
    return sizes;
  }

  std::filesystem::path folder;
};

TEST_F(RangeStreamTest, ReadsInChunksOfAtMostOneMebibyte) {
  auto path = file(3 * kSchemeChunkBytes + 1);
  GInputStream* whole = openRangeStream(path, 0, 3 * kSchemeChunkBytes, nullptr);
  ASSERT_TRUE(whole);
  EXPECT_EQ(reads(whole), (std::vector<gssize>(3, static_cast<gssize>(kSchemeChunkBytes))));
  g_object_unref(whole);
  GInputStream* more = openRangeStream(path, 0, 3 * kSchemeChunkBytes + 1, nullptr);
  EXPECT_EQ(reads(more).size(), 4u);
  g_object_unref(more);
}

TEST_F(RangeStreamTest, ServesExactlyTheRangeAndStopsAtAShortFile) {
  auto path = file(10);
  std::string data;
  GInputStream* range = openRangeStream(path, 6, 4, nullptr);
  reads(range, &data);
  EXPECT_EQ(data, std::string({char(42), char(49), char(56), char(63)}));
  g_object_unref(range);
  data.clear();
  GInputStream* past = openRangeStream(path, 8, 100, nullptr);  // the file ends first
  reads(past, &data);
  EXPECT_EQ(data.size(), 2u);
  g_object_unref(past);
  GError* error = nullptr;
  EXPECT_FALSE(openRangeStream(folder / "none", 0, 1, &error));
  EXPECT_TRUE(error);
  g_clear_error(&error);
}

}  // namespace
}  // namespace quillet::platform
