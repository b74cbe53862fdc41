// An hour-long meeting through the speech package on the linked core and the synthetic model
// set: what one audio minute costs at minutes 1, 30 and 60, and the resident memory then.
//
// Roads measured, each with and without speaker labelling:
//   stream_app      a Stream with the options the application passes (no line audio,
//                   incomplete lines not decoded), fed 100 ms chunks on this thread;
//   stream_default  a Stream with the package's default options (every changed line
//                   carries its audio);
//   mic             a MicTranscriber with its default options, fed by a generated
//                   microphone through its capture and audio queues, half a second at a
//                   time (the bench waits until each half second has reached the stream).
//
// The meeting is generated: a few sentences spoken by espeak-ng, said in turn by three
// speakers with pauses between them; each speaker's sentences carry a faint tone of their
// own, the trait the synthetic speaker models tell speakers apart by. The real voice
// activity model of the core cuts the sentences into lines.
//
// Time is the process's CPU time (every thread: the core's, the queues'), which a shared
// machine disturbs less than the clock on the wall; "min1" is the first audio minute,
// "min30" and "min60" the thirtieth and sixtieth. Each case runs several times (the
// repetitions of the benchmark library), and the ratio min60 / min1 of each run comes out
// as min, median and max over the runs. Goal: min60 / min1 at most 1.5, memory flat where
// the options keep no line audio.
//
// QUILLET_MEETING_MINUTES (default 60) shortens the meeting for a quick look; the minute
// counters then name the minutes measured ("min1", "min<N/2>", "min<N>").
// QUILLET_MEETING_RUNS (default 3) sets the number of runs of each case.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "bench_extremes.h"
#include "larkspur/voice/mic_transcriber.h"
#include "larkspur/voice/transcriber.h"

namespace {

namespace lv = larkspur::voice;
namespace qp = quillet::platform;

constexpr int kRate = 16000;
constexpr size_t kChunk = 1600;  // 100 ms

const std::string kModels = std::string(QUILLET_TEST_MODELS_DIR) + "/streaming";
const std::string kSpeakerModels = std::string(QUILLET_TEST_MODELS_DIR) + "/diarization";

int meetingRuns() {
  const char* text = std::getenv("QUILLET_MEETING_RUNS");
  const int runs = text ? std::atoi(text) : 3;
  return runs >= 1 ? runs : 3;
}

int meetingMinutes() {
  const char* text = std::getenv("QUILLET_MEETING_MINUTES");
  const int minutes = text ? std::atoi(text) : 60;
  return minutes >= 2 ? minutes : 60;
}

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double residentMb() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// One sentence as 16 kHz samples, spoken by espeak-ng (no dither, so every run hears the
// same audio).
std::vector<float> speak(const std::string& text) {
  const std::string command = "espeak-ng -v en-us --stdout \"" + text +
                              "\" | sox -D -t wav - -r 16000 -c 1 -b 16 -e signed -t raw -";
  std::vector<float> out;
  if (std::FILE* pipe = popen(command.c_str(), "r")) {
    int16_t sample = 0;
    while (std::fread(&sample, sizeof sample, 1, pipe) == 1) out.push_back(static_cast<float>(sample) / 32768.0f);
    pclose(pipe);
  }
  return out;
}

// The meeting, rendered block by block so that the bench itself holds no hour of audio.
class Meeting {
 public:
  Meeting() {
    for (const char* text : {"The quarterly numbers look better than we expected.",
                             "Can we move the review to Thursday afternoon?",
                             "I think the design needs another pass before we ship it.",
                             "Let us write down the action items now.",
                             "Who is taking the notes today?",
                             "The customer asked for the export feature again, and they want it before the end of the month."}) {
      sentences_.push_back(speak(text));
    }
  }
  bool ready() const {
    return std::all_of(sentences_.begin(), sentences_.end(), [](const auto& s) { return !s.empty(); });
  }

