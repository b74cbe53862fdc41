// Two streams ("me" and "them") fed in turn for ten minutes on the synthetic model set,
// against one stream alone: with a decoding context per stream the two cost about twice
// one; with one shared context each pass re-encodes its open segment from the start.
//
// Each stream hears 12 s of speech and 2 s of silence, repeated (so segments grow to the
// detector's length limit), in 100 ms frames, with a pass every 0.5 s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "transcriber/transcriber.h"

namespace {

constexpr int kSeconds = 600;
constexpr size_t kFrame = 1600;

void stand_in_vad() {
  static const std::vector<unsigned char> bytes = [] {
    std::ifstream in(std::string(QUILLET_TEST_MODELS_DIR) + "/vad/vad.ort", std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
  }();
  larkspur::silero_vad_replace_model_bytes(bytes.data(), bytes.size());
}

larkspur::TranscriberOptions options(bool shared_context) {
  static const std::string dir = std::string(QUILLET_TEST_MODELS_DIR) + "/streaming";
  larkspur::TranscriberOptions o;
  o.model_source = 0;
  o.model_path = dir.c_str();
  o.model_arch = 2;
  o.decode_incomplete_lines = false;
  o.return_audio_data = false;
  o.shared_decoding_state = shared_context;
  return o;
}

// Seconds spent in passes while `streams` streams are fed in turn for kSeconds.
double pass_seconds(int streams, bool shared_context) {
  larkspur::Transcriber transcriber(options(shared_context));
  std::vector<int32_t> ids;
  for (int i = 0; i < streams; ++i) {
    ids.push_back(transcriber.create_stream());
    transcriber.start_stream(ids.back());
  }
  const std::vector<float> speech(kFrame, 1.0f);
  const std::vector<float> silence(kFrame, 0.0f);
  double seconds = 0.0;
  long frame = 0;
  for (int second = 0; second < kSeconds; ++second) {
    for (int k = 0; k < 10; ++k, ++frame) {
      for (size_t s = 0; s < ids.size(); ++s) {
        // The streams' pauses fall at different times.
        const bool voiced = (second + static_cast<int>(s) * 5) % 14 < 12;
        const std::vector<float>& audio = voiced ? speech : silence;
        transcriber.add_audio_to_stream(ids[s], audio.data(), audio.size(), 16000);
      }
      if (frame % 5 != 4) continue;
      for (const int32_t id : ids) {
        transcript_t* transcript = nullptr;
        const auto started = std::chrono::steady_clock::now();
        transcriber.transcribe_stream(id, 0, &transcript);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        benchmark::DoNotOptimize(transcript);
      }
    }
  }
  return seconds;
}

void BM_TwoStreamsInTurn(benchmark::State& state) {
  stand_in_vad();
  for (auto _ : state) {
    // The quickest of two runs each: the machine is shared.
    double one = 0.0, two = 0.0, two_shared = 0.0;
    for (int run = 0; run < 2; ++run) {
      const double o = pass_seconds(1, false);
      const double t = pass_seconds(2, false);
      const double s = pass_seconds(2, true);
      if (run == 0 || o < one) one = o;
      if (run == 0 || t < two) two = t;
      if (run == 0 || s < two_shared) two_shared = s;
    }
    state.counters["one_stream_s"] = one;
    state.counters["two_streams_s"] = two;
    state.counters["two_over_one"] = two / one;  // goal: at most 2.2
    state.counters["two_shared_context_s"] = two_shared;
    state.counters["shared_over_one"] = two_shared / one;
  }
}
BENCHMARK(BM_TwoStreamsInTurn)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
