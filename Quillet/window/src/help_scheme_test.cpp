/*
 * Runs HelpSchemeHandler against a real temporary folder. Each fixture test writes topics.json
 * first and then constructs a handler on the folder. It then reads back the bundle meant for the
 * page, the map from video id to file, and the answers to requests. The range table needs no
 * folder, because byteRange works from a header and a size alone.
 */
#include "quillet/window/help_scheme.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace quillet {
namespace {

using platform::SchemeRequest;
using platform::SchemeResponse;

class HelpSchemeTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the X's in place, so the pattern has to be a writable array. The root is one
  // level below the temporary folder, which leaves room for outside.mp4: a file that really exists
  // but lies beyond the root.
  HelpSchemeTest() {
    char pattern[] = "/tmp/quillet-help-XXXXXX";
    root = std::filesystem::path(mkdtemp(pattern)) / "Help";
    std::filesystem::create_directories(root / "videos");
    write(root / "videos/ten.mp4", "0123456789");
    write(root / "videos/empty.mp4", "");
    write(root / "videos/later.mp4", "later");
    write(root.parent_path() / "outside.mp4", "secret");
  }
  ~HelpSchemeTest() override { std::filesystem::remove_all(root.parent_path()); }

  // The temporary stream is closed at the end of the statement, so the bytes are on file before a
  // handler reads them. An existing file is truncated, which lets one test call index() several
  // times.
  static void write(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
  }

  void index(const std::string& json) { write(root / "topics.json", json); }

  std::filesystem::path root;
};

TEST_F(HelpSchemeTest, HelpIsPresentOnlyWithANonEmptyListOfObjects) {
  EXPECT_FALSE(HelpSchemeHandler(std::nullopt).present());
  EXPECT_FALSE(HelpSchemeHandler(root).present());  // no topics.json
  // In order: an empty list, a list with one member that is no object, a bare array, broken JSON,
  // and an object in place of the list. A single wrong member spoils the whole list.
  for (const char* json : {R"({"topics": []})", R"({"topics": [{"a": 1}, 2]})", R"([{"a": 1}])", "{",
                           R"({"topics": {"a": 1}})"}) {
    index(json);
    HelpSchemeHandler help(root);
    EXPECT_FALSE(help.present()) << json;
    EXPECT_EQ(help.helpBundle(), Object{}) << json;
  }
  index(R"({"topics": [{"title": "Start"}]})");
  EXPECT_TRUE(HelpSchemeHandler(root).present());
}

TEST_F(HelpSchemeTest, TheBundleListsServableVideosOnly) {
  // One character over the 64 that isVideoId accepts.
  std::string long_id(65, 'a');
  // The checks below address these topics by position, so a new one belongs at the end. A topic
  // whose video is refused keeps its place and gets a null video.
  index(R"({"topics": [
    {"title": "Ten", "video": {"id": "ab-12", "file": "videos/ten.mp4", "seconds": 12}},
    {"title": "Typed", "video": {"id": "CD", "file": "./videos/../videos/empty.mp4", "type": "", "seconds": 0}},
    {"title": "Long", "video": {"id": ")" + long_id + R"(", "file": "videos/ten.mp4"}},
    {"title": "Underscore", "video": {"id": "a_b", "file": "videos/ten.mp4"}},
    {"title": "Escape", "video": {"id": "ee", "file": "../outside.mp4"}},
    {"title": "Absolute", "video": {"id": "ef", "file": ")" + (root.parent_path() / "outside.mp4").string() + R"("}},
    {"title": "Missing", "video": {"id": "ff", "file": "videos/none.mp4"}},
    {"title": "Wide", "video": {"id": "ＡＢ１", "file": "videos/ten.mp4"}},
    {"title": "None"},
    {"title": "Again", "video": {"id": "ab-12", "file": "videos/later.mp4"}}
  ]})");
  HelpSchemeHandler help(root);
  ASSERT_TRUE(help.present());
  // Four of the ten topics keep their video, but two of them share "ab-12", which leaves three
  // ids.
  EXPECT_EQ(help.videoFiles().size(), 3u);
  EXPECT_EQ(help.videoFiles().at("ab-12").filename(), "later.mp4");  // the later topic wins

  Object bundle = help.helpBundle();
  const Array& topics = *read_array(bundle, "topics");
  ASSERT_EQ(topics.size(), 10u);
  auto video = [&](size_t i) { return topics[i].if_object()->at("video"); };
  EXPECT_EQ(video(0), Value(Object{{"id", "ab-12"}, {"type", "video/mp4"}, {"url", "quillet-help://video/ab-12"},
                                   {"seconds", 12}}));
  // An empty type is kept as written, while a missing one becomes "video/mp4" as in topic 0. Zero
  // seconds are left out. The path with ".." is accepted because it still ends inside the root.
  EXPECT_EQ(video(1), Value(Object{{"id", "CD"}, {"type", ""}, {"url", "quillet-help://video/CD"}}));
  for (size_t i : {2, 3, 4, 5, 6, 8}) EXPECT_TRUE(video(i).is_null()) << i;
  EXPECT_EQ(video(7).if_object()->at("id"), Value("ＡＢ１"));
  // Both topics of the id get the same url; "seconds" is each topic's own.
  EXPECT_EQ(video(9), Value(Object{{"id", "ab-12"}, {"type", "video/mp4"}, {"url", "quillet-help://video/ab-12"}}));
  EXPECT_EQ(read_string(*topics[0].if_object(), "title"), "Ten");  // page-owned members pass through
  EXPECT_EQ(*read_object(bundle, "videos"), (Object{{"ab-12", "quillet-help://video/ab-12"},
                                                    {"CD", "quillet-help://video/CD"},
                                                    {"ＡＢ１", "quillet-help://video/ＡＢ１"}}));
}