  // The next `count` samples of the meeting.
  void render(float* out, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      if (left_ == 0) next();
      float v = 0.0f;
      if (sentence_ >= 0) {
        const std::vector<float>& s = sentences_[static_cast<size_t>(sentence_)];
        v = s[s.size() - left_];
        v += 0.05f * static_cast<float>(std::sin(2 * std::numbers::pi * kToneHz[speaker_] * static_cast<double>(t_) / kRate));
      }
      out[i] = v;
      --left_;
      ++t_;
    }
  }

 private:
  static constexpr double kToneHz[3] = {290.0, 1020.0, 2900.0};

  uint32_t random() {
    seed_ = seed_ * 1664525u + 1013904223u;
    return seed_ >> 8;
  }
  // A sentence follows a pause; a speaker says two to five sentences before the next one
  // takes over.
  void next() {
    if (sentence_ >= 0) {
      sentence_ = -1;
      left_ = static_cast<size_t>(kRate * (0.6 + 0.9 * (random() % 100) / 100.0));
      return;
    }
    if (turnLeft_-- <= 0) {
      speaker_ = (speaker_ + 1 + static_cast<int>(random() % 2)) % 3;
      turnLeft_ = 1 + static_cast<int>(random() % 4);
    }
    sentence_ = static_cast<int>(random() % sentences_.size());
    left_ = sentences_[static_cast<size_t>(sentence_)].size();
  }

  std::vector<std::vector<float>> sentences_;
  uint32_t seed_ = 12345;
  int sentence_ = -1;
  int speaker_ = 0;
  int turnLeft_ = 0;
  size_t left_ = 0;
  long t_ = 0;
};

std::vector<lv::TranscriberOption> optionsFor(bool appOptions, bool speakers) {
  std::vector<lv::TranscriberOption> options;
  if (appOptions) options = {{"decode_incomplete_lines", "false"}, {"return_audio_data", "false"}};
  if (speakers) {
    options.push_back({"identify_speakers", "true"});
    options.push_back({"diarization_model_dir", kSpeakerModels});
  }
  return options;
}

// What one run saw at the minutes measured.
struct MinuteFigures {
  std::vector<int> minutes;       // 1-based audio minutes measured
  std::vector<double> cpu;        // CPU seconds of each
  std::vector<double> wall;       // wall seconds of each
  std::vector<double> resident;   // resident MB at its end
  long lines = 0;
};

// Feeds the meeting minute by minute through `feed` (which hands over one 100 ms chunk)
// and records the minutes measured.
template <typename Feed>
MinuteFigures runMeeting(Feed&& feed) {
  const int minutes = meetingMinutes();
  MinuteFigures figures;
  figures.minutes = {1, minutes / 2, minutes};
  Meeting meeting;
  std::vector<float> chunk(kChunk);
  for (int minute = 1; minute <= minutes; ++minute) {
    const double cpu0 = processCpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    for (int k = 0; k < 60 * kRate / static_cast<int>(kChunk); ++k) {
      meeting.render(chunk.data(), chunk.size());
      feed(chunk);
    }
    const double cpu = processCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    if (std::find(figures.minutes.begin(), figures.minutes.end(), minute) != figures.minutes.end()) {
      figures.cpu.push_back(cpu);
      figures.wall.push_back(wall);
      figures.resident.push_back(residentMb());
    }
  }
  return figures;
}

void report(benchmark::State& state, const MinuteFigures& f) {
  for (size_t i = 0; i < f.minutes.size(); ++i) {
    const std::string m = "min" + std::to_string(f.minutes[i]);
    state.counters[m + "_cpu_s"] = f.cpu[i];
    state.counters[m + "_wall_s"] = f.wall[i];
    state.counters[m + "_rss_mb"] = f.resident[i];
  }
  state.counters["ratio_last_first"] = f.cpu.back() / f.cpu.front();
  state.counters["rss_growth_mb"] = f.resident.back() - f.resident.front();
  state.counters["lines"] = static_cast<double>(f.lines);
}

void countLines(lv::TranscriptionStream& stream, long& lines) {
  stream.addListener([&lines](const lv::TranscriptEvent& e) {
    if (e.kind() == lv::TranscriptEventKind::lineCompleted) ++lines;
  });
}

