// One stream fed for an hour on the synthetic model set: resident memory over the hour,
// and the share of a pass spent outside model runs. Three sides are fed the same audio in
// one loop and timed pass by pass in turn: a transcriber with the speech model, one without
// it, and the voice-activity detector alone; the share is (without model - detector) / with
// model, so a busy machine slows all three alike; each side is timed in CPU time of this
// thread, with single-threaded runtime sessions. Several repetitions give min, median and
// max.
//
// Audio is 3 s of speech and 1 s of silence, repeated, in 100 ms frames, with a pass every
// 0.5 s. The stand-in voice-activity model hears 1.0 as speech and 0.0 as silence.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "bench_extremes.h"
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

void BM_StreamFedForOneHour(benchmark::State& state) {
  setenv("LARKSPUR_ORT_SINGLE_THREAD", "1", 1);
  use_stand_in_vad();
  const std::vector<float> speech(kFrame, 1.0f);
  const std::vector<float> silence(kFrame, 0.0f);
  const std::vector<float> speech_pass(kFrame * 5, 1.0f);
  const std::vector<float> silence_pass(kFrame * 5, 0.0f);
  for (auto _ : state) {
    larkspur::Transcriber with_model(bench_options(true));
    larkspur::Transcriber without_model(bench_options(false));
    larkspur::VoiceActivityDetector vad(0.5f, 16, 512, 8192, 240000);
    const int32_t full_id = with_model.create_stream();
    const int32_t bare_id = without_model.create_stream();
    with_model.start_stream(full_id);
    without_model.start_stream(bare_id);
    vad.start();
    double full_s = 0.0, bare_s = 0.0, vad_s = 0.0, rss_first_minute = 0.0;
    long passes = 0, frame = 0;
    auto timed = [](auto&& work) {
      const double started = quillet::bench::thread_cpu_seconds();
      work();
      return quillet::bench::thread_cpu_seconds() - started;
    };
    for (int second = 0; second < kSeconds; ++second) {
      const bool voiced = second % 4 != 3;
      for (int k = 0; k < 10; ++k, ++frame) {
        const std::vector<float>& audio = voiced ? speech : silence;
        with_model.add_audio_to_stream(full_id, audio.data(), audio.size(), 16000);
        without_model.add_audio_to_stream(bare_id, audio.data(), audio.size(), 16000);
        if (frame % 5 != 4) continue;
        // The three sides of one pass in turn, each on its own clock.
        transcript_t* transcript = nullptr;
        full_s += timed([&] { with_model.transcribe_stream(full_id, 0, &transcript); });
        benchmark::DoNotOptimize(transcript);
        bare_s += timed([&] { without_model.transcribe_stream(bare_id, 0, &transcript); });
        benchmark::DoNotOptimize(transcript);
        const std::vector<float>& half = voiced ? speech_pass : silence_pass;
        vad_s += timed([&] {
          vad.process_audio(half.data(), half.size(), 16000);
          vad.clear_completed_segment_audio_data();
        });
        ++passes;
      }
      if (second == 59) rss_first_minute = resident_mb();
    }
    with_model.stop_stream(full_id);
    transcript_t* transcript = nullptr;
    with_model.transcribe_stream(full_id, 0, &transcript);
    // What a pass costs beyond the speech model and the voice-activity model.
    const double overhead = bare_s - vad_s;
    state.counters["passes"] = static_cast<double>(passes);
    state.counters["bare_pass_s"] = bare_s;
    state.counters["vad_s"] = vad_s;
    state.counters["full_pass_s"] = full_s;
    state.counters["us_per_pass"] = full_s * 1e6 / static_cast<double>(passes);
    state.counters["overhead_pct"] = 100.0 * overhead / full_s;
    state.counters["rss_mb_after_1min"] = rss_first_minute;
    state.counters["rss_mb_after_60min"] = resident_mb();
  }
}
BENCHMARK(BM_StreamFedForOneHour)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)
    ->Apply(quillet::bench::extremes)->Unit(benchmark::kSecond);

}  // namespace
