// Two streams ("me" and "them") fed in turn for ten minutes on the synthetic model set,
// against one stream alone: with a decoding context per stream the two cost about twice
// one; with one shared context each pass re-encodes its open segment from the start.
// All four configurations are fed in lockstep in one loop and their passes timed in turn
// (CPU time of this thread, with single-threaded runtime sessions), so their ratios are
// paired; several repetitions give min, median and max.
//
// Each stream hears 12 s of speech and 2 s of silence, repeated (so segments grow to the
// detector's length limit), in 100 ms frames, with a pass every 0.5 s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "bench_extremes.h"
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

// One configuration: `streams` streams on one transcriber or each on its own, and the
// seconds its passes took.
struct Setup {
  std::vector<std::unique_ptr<larkspur::Transcriber>> transcribers;
  std::vector<larkspur::Transcriber*> of;
  std::vector<int32_t> ids;
  double seconds = 0.0;

  Setup(int streams, bool shared_context, bool own_transcribers = false) {
    for (int i = 0; i < streams; ++i) {
      if (transcribers.empty() || own_transcribers) {
        transcribers.push_back(std::make_unique<larkspur::Transcriber>(options(shared_context)));
      }
      of.push_back(transcribers.back().get());
      ids.push_back(of.back()->create_stream());
      of.back()->start_stream(ids.back());
    }
  }
};

// Feeds every configuration for kSeconds in lockstep: each 0.5 s of audio goes to all of
// them, then each runs its passes, timed on their own, so that a busy machine slows every
// configuration alike.
void run_in_turn(std::vector<Setup*> setups) {
  const std::vector<float> speech(kFrame, 1.0f);
  const std::vector<float> silence(kFrame, 0.0f);
  long frame = 0;
  for (int second = 0; second < kSeconds; ++second) {
    for (int k = 0; k < 10; ++k, ++frame) {
      for (Setup* setup : setups) {
        for (size_t s = 0; s < setup->ids.size(); ++s) {
          // The streams' pauses fall at different times.
          const bool voiced = (second + static_cast<int>(s) * 5) % 14 < 12;
          const std::vector<float>& audio = voiced ? speech : silence;
          setup->of[s]->add_audio_to_stream(setup->ids[s], audio.data(), audio.size(), 16000);
        }
      }
      if (frame % 5 != 4) continue;
      for (Setup* setup : setups) {
        for (size_t s = 0; s < setup->ids.size(); ++s) {
          transcript_t* transcript = nullptr;
          const double started = quillet::bench::thread_cpu_seconds();
          setup->of[s]->transcribe_stream(setup->ids[s], 0, &transcript);
          setup->seconds += quillet::bench::thread_cpu_seconds() - started;
          benchmark::DoNotOptimize(transcript);
        }
      }
    }
  }
}

void BM_TwoStreamsInTurn(benchmark::State& state) {
  setenv("LARKSPUR_ORT_SINGLE_THREAD", "1", 1);
  stand_in_vad();
  for (auto _ : state) {
    Setup one(1, false), two(2, false), two_shared(2, true), two_apart(2, false, true);
    run_in_turn({&one, &two, &two_shared, &two_apart});
    state.counters["one_stream_s"] = one.seconds;
    state.counters["two_streams_s"] = two.seconds;
    state.counters["two_over_one"] = two.seconds / one.seconds;  // goal: at most 2.2
    state.counters["two_shared_context_s"] = two_shared.seconds;
    state.counters["shared_over_one"] = two_shared.seconds / one.seconds;
    // The same two streams on two transcribers: what nothing shared costs.
    state.counters["two_transcribers_s"] = two_apart.seconds;
  }
}
BENCHMARK(BM_TwoStreamsInTurn)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)
    ->Apply(quillet::bench::extremes)->Unit(benchmark::kSecond);

}  // namespace
