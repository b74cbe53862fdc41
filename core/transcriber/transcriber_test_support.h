// Shared set-up of the transcriber tests: the stand-in voice-activity model (probability =
// the last sample of each hop, so 1.0 is speech and 0.0 silence), the synthetic streaming
// model set, and the scripted speaker diarizer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "silero-vad/voice_activity_detector.h"
#include "speaker-diarizer/speaker_diarizer.h"
#include "transcriber/transcriber.h"

namespace larkspur::testing {

inline std::string streaming_model_dir() {
  return std::string(QUILLET_TEST_MODELS_DIR) + "/streaming";
}

// Swaps in the stand-in voice-activity model; call before any detector is made.
inline void use_stand_in_vad() {
  static const std::vector<unsigned char> bytes = [] {
    std::ifstream in(std::string(QUILLET_TEST_MODELS_DIR) + "/vad/vad.ort", std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
  }();
  static const bool done = [] {
    silero_vad_replace_model_bytes(bytes.data(), bytes.size());
    return VoiceActivityDetector::shared_model().is_loaded();
  }();
  ASSERT_TRUE(done);
}

// What the scripted diarizer was asked and what it answers.
struct DiarizerScript {
  std::vector<SpeakerTurn> turns;
  bool fail_construction = false;
  int streams_created = 0;
  int finished = 0;
  int started = 0;
  uint64_t samples_added = 0;
  SpeakerDiarizerOptions last_options;
};
DiarizerScript& diarizer_script();

inline TranscriberOptions streaming_options() {
  static const std::string dir = streaming_model_dir();
  TranscriberOptions options;
  options.model_source = 0;
  options.model_path = dir.c_str();
  options.model_arch = 2;
  return options;
}

inline std::vector<float> constant(size_t count, float value) {
  return std::vector<float>(count, value);
}

}  // namespace larkspur::testing
