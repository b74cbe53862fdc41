// One hour of three synthetic speakers streamed through the diarizer in 0.5 s
// blocks, reading the turns after every block as the transcriber does.
// Reports the time per analysed chunk spent outside the model runs (clustering,
// decoding, relabelling, conversion, buffering) and the resident memory every
// ten minutes of audio, which must stay flat once the cluster window is full.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <unistd.h>

#include "speaker-diarizer/diarization_engine.h"
#include "speaker-diarizer/fbank.h"
#include "speaker-diarizer/speaker_diarizer.h"

namespace {

double resident_mb() {
  long pages_total = 0, pages_resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Speaker (t / 20 s) mod 3 talks in 1.0 s phrases with 0.3 s pauses.
void render_block(std::vector<float>& out, long first_sample) {
  static const double hz[3] = {zezizirad::fbank::mel_bin_center_hz(16000.0f, 80, 15),
                               zezizirad::fbank::mel_bin_center_hz(16000.0f, 80, 35),
                               zezizirad::fbank::mel_bin_center_hz(16000.0f, 80, 55)};
  for (size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(first_sample + static_cast<long>(i)) / 16000.0;
    const int speaker = static_cast<int>(t / 20.0) % 3;
    const double in_turn = std::fmod(t, 20.0);
    const bool voiced = std::fmod(in_turn, 1.3) < 1.0;
    out[i] = voiced ? static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * hz[speaker] * t)) : 0.0f;
  }
}

void BM_StreamingDiarizationOneHour(benchmark::State& state) {
  const std::string dir = std::string(QUILLET_TEST_MODELS_DIR) + "/diarization/";
  larkspur::SpeakerDiarizerOptions options;  // cadence 2 s, window 120 s
  options.segmentation.path = dir + "segmentation.ort";
  options.embedding.path = dir + "embedding.ort";
  constexpr long kBlock = 8000;
  constexpr long kHour = 3600L * 16000;
  for (auto _ : state) {
    larkspur::SpeakerDiarizer diarizer(options);
    const int32_t id = diarizer.create_stream();
    std::vector<float> block(kBlock);
    const int64_t model_before = zezizirad::model_run_nanoseconds();
    double total = 0;
    size_t turns = 0;
    for (long s = 0; s < kHour; s += kBlock) {
      render_block(block, s);
      const auto start = std::chrono::steady_clock::now();
      diarizer.add_audio_to_stream(id, block.data(), kBlock, 16000);
      turns = diarizer.get_turns(id).size();
      total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if ((s + kBlock) % (600L * 16000) == 0) {
        const long minute = (s + kBlock) / (60L * 16000);
        state.counters["rss_mb_" + std::to_string(minute) + "min"] = resident_mb();
      }
    }
    const double model = static_cast<double>(zezizirad::model_run_nanoseconds() - model_before) * 1e-9;
    const double chunks = 3600.0 - 9.0;
    state.counters["outside_model_ms_per_chunk"] = (total - model) / chunks * 1e3;
    state.counters["model_ms_per_chunk"] = model / chunks * 1e3;
    state.counters["turns"] = static_cast<double>(turns);
  }
}
BENCHMARK(BM_StreamingDiarizationOneHour)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
