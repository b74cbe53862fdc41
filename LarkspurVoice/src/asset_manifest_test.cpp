// Manifest reading: addresses, names and types checked before anything is fetched; the
// checksums the downloader verifies.
#include <gtest/gtest.h>

#include "asset_manifest.h"
#include "file_digest.h"
#include "larkspur/voice/asset_downloader.h"

namespace larkspur::voice {
namespace {

// The file text goes in as it stands, so it may be one entry, several joined by commas, or nothing
// at all.
std::string manifestWith(const std::string& file, const std::string& base = "https://h.example/m") {
  return R"({"groups":[{"base_url":")" + base + R"(","role":"x","files":[)" + file + "]}]}";
}

// Covers both sources of an address, base plus name and an entry's own url, and the lower-casing
// of the checksum type. A null size must read like a missing one.
TEST(AssetManifest, AddressesAndSizes) {
  auto files = readManifest(manifestWith(R"({"name":"a/b.bin","size":12,"checksum":"00","checksum_type":"SHA256"},)"
                                         R"({"name":"c.bin","url":"http://127.0.0.1:8080/x/c.bin","size":null})",
                                         "https://h.example/m/"));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].url, "https://h.example/m//a/b.bin");  // exactly one "/" added
  EXPECT_EQ(files[0].expectedSize, 12);
  EXPECT_EQ(files[0].checksumType, "sha256");
  EXPECT_FALSE(files[0].loopbackHttp);
  EXPECT_EQ(files[1].url, "http://127.0.0.1:8080/x/c.bin");
  EXPECT_EQ(files[1].expectedSize, -1);
  EXPECT_TRUE(files[1].loopbackHttp);
  // No groups, and a group without files, are both valid and give an empty list; neither counts as
  // malformed.
  EXPECT_TRUE(readManifest(R"({"groups":[]})").empty());
  EXPECT_TRUE(readManifest(manifestWith("")).empty());
}

