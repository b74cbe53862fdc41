// The generated test models as model sets: each file with its size and digest, as a store
// downloads and checks them. `serve` is given each file's bytes, for tests that offer the
// files for download.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "quillet/sha256.h"
#include "quillet/speech/model_store.h"

namespace quillet::testing {

using ServeModelFile = std::function<void(const ModelSet& set, const std::string& name, std::string bytes)>;

// Adds `file` to `set`.
inline void addModelFile(ModelSet& set, const std::filesystem::path& file, const ServeModelFile& serve = {}) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  const std::string name = file.filename().string();
  set.files.push_back(ModelFile{name, static_cast<std::int64_t>(bytes.size()), sha256_hex(bytes)});
  if (serve) serve(set, name, std::move(bytes));
}

// Adds every file of `folder` but the build's ".stamp" to `set`.
inline void addModelFolder(ModelSet& set, const std::filesystem::path& folder, const ServeModelFile& serve = {}) {
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.is_regular_file() && entry.path().filename() != ".stamp") addModelFile(set, entry.path(), serve);
}

// The synthetic streaming set (as the "Smaller" set) and the synthetic speaker models of
// the generated test models in `models`.
struct SyntheticSets {
  ModelSet small{"small_streaming", "Smaller", "synthetic-streaming/", {}, 2};
  ModelSet speakers{"speakers", "Speaker identification", "diarization-community1/", {}, 0};
};

inline SyntheticSets syntheticSets(const std::filesystem::path& models, const ServeModelFile& serve = {}) {
  SyntheticSets sets;
  addModelFolder(sets.small, models / "streaming", serve);
  for (const char* name : {"segmentation.ort", "embedding.ort"}) addModelFile(sets.speakers, models / "diarization" / name, serve);
  return sets;
}

// The same sets named by their own folders of `models` ("streaming/", "diarization/"), so that
// a store can take `models` as the folder of the sets shipped with the application.
inline SyntheticSets shippedSyntheticSets(const std::filesystem::path& models) {
  SyntheticSets sets = syntheticSets(models);
  sets.small.dir = "streaming/";
  sets.speakers.dir = "diarization/";
  return sets;
}

}  // namespace quillet::testing
