// The streaming engine's own cost per fed chunk (queue hop, backlog, event to line) against
// the speech package alone, and verifying a model file against sha256sum.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "larkspur/voice/stream.h"
#include "larkspur/voice/transcriber.h"
#include "quillet/sha256.h"
#include "quillet/speech/model_store.h"
#include "quillet/speech/native_transcriber.h"
#include "testing/manual_loop.h"

namespace {

namespace lv = larkspur::voice;
namespace fs = std::filesystem;

const std::string kModels = std::string(QUILLET_TEST_MODELS_DIR) + "/streaming";

// Samples of a 220 Hz sine at 16 kHz, peak 0.3. The phase starts at zero on each call, but a
// 1600-sample chunk spans exactly 22 periods (220 × 0.1 s), so the same chunk fed over and over
// joins without a jump.
std::vector<float> tone(std::size_t count) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = 0.3f * std::sin(2 * 3.14159265f * 220.0f * float(i) / 16000.0f);
  return out;
}

// 100 ms chunks straight into a speech package stream.
void BM_PackageStreamChunks(benchmark::State& state) {
  // Created before the timed loop, so creating the transcriber is not counted. The engine
  // benchmark passes the same option, which keeps the two comparable.
  auto transcriber = lv::Transcriber::create(kModels, lv::ModelArch::tinyStreaming, std::vector<lv::TranscriberOption>{{"vad_threshold", "0"}});
  const auto chunk = tone(1600);
  for (auto _ : state) {
    // A new stream each iteration: its creation, start and stop are timed along with the 100
    // chunks (10 s of audio).
    auto stream = transcriber->createStream(0.5, 0, 0);
    stream->start();
    for (int i = 0; i < 100; ++i) stream->addAudio(chunk, 16000);
    stream->stop();
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_PackageStreamChunks)->Unit(benchmark::kMillisecond);

// The same chunks through the engine: feed on the caller's thread, the engine queue, lines
// posted back to the main loop. The difference to the above is the engine's own cost.
void BM_EngineStreamChunks(benchmark::State& state) {
  quillet::platform::testing::ManualLoop loop;
  const fs::path root = fs::temp_directory_path() / "quillet-engine-bench";
  // The third field is the set's folder below the store's root, so it must match the "set"
  // directory filled below.
  quillet::ModelSet set{"bench", "Bench", "set/", {}, 2};
  fs::create_directories(root / "set");
  for (const auto& entry : fs::directory_iterator(kModels))
    if (entry.is_regular_file()) fs::copy_file(entry.path(), root / "set" / entry.path().filename(), fs::copy_options::overwrite_existing);
  quillet::ModelStoreConfig sc;
  sc.root = root;
  sc.accurateRoot = root / "accurate";
  quillet::ModelStore store(sc);
  quillet::NativeTranscriberConfig c;
  c.store = &store;
  c.main = &loop;
  c.model = set;
  // Appends the threshold to the options the engine passes, so both benchmarks transcribe under
  // the same setting.
  c.makeTranscriber = [](const std::string& path, lv::ModelArch arch, const std::vector<lv::TranscriberOption>& options) {
    auto all = options;
    all.push_back({"vad_threshold", "0"});
    return lv::Transcriber::create(path, arch, all);
  };
  quillet::NativeTranscriber engine(c);
  std::size_t lines = 0;
  engine.onLine = [&](const quillet::EngineLine&) { ++lines; };
  engine.load(set, false, std::nullopt);
  const auto chunk = tone(1600);
  for (auto _ : state) {
    bool started = false;
    engine.start("bench", false, [&](std::optional<std::string>) { started = true; });
    while (!started) loop.runUntilIdle();
    // The loop is not run while feeding, so whatever is posted to it meanwhile waits for the
    // finish below.
    for (int i = 0; i < 100; ++i) engine.feed("bench", chunk);
    bool done = false;
    engine.finish("bench", [&] { done = true; });
    // Waiting for the finish puts the queued work inside the timing, as stop() does for the bare
    // package.
    while (!done) {
      loop.runUntilIdle();
      if (!done) std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
  // A total over all iterations of the run, not a rate.
  state.counters["lines"] = static_cast<double>(lines);
  fs::remove_all(root);
}
BENCHMARK(BM_EngineStreamChunks)->Unit(benchmark::kMillisecond);

// The catalogue's largest file is 445,187,200 bytes.
struct BigFile {
  fs::path path = fs::temp_directory_path() / "quillet-verify-bench.bin";
  BigFile() {
    // Only the size is compared, so a file left by an earlier run is reused; one of another size
    // is truncated and written anew.
    if (fs::exists(path) && fs::file_size(path) == 445'187'200) return;
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
    std::size_t left = 445'187'200;
    // 424 full 1 MiB blocks, then a last one cut to 590,976 bytes.
    while (left) {
      const std::size_t n = std::min(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
};

void BM_VerifyModelFile(benchmark::State& state) {
  // Built on the first call, ahead of the timed loop. Nothing deletes the file, so the sha256sum
  // benchmark finds and reuses it.
  static BigFile file;
  for (auto _ : state) {
    std::error_code ec;
    benchmark::DoNotOptimize(quillet::sha256_hex_of_file(file.path, ec));
  }
  state.SetBytesProcessed(state.iterations() * 445'187'200);
}
BENCHMARK(BM_VerifyModelFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Sha256sumCommand(benchmark::State& state) {
  static BigFile file;
  // The timing includes starting a shell and the process, besides the hashing.
  const std::string command = "sha256sum " + file.path.string() + " > /dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
  state.SetBytesProcessed(state.iterations() * 445'187'200);
}
BENCHMARK(BM_Sha256sumCommand)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