TEST(AssetManifest, RefusesWhatItCannotFetchSafely) {
  // Only the start of the detail is compared, because several messages go on with the whole
  // manifest text.
  struct Case {
    std::string text;
    std::string detailStart;
  };
  // The cases run in the order of readManifest's checks: top level, group, name, address, size,
  // checksum. Each text is sound up to the check it aims at, because the first failing check
  // decides the message.
  const Case cases[] = {
      {"{}", "expected {\"groups\": [...]}: {}"},
      {"not json", "expected {\"groups\": [...]}: not json"},
      {R"({"groups":[1]})", "expected {\"groups\": [...]}"},
      {R"({"groups":[{}]})", "malformed group in "},
      {R"({"groups":[{"base_url":1,"files":[]}]})", "malformed group in "},
      {manifestWith("{}"), "file without a name in "},
      {manifestWith(R"({"name":3})"), "file without a name in "},
      {manifestWith(R"({"name":"../evil"})"), "unsafe file name \"../evil\""},
      {manifestWith(R"({"name":"/etc/passwd"})"), "unsafe file name"},
      {manifestWith(R"({"name":"a/./b"})"), "unsafe file name"},
      {manifestWith(R"({"name":"a//b"})"), "unsafe file name"},
      {manifestWith(R"({"name":"a/"})"), "unsafe file name"},
      {manifestWith(R"({"name":""})"), "unsafe file name"},
      {manifestWith(R"({"name":"a\u0000b"})"), "unsafe file name"},
      {manifestWith(R"({"name":"a","url":"file:///etc/passwd"})"), "bad URL for a"},
      {manifestWith(R"({"name":"a","url":"http://models.example/a"})"), "bad URL for a"},
      {manifestWith(R"({"name":"a","url":"http://127.0.0.1.evil.example/a"})"), "bad URL for a"},
      {manifestWith(R"({"name":"a","url":"https://user@h.example/a"})"), "bad URL for a"},
      {manifestWith(R"({"name":"a","url":"https://h.example/a b"})"), "bad URL for a"},
      {manifestWith(R"({"name":"a","url":5})"), "bad URL for a"},
      {manifestWith(R"({"name":"a"})", "ftp://h.example"), "bad URL for a"},
      {manifestWith(R"({"name":"a","size":-1})"), "bad size for a"},
      {manifestWith(R"({"name":"a","size":"12"})"), "bad size for a"},
      {manifestWith(R"({"name":"a","size":1.5})"), "bad size for a"},
      {manifestWith(R"({"name":"a","checksum":7,"checksum_type":"sha256"})"), "bad checksum for a"},
      // A checksum that cannot be computed here is no pass.
      {manifestWith(R"({"name":"a","checksum":"00","checksum_type":"md5"})"), "unknown checksum type \"md5\" for a"},
      {manifestWith(R"({"name":"a","checksum":"00"})"), "unknown checksum type \"\" for a"},
      {manifestWith(R"({"name":"a","checksum":"","checksum_type":"blake3"})"), "unknown checksum type \"blake3\" for a"},
  };
  for (const Case& c : cases) {
    try {
      readManifest(c.text);
      // Reached only if nothing was thrown. It records the failure without leaving the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << c.text;
    } catch (const AssetDownloadError& e) {
      EXPECT_EQ(e.kind(), AssetDownloadError::Kind::invalidManifest) << c.text;
      // rfind with position 0 can match only at the very start, which makes this a prefix test.
      EXPECT_EQ(e.detail().rfind(c.detailStart, 0), 0u) << e.detail();
      EXPECT_EQ(e.description(), "Invalid download manifest: " + e.detail());
    }
  }
}

TEST(AssetManifest, LoopbackAddresses) {
  bool loopback = false;
  for (const char* ok : {"http://localhost/a", "http://127.0.0.1:80/a", "http://127.1.2.3/a", "http://[::1]:9/a",
                         "HTTP://LOCALHOST/a"}) {
    EXPECT_TRUE(acceptableAddress(ok, &loopback)) << ok;
    EXPECT_TRUE(loopback) << ok;
  }
  // Each address misses by one thing: a first byte other than 127, a part above 255, a longer name
  // that merely begins with localhost, an empty host (refused for https too), an IPv6 address
  // other than ::1, and no "://" at all.
  for (const char* bad : {"http://128.0.0.1/a", "http://127.0.0.256/a", "http://localhost.example/a", "http:///a",
                          "https://", "http://[::2]/a", "javascript:alert(1)"})
    EXPECT_FALSE(acceptableAddress(bad, &loopback)) << bad;
}

TEST(AssetManifest, PathLists) {
  // Of the five pieces, the blank and the empty one are dropped, and "y.bin" is dropped for having
  // no "/". The last is trimmed at both ends, including the line break, but keeps its inner space,
  // which turns into %20 in the address only.
  auto files = readPathList("a/x.bin, \n ,y.bin,,  dir/sub file.bin\n", "https://h.example/tts/");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].relativePath, "a/x.bin");
  EXPECT_EQ(files[0].url, "https://h.example/tts/a/x.bin");
  EXPECT_EQ(files[0].expectedSize, -1);
  EXPECT_EQ(files[1].relativePath, "dir/sub file.bin");
  EXPECT_EQ(files[1].url, "https://h.example/tts/dir/sub%20file.bin");
  // A piece that climbs out of the folder makes the whole list fail instead of being skipped like
  // "y.bin".
  EXPECT_THROW(readPathList("a/../../x", "https://h.example/tts/"), AssetDownloadError);
  EXPECT_TRUE(readPathList("", "https://h.example/tts/").empty());
}

TEST(FileDigestTest, KnownValues) {
  auto sha = FileDigest::forType("sha256");
  // Fed in two steps, the digest must equal that of "abc" in one, as the downloader passes a file
  // on in pieces.
  sha->update("a");
  sha->update("bc");
  const std::string hex = sha->finish();
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Hex digests compare without regard to case, so a manifest may write them either way.
  EXPECT_TRUE(sha->matches(hex, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
  auto crc = FileDigest::forType("crc32c");
  crc->update("123456789");
  EXPECT_EQ(crc->finish(), "4waSgw==");  // 0xE3069283, big-endian
  // Null, not a throw, marks an unsupported type, so callers have to test the pointer.
  EXPECT_EQ(FileDigest::forType("md5"), nullptr);
  // Two bytes leave one "=" of padding, while the four checksum bytes above leave two.
  EXPECT_EQ(base64("ab"), "YWI=");
}

TEST(DownloadProgressTest, OverallFraction) {
  std::vector<std::pair<double, std::string>> seen;
  auto h = [&](double f, const std::string& p) { seen.emplace_back(f, p); };
  // File 2 of 4 at half its bytes: one finished file plus 50 / 100, divided by 4, is 0.375, which
  // a double holds exactly, so comparing with equality works.
  DownloadProgress{"a", 2, 4, 50, 100}.report(h);
  // With the total unknown (-1) the current file adds nothing, so the first of two files stays at
  // 0.0.
  DownloadProgress{"b", 1, 2, 50, -1}.report(h);
  // Neither a file count of zero nor 300 bytes out of 100 may push the fraction past 1.0.
  DownloadProgress{"c", 1, 0, 300, 100}.report(h);
  EXPECT_EQ(seen, (std::vector<std::pair<double, std::string>>{{0.375, "a"}, {0.0, "b"}, {1.0, "c"}}));
}

}  // namespace
}  // namespace larkspur::voice
