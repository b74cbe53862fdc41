// Small model sets with real digests, and a store over temporary folders.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "quillet/platform/http_client.h"
#include "quillet/sha256.h"
#include "quillet/speech/model_store.h"
#include "testing/manual_loop.h"

namespace quillet::testing {

// Builds model sets whose sizes and digests are computed from in-memory contents, and runs a model
// store over a fresh temporary folder. The set builders and the rig's install step draw on the
// same contents, so installed files match what the sets declare unless a test asks for a short
// one. The rig owns the folder, the manual loop and the store, and its callbacks record log lines
// and removal flags under one mutex.
inline std::filesystem::path makeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillet-models-XXXXXX").string();
  // mkdtemp replaces the trailing X's in place, so `pattern` must be writable and afterwards holds
  // the created folder's path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that can't be opened reads as an empty string, the same as an empty file.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The content of every file of the sets below, by name.
inline std::map<std::string, std::string> fileContents() {
  return {{"encoder.ort", std::string(3000, 'e')},
          {"decoder.ort", std::string(2000, 'd')},
          {"sub/tokenizer.bin", "tokens"},
          {"segmentation.ort", std::string(1500, 's')},
          {"embedding.ort", std::string(500, 'b')}};
}

// Size and digest come from one content, so "encoder.ort" is declared as 3000 bytes with their
// digest; a name absent from fileContents() throws std::out_of_range.
inline ModelFile fileOf(const std::string& name) {
  const auto content = fileContents().at(name);
  return ModelFile{name, static_cast<std::int64_t>(content.size()), sha256_hex(content)};
}

inline ModelSet smallSet() {
  return ModelSet{"small_streaming", "Smaller", "small-streaming-en/v1/",
                  {fileOf("encoder.ort"), fileOf("decoder.ort"), fileOf("sub/tokenizer.bin")}, 4};
}

inline ModelSet speakerSet() {
  return ModelSet{"speakers", "Speaker identification", "diarization-community1/",
                  {fileOf("segmentation.ort"), fileOf("embedding.ort")}, 0};
}

inline std::vector<AccurateModelSet> accurateSets() {
  return {AccurateModelSet{"parakeet", "parakeet-tdt-0.6b-v2", "parakeet/", {fileOf("encoder.ort")}, std::nullopt},
          AccurateModelSet{"speakers", "speaker-diarization", "diar/", {fileOf("embedding.ort")}, std::string(40, 'a')}};
}

struct StoreRig {
  std::filesystem::path dir = makeTempDir();
  platform::testing::ManualLoop loop;
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<bool> removedFlags;
  std::shared_ptr<platform::HttpClient> http = platform::makeCurlHttpClient();
  // Runs on the downloading thread between verifying a file and putting it in place.
  std::function<void(const std::filesystem::path& dest)> beforePlacing;
  std::unique_ptr<ModelStore> store;

  explicit StoreRig(bool bundled = false) { make(bundled); }
  ~StoreRig() {
    // The store goes before its folder and before the members its callbacks use; the error_code
    // overload keeps a failed removal from throwing out of the destructor.
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void make(bool bundled) {
    ModelStoreConfig c;
    c.root = dir / "data/models/larkspur";
    c.accurateRoot = dir / "data/models/accurate";
    if (bundled) c.bundledRoot = dir / "bundle/SpeechModels/larkspur";
    c.bundledSets = {smallSet(), speakerSet()};
    c.accurateSets = accurateSets();
    c.http = http;
    c.userAgent = "QuilletDesktop/test (macos)";
    c.main = &loop;
    c.log = [this](const std::string& line) {
      std::lock_guard g(mu);
      logs.push_back(line);
    };
    c.setParakeetRemoved = [this](bool removed) {
      std::lock_guard g(mu);
      removedFlags.push_back(removed);
    };
    c.beforePlacing = [this](const std::filesystem::path& dest) {
      // The hook is read at each call, so a test can set it after the store is built.
      if (beforePlacing) beforePlacing(dest);
    };
    store = std::make_unique<ModelStore>(std::move(c));
  }

  // Writes a set's files (all of them, or all but a byte of one) into `folder`.
  void install(const ModelSet& set, const std::filesystem::path& folder, const std::string& shortOne = "") {
    for (const auto& f : set.files) {
      auto content = fileContents().at(f.name);
      // One byte less breaks the declared size: a short "encoder.ort" has 2999 bytes against 3000.
      if (f.name == shortOne) content.pop_back();
      writeFile(folder / set.dir / f.name, content);
    }
  }

  std::vector<std::string> logged() {
    // Copies under the lock, so the caller can read the result while more lines are logged.
    std::lock_guard g(mu);
    return logs;
  }
};

}  // namespace quillet::testing
