// One stream fed for an hour on the synthetic model set: resident memory over the hour,
// and the share of a pass spent outside model runs.
//
// Audio is 3 s of speech and 1 s of silence, repeated, in 100 ms frames, with a pass every
// 0.5 s. The stand-in voice-activity model hears 1.0 as speech and 0.0 as silence.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "transcriber/transcriber.h"

namespace {

constexpr int kSeconds = 3600;
constexpr size_t kFrame = 1600;

void use_stand_in_vad() {
  static const std::vector<unsigned char> bytes = [] {
    std::ifstream in(std::string(QUILLET_TEST_MODELS_DIR) + "/vad/vad.ort", std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
  }();
  larkspur::silero_vad_replace_model_bytes(bytes.data(), bytes.size());
}

double resident_mb() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0.0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

larkspur::TranscriberOptions bench_options(bool with_model) {
  static const std::string dir = std::string(QUILLET_TEST_MODELS_DIR) + "/streaming";
  larkspur::TranscriberOptions options;
  options.model_source = with_model ? 0 : 3;
  options.model_path = dir.c_str();
  options.model_arch = 2;
  options.decode_incomplete_lines = false;
  options.return_audio_data = false;
  return options;
}

struct HourResult {
  double pass_seconds = 0.0;
  long passes = 0;
  double rss_first_minute = 0.0;
  double rss_end = 0.0;
};

HourResult feed_one_hour(larkspur::Transcriber& transcriber) {
  HourResult result;
  const int32_t id = transcriber.create_stream();
  transcriber.start_stream(id);
  const std::vector<float> speech(kFrame, 1.0f);
  const std::vector<float> silence(kFrame, 0.0f);
  long frame = 0;
  for (int second = 0; second < kSeconds; ++second) {
    const bool voiced = second % 4 != 3;
    for (int k = 0; k < 10; ++k, ++frame) {
      const std::vector<float>& audio = voiced ? speech : silence;
      transcriber.add_audio_to_stream(id, audio.data(), audio.size(), 16000);
      if (frame % 5 == 4) {
        transcript_t* transcript = nullptr;
        const auto started = std::chrono::steady_clock::now();
        transcriber.transcribe_stream(id, 0, &transcript);
        result.pass_seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ++result.passes;
        benchmark::DoNotOptimize(transcript);
      }
    }
    if (second == 59) result.rss_first_minute = resident_mb();
  }
  transcriber.stop_stream(id);
  transcript_t* transcript = nullptr;
  transcriber.transcribe_stream(id, 0, &transcript);
  result.rss_end = resident_mb();
  return result;
}

// The detector alone over the same audio: the voice-activity model's share of a pass.
double detector_seconds() {
  larkspur::VoiceActivityDetector vad(0.5f, 16, 512, 8192, 240000);
  vad.start();
  const std::vector<float> speech(kFrame * 5, 1.0f);
  const std::vector<float> silence(kFrame * 5, 0.0f);
  const auto started = std::chrono::steady_clock::now();
  for (int half = 0; half < kSeconds * 2; ++half) {
    const bool voiced = (half / 2) % 4 != 3;
    const std::vector<float>& audio = voiced ? speech : silence;
    vad.process_audio(audio.data(), audio.size(), 16000);
    vad.clear_completed_segment_audio_data();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void BM_StreamFedForOneHour(benchmark::State& state) {
  use_stand_in_vad();
  for (auto _ : state) {
    // Each measurement is the quickest of three runs: the machine is shared.
    HourResult full, bare;
    double vad = 0.0;
    for (int run = 0; run < 3; ++run) {
      larkspur::Transcriber with_model(bench_options(true));
      const HourResult f = feed_one_hour(with_model);
      if (run == 0 || f.pass_seconds < full.pass_seconds) full = f;
      larkspur::Transcriber without_model(bench_options(false));
      const HourResult b = feed_one_hour(without_model);
      if (run == 0 || b.pass_seconds < bare.pass_seconds) bare = b;
      const double v = detector_seconds();
      if (run == 0 || v < vad) vad = v;
    }
    // What a pass costs beyond the speech model and the voice-activity model.
    const double overhead = bare.pass_seconds - vad;
    state.counters["passes"] = static_cast<double>(full.passes);
    state.counters["bare_pass_s"] = bare.pass_seconds;
    state.counters["vad_s"] = vad;
    state.counters["full_pass_s"] = full.pass_seconds;
    state.counters["us_per_pass"] = full.pass_seconds * 1e6 / static_cast<double>(full.passes);
    state.counters["overhead_pct"] = 100.0 * overhead / full.pass_seconds;
    state.counters["rss_mb_after_1min"] = full.rss_first_minute;
    state.counters["rss_mb_after_60min"] = full.rss_end;
  }
}
BENCHMARK(BM_StreamFedForOneHour)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