void BM_StreamMeetingHour(benchmark::State& state, bool appOptions, bool speakers) {
  if (!Meeting().ready()) {
    state.SkipWithError("espeak-ng and sox are needed to speak the meeting");
    return;
  }
  for (auto _ : state) {
    auto transcriber = lv::Transcriber::create(kModels, lv::ModelArch::tinyStreaming, optionsFor(appOptions, speakers));
    auto stream = transcriber->createStream(0.5, 0, 0);
    long lines = 0;
    countLines(*stream, lines);
    stream->start();
    MinuteFigures f = runMeeting([&](const std::vector<float>& chunk) { stream->addAudio(chunk, kRate); });
    stream->stop();
    f.lines = lines;
    report(state, f);
  }
}

// A microphone that hands over what the bench gives it, block by block, on the capture
// queue as the sound server's thread would.
class GeneratedMicrophone final : public qp::MicrophoneBackend {
 public:
  struct Line {
    std::mutex mu;
    qp::Executor* queue = nullptr;
    std::shared_ptr<qp::InputHandler> handler;
  };
  explicit GeneratedMicrophone(std::shared_ptr<Line> line) : line_(std::move(line)) {}
  qp::Status open(qp::AudioFormat* format) override {
    *format = qp::AudioFormat{kRate, 1, true};
    return qp::Status::success();
  }
  qp::Status startIO(qp::Executor& queue, qp::InputHandler onInput) override {
    std::lock_guard lock(line_->mu);
    line_->queue = &queue;
    line_->handler = std::make_shared<qp::InputHandler>(std::move(onInput));
    return qp::Status::success();
  }
  void close() override {
    std::lock_guard lock(line_->mu);
    line_->queue = nullptr;
    line_->handler.reset();
  }

 private:
  std::shared_ptr<Line> line_;
};

void BM_MicMeetingHour(benchmark::State& state, bool speakers) {
  if (!Meeting().ready()) {
    state.SkipWithError("espeak-ng and sox are needed to speak the meeting");
    return;
  }
  for (auto _ : state) {
    auto line = std::make_shared<GeneratedMicrophone::Line>();
    auto mic = lv::MicTranscriber::create(kModels, lv::ModelArch::tinyStreaming, 0.5, kRate, 1, 1024,
                                          speakers ? std::optional(optionsFor(false, true)) : std::nullopt);
    mic->microphone([line] { return std::make_unique<GeneratedMicrophone>(line); });
    std::atomic<long> lines{0};
    mic->onLine([&lines](const lv::TranscriptLine&) { ++lines; });
    mic->start();
    uint64_t given = 0;
    MinuteFigures f = runMeeting([&](const std::vector<float>& chunk) {
      {
        std::lock_guard lock(line->mu);
        line->queue->post([handler = line->handler, samples = chunk] {
          (*handler)({qp::AudioBuffer{samples.data(), samples.size() * sizeof(float), 1}});
        });
      }
      given += chunk.size();
      // Half a second at a time, as a live microphone would keep the pace.
      if (given % (kRate / 2) != 0) return;
      while (mic->samplesFed() < given) std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    mic->stop();
    f.lines = lines;
    report(state, f);
  }
}

// Every case: one run per repetition, with min, median and max of each counter.
void hour(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(meetingRuns())->Apply(quillet::bench::extremes);
}

BENCHMARK_CAPTURE(BM_StreamMeetingHour, stream_app, true, false)->Apply(hour);
BENCHMARK_CAPTURE(BM_StreamMeetingHour, stream_app_speakers, true, true)->Apply(hour);
BENCHMARK_CAPTURE(BM_StreamMeetingHour, stream_default, false, false)->Apply(hour);
BENCHMARK_CAPTURE(BM_StreamMeetingHour, stream_default_speakers, false, true)->Apply(hour);
BENCHMARK_CAPTURE(BM_MicMeetingHour, mic, false)->Apply(hour);
BENCHMARK_CAPTURE(BM_MicMeetingHour, mic_speakers, true)->Apply(hour);

}  // namespace
