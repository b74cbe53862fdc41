// Model modelSpec keys, equality and hashing, and their cache folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unordered_map>

#include "larkspur/voice/model_spec.h"
#include "testing/temp_folder.h"

namespace larkspur::voice {
namespace {

TEST(ModelSpecKey, Examples) {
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
  map[ModelSpec::stt("en")] = 8;
  EXPECT_EQ(map.size(), 7u);
  EXPECT_EQ(map[ModelSpec::stt("en")], 8);
  EXPECT_NE(ModelSpec::stt("en", std::nullopt, true), ModelSpec::stt("en"));
  EXPECT_EQ(ModelCache::key(ModelSpec::tts("en", "a")), ModelCache::key(ModelSpec::tts("en", "b")));
}

TEST(ModelCacheFolders, DefaultRootAndDirectories) {
  testing::TempFolder folder;
  const std::filesystem::path base = folder.path();
  const char* previous = std::getenv("XDG_CACHE_HOME");
  const std::string saved = previous ? previous : "";
  setenv("XDG_CACHE_HOME", (base / "caches").c_str(), 1);
  EXPECT_EQ(ModelCache::defaultRoot(), base / "caches" / "LarkspurModels");
  EXPECT_TRUE(std::filesystem::is_directory(base / "caches"));
  EXPECT_FALSE(std::filesystem::exists(base / "caches" / "LarkspurModels"));
  const auto first = ModelCache::directory(ModelSpec::g2p("en"));
  EXPECT_EQ(first, base / "caches" / "LarkspurModels" / "g2p-en");
  EXPECT_EQ(ModelCache::directory(ModelSpec::g2p("en")), first);
  EXPECT_TRUE(std::filesystem::is_directory(first));

  std::ofstream(base / "file") << "x";
  EXPECT_THROW(ModelCache::directory(ModelSpec::g2p("en"), base / "file"), std::filesystem::filesystem_error);
  if (previous) {
    setenv("XDG_CACHE_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_CACHE_HOME");
  }
}

}  // namespace
}  // namespace larkspur::voice
