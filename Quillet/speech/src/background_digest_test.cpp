#include "background_digest.h"

#include <gtest/gtest.h>

#include "testing/http_test_server.h"

namespace quillet {
namespace {

// Pieces of every size, many more than the digest queues at once, so that the feeding thread
// waits for the hashing one; and a digest dropped before it finished (a failed download).
TEST(BackgroundDigestTest, MatchesTheDigestOfTheWholeAndStopsWhenDropped) {
  const std::string bytes = platform::testing::patternBody(3 << 20);
  for (std::size_t piece : {std::size_t{1}, std::size_t{4095}, std::size_t{65536}, std::size_t{262144}}) {
    BackgroundDigest digest;
    for (std::size_t at = 0; at < std::min(bytes.size(), piece * 2000); at += piece)
      digest.update(std::string_view(bytes).substr(at, piece));
    EXPECT_EQ(digest.finishHex(), sha256_hex(std::string_view(bytes).substr(0, std::min(bytes.size(), piece * 2000))))
        << piece;
  }
  BackgroundDigest empty;
  EXPECT_EQ(empty.finishHex(), sha256_hex(""));
  BackgroundDigest dropped;
  for (int i = 0; i < 20; ++i) dropped.update(bytes);
}

}  // namespace
}  // namespace quillet
