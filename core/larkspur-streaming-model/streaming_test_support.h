// Helpers for tests and benchmarks over the synthetic streaming model set that the build
// generates (tools/models/gen_streaming.py).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <unistd.h>
#include <string>
#include <vector>

#include "larkspur-streaming-model/larkspur_streaming_model.h"

namespace larkspur::testing_support {

inline std::string streaming_set(const std::string& sub = "") {
  std::string path = std::string(QUILLET_TEST_MODELS_DIR) + "/streaming";
  return sub.empty() ? path : path + "/" + sub;
}

inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::unique_ptr<LarkspurStreamingModel> load_streaming(const std::string& dir) {
  auto model = std::make_unique<LarkspurStreamingModel>(false, std::vector<std::string>{}, "");
  const std::string tokenizer = dir + "/tokenizer.bin";
  if (model->load(dir.c_str(), tokenizer.c_str(), 2) != 0) return nullptr;
  return model;
}

// A private copy of the main set in which `replacements` (file in the set -> file to put
// there, or "" to remove it) are applied.
using Swaps = std::vector<std::pair<std::string, std::string>>;

struct ModelFolder {
  std::filesystem::path path;
  explicit ModelFolder(const Swaps& replacements,
                       const std::string& from = streaming_set()) {
    path = std::filesystem::temp_directory_path() /
           ("streaming-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "-" +
            std::to_string(::getpid()));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    for (const auto& entry : std::filesystem::directory_iterator(from)) {
      if (entry.is_regular_file()) std::filesystem::copy_file(entry.path(), path / entry.path().filename());
    }
    for (const auto& [name, source] : replacements) {
      std::filesystem::remove(path / name);
      if (!source.empty()) std::filesystem::copy_file(source, path / name);
    }
  }
  ~ModelFolder() { std::filesystem::remove_all(path); }
  ModelFolder(const ModelFolder&) = delete;
  ModelFolder& operator=(const ModelFolder&) = delete;
  std::string str() const { return path.string(); }
};

// `chunks` chunks of 1280 samples; sample i holds (i / 320) * 0.01, so frame k's mean is
// k * 0.01 (within a chunk: frames are numbered from the chunk's start).
inline std::vector<float> ramp_audio(size_t samples) {
  std::vector<float> audio(samples);
  for (size_t i = 0; i < samples; ++i) audio[i] = static_cast<float>((i % 1280) / 320) * 0.01f;
  return audio;
}

// Feeds whole 1280-sample chunks and encodes after each, finally with is_final.
inline int feed(LarkspurStreamingModel& model, LarkspurStreamingState& state, int chunks,
                bool final_encode = true) {
  const std::vector<float> audio = ramp_audio(1280);
  for (int c = 0; c < chunks; ++c) {
    int result = model.process_audio_chunk(&state, audio.data(), audio.size(), nullptr);
    if (result == 0) result = model.encode(&state, false, nullptr);
    if (result != 0) return result;
  }
  return final_encode ? model.encode(&state, true, nullptr) : 0;
}

}  // namespace larkspur::testing_support
