// Test audio and model paths for the diarizer tests: synthetic speakers are sine
// tones at the centre of mel bins 15, 35 and 55 (the bands the synthetic
// segmentation model listens to), spoken in phrases with short pauses.
#pragma once

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "speaker-diarizer/fbank.h"
#include "speaker-diarizer/speaker_diarizer.h"

namespace zezizirad::testing {

inline std::string model_path(const std::string& name) {
  return std::string(QUILLET_TEST_MODELS_DIR) + "/diarization/" + name + ".ort";
}

inline larkspur::SpeakerDiarizerOptions diarizer_options(const std::string& segmentation = "segmentation",
                                                         const std::string& embedding = "embedding") {
  larkspur::SpeakerDiarizerOptions o;
  o.segmentation.path = model_path(segmentation);
  o.embedding.path = model_path(embedding);
  return o;
}

inline double speaker_hz(int speaker) {
  static const int bins[] = {15, 35, 55};
  return fbank::mel_bin_center_hz(16000.0f, 80, bins[speaker]);
}

struct ScriptTurn {
  int speaker;
  double start, end;  // seconds
};

// Phrases of 1.0 s with 0.3 s pauses inside every turn; 5 ms fades.
inline std::vector<float> render(const std::vector<ScriptTurn>& script, double seconds,
                                 int rate = 16000) {
  std::vector<float> audio(static_cast<size_t>(seconds * rate), 0.0f);
  for (const ScriptTurn& t : script) {
    for (double p = t.start; p < t.end; p += 1.3) {
      const double stop = std::min(p + 1.0, t.end);
      for (long i = static_cast<long>(p * rate); i < static_cast<long>(stop * rate) && i < static_cast<long>(audio.size()); ++i) {
        const double s = static_cast<double>(i) / rate;
        const double fade = std::min({1.0, (s - p) / 0.005, (stop - s) / 0.005});
        audio[static_cast<size_t>(i)] += static_cast<float>(
            0.3 * fade * std::sin(2 * std::numbers::pi * speaker_hz(t.speaker) * s));
      }
    }
  }
  return audio;
}

}  // namespace zezizirad::testing