// An id has 1 to 64 characters, each a hex digit or a hyphen, and the full-width forms of hex
// digits count too. "\xff" is not valid UTF-8.
TEST_F(HelpSchemeTest, VideoIdsAndUrls) {
  EXPECT_TRUE(HelpSchemeHandler::isVideoId("0-9aF"));
  EXPECT_TRUE(HelpSchemeHandler::isVideoId(std::string(64, 'f')));
  EXPECT_TRUE(HelpSchemeHandler::isVideoId("ｆ０"));
  for (std::string_view bad : {"", "g", "a_b", "a b", "ｇ", "\xff"}) EXPECT_FALSE(HelpSchemeHandler::isVideoId(bad));
  EXPECT_FALSE(HelpSchemeHandler::isVideoId(std::string(65, 'f')));

  index(R"({"topics": [{"video": {"id": "ab", "file": "videos/ten.mp4"}}]})");
  HelpSchemeHandler help(root);
  EXPECT_TRUE(help.videoFile("quillet-help://video/ab"));
  // Only the last path segment names the video; the segments before it, the query and the fragment
  // are ignored.
  EXPECT_TRUE(help.videoFile("quillet-help://video/x/y/ab?t=1#f"));
  // The id is compared with its case, so "AB" does not find "ab". The host must be exactly
  // "video".
  for (std::string_view bad : {"quillet-help://video/AB", "quillet-help://videos/ab", "other://video/ab",
                               "quillet-help://video/", "quillet-help:ab", "not a url"}) {
    EXPECT_FALSE(help.videoFile(bad)) << bad;
  }
}

TEST(HelpByteRangeTest, TheRangeTable) {
  using R = HelpSchemeHandler::ByteRange;
  // Both ends of a range are inclusive. With 10 bytes, "-4" means the last four, 10 - 4 = 6 up to
  // 9; "-20" is cut to start at 0, and "3-100" to end at 9. An empty range stands for a header
  // that selects nothing usable, including several ranges, a start at or past the size, and a
  // number too large to hold.
  struct Case {
    const char* header;
    int64_t size;
    std::optional<R> range;
  } cases[] = {
      {"bytes=0-", 10, R{0, 9}},   {"bytes=-4", 10, R{6, 9}},   {"bytes=-20", 10, R{0, 9}},
      {"bytes=3-100", 10, R{3, 9}}, {"bytes=+3-4", 10, R{3, 4}}, {"bytes=9-9", 10, R{9, 9}},
      {"bytes=5-2", 10, {}},        {"bytes=10-", 10, {}},       {"bytes=-0", 10, {}},
      {"bytes=0-1,4-5", 10, {}},    {"bytes=a-5", 10, {}},       {"Bytes=0-1", 10, {}},
      {"bytes=0-1", 0, {}},         {"bytes=-", 10, {}},         {"bytes=1-2-3", 10, {}},
      {"bytes=2-x", 10, {}},        {"bytes=99999999999999999999-", 10, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(HelpSchemeHandler::byteRange(c.header, c.size), c.range) << c.header;
}

TEST_F(HelpSchemeTest, AnswersCarryStatusHeadersAndTheRange) {
  index(R"({"topics": [{"video": {"id": "aa", "file": "videos/ten.mp4"}},
                       {"video": {"id": "bb", "file": "videos/empty.mp4"}}]})");
  HelpSchemeHandler help(root);
  // The text "(none)" tells an absent header from one with an empty value.
  auto header = [](const SchemeResponse& r, const std::string& name) -> std::string {
    for (const auto& [n, v] : r.headers) {
      if (n == name) return v;
    }
    return "(none)";
  };

  // Bytes 6 to 9 inclusive make 9 - 6 + 1 = 4 bytes; the 10 after the slash is the size of the
  // whole file.
  SchemeResponse partial = help.answer({"quillet-help://video/aa", "GET", "bytes=6-9"});
  EXPECT_EQ(partial.error, SchemeResponse::Error::none);
  EXPECT_EQ(partial.status, 206);
  EXPECT_EQ(partial.offset, 6u);
  EXPECT_EQ(partial.length, 4u);
  EXPECT_EQ(header(partial, "Content-Range"), "bytes 6-9/10");
  EXPECT_EQ(header(partial, "Content-Length"), "4");
  EXPECT_EQ(header(partial, "Content-Type"), "video/mp4");
  EXPECT_EQ(header(partial, "Accept-Ranges"), "bytes");
  EXPECT_EQ(header(partial, "Cache-Control"), "no-store");

  // An unusable range is not an error: the whole file is answered with 200 and without
  // Content-Range.
  SchemeResponse whole = help.answer({"quillet-help://video/aa", "GET", "bytes=5-2"});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.length, 10u);
  EXPECT_EQ(header(whole, "Content-Range"), "(none)");

  // An empty file has no first byte, so even "bytes=0-" yields no range and the answer is a plain
  // 200.
  SchemeResponse empty = help.answer({"quillet-help://video/bb", "GET", "bytes=0-"});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.length, 0u);
  EXPECT_EQ(header(empty, "Content-Length"), "0");

  EXPECT_EQ(help.answer({"quillet-help://video/cc", "GET", {}}).error, SchemeResponse::Error::fileDoesNotExist);
  // The handler was built while the file existed and still knows the id, so this shows that the
  // file is looked for again on each answer.
  std::filesystem::remove(root / "videos/ten.mp4");
  EXPECT_EQ(help.answer({"quillet-help://video/aa", "GET", {}}).error, SchemeResponse::Error::fileDoesNotExist);
}

}  // namespace
}  // namespace quillet
