// Model modelSpec keys, equality and hashing, and their cache folders.
#include <gtest/gtest.h>

#include <fstream>
#include <unordered_map>

#include "larkspur/voice/model_spec.h"
#include "testing/model_cache_home.h"

namespace larkspur::voice {
namespace {

// A key doubles as a folder name, so a space, slash, "!" or emoji turns into '-', one per
// character and never merged: "!?/" gives "---", while a four-byte emoji and a stray 0xFF byte
// give one dash each. The architecture shows as its raw number, or "default" when none is set.
TEST(ModelSpecKey, Examples) {
  // Some literals are split after a \x escape because such an escape swallows all hex digits that
  // follow: the "a" of "ais" would join \xA7.
  const std::pair<ModelSpec, std::string> cases[] = {
      {ModelSpec::stt("en"), "stt-en-default"},
      {ModelSpec::stt("en", ModelArch::baseStreaming, true, true), "stt-en-3-spelling-wt"},
      {ModelSpec::stt("en", ModelArch::tiny, false, true), "stt-en-0-wt"},
      {ModelSpec::stt(""), "stt--default"},
      {ModelSpec::embedding("m1"), "intent-m1-default"},
      {ModelSpec::embedding("m1", "q8"), "intent-m1-q8"},
      {ModelSpec::g2p("en/us"), "g2p-en-us"},
      {ModelSpec::tts("pt br", "ana"), "tts-pt-br"},
      {ModelSpec::diarization(), "diarization-community1"},
      {ModelSpec::stt("a.b_c!?/x"), "stt-a.b_c---x-default"},
      {ModelSpec::g2p("fran\xC3\xA7" "ais \xE4\xB8\xAD\xE6\x96\x87 e\xCC\x81 \xD9\xA3"), "g2p-fran\xC3\xA7" "ais-\xE4\xB8\xAD\xE6\x96\x87-e\xCC\x81-\xD9\xA3"},
      {ModelSpec::g2p("emoji\xF0\x9F\x98\x80" "x\xFF"), "g2p-emoji-x-"},
  };
  for (const auto& [modelSpec, key] : cases) EXPECT_EQ(ModelCache::key(modelSpec), key);
}

TEST(ModelSpecKey, EqualityAndHashing) {
  std::unordered_map<ModelSpec, int> map;
  map[ModelSpec::stt("en")] = 1;
  map[ModelSpec::stt("en", ModelArch::tiny)] = 2;
  map[ModelSpec::tts("en")] = 3;
  map[ModelSpec::tts("en", "v")] = 4;
  map[ModelSpec::embedding("en")] = 5;
  map[ModelSpec::g2p("en")] = 6;
  map[ModelSpec::diarization()] = 7;
  // Equal to the first key, so it overwrites the 1 and the map stays at seven entries.
  map[ModelSpec::stt("en")] = 8;
  EXPECT_EQ(map.size(), 7u);
  EXPECT_EQ(map[ModelSpec::stt("en")], 8);
  EXPECT_NE(ModelSpec::stt("en", std::nullopt, true), ModelSpec::stt("en"));
  // The voice counts for equality, as entries 3 and 4 show, but not for the key, so voices of one
  // language share a folder.
  EXPECT_EQ(ModelCache::key(ModelSpec::tts("en", "a")), ModelCache::key(ModelSpec::tts("en", "b")));
}

TEST(ModelCacheFolders, DefaultRootAndDirectories) {
  testing::ModelCacheHome home;
  EXPECT_EQ(ModelCache::defaultRoot(), home.modelRoot());
  EXPECT_TRUE(std::filesystem::is_directory(home.path()));
  // Asking for the root only computes a path; directory() is what creates folders.
  EXPECT_FALSE(std::filesystem::exists(home.modelRoot()));
  const auto first = ModelCache::directory(ModelSpec::g2p("en"));
  EXPECT_EQ(first, home.modelRoot() / "g2p-en");
  EXPECT_EQ(ModelCache::directory(ModelSpec::g2p("en")), first);
  EXPECT_TRUE(std::filesystem::is_directory(first));

  // The temporary stream closes at the end of this statement, leaving a plain file under which no
  // folder can be made.
  std::ofstream(home.path() / "file") << "x";
  EXPECT_THROW(ModelCache::directory(ModelSpec::g2p("en"), home.path() / "file"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace larkspur::voice
