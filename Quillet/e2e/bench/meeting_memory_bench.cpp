// Memory and speech-model time per audio minute over an hour-long meeting with system audio
// and speaker labelling, as the application runs it on its real GLib main loop.
//
// The page (a view of the real bridge host that keeps every line it receives, as the meeting
// page does) keeps the meeting's audio ("audio.keep") and opens "me" (its microphone, plain)
// and "them" (system audio, speaker labels on). "me" arrives as the page sends it: a
// "transcribe.audio" object with 100 ms of 16 kHz float samples in Base64, through the bridge,
// the coordinator's page queue, the kept audio and the application's streaming engine.
// "them" arrives as 48 kHz stereo frames of 100 ms from the system-audio source (the
// platform's test backend) into the real capture and session, which mix and resample it, and
// on through the coordinator to the kept audio and the engine with the speaker models. The
// audio is espeak-ng speech, and for "them" the synthetic speakers' tone voices in turns as
// well; the models are the generated test sets, standing in for the sets bundled with the
// application.
//
// Faster than real time: the test source can hand over audio as fast as it likes (the
// capture pads silence only when audio stops coming, never drops audio that comes early), so
// both streams are fed 100 ms at a time as fast as the engine takes them, with at most
// 5 seconds of either stream waiting in the engine's queue: no waits for lines or for a
// minute's end, and no hour of audio piling up in a queue (which would be measured instead).
// The feed waits on the core's own calls, never spins.
//
// Reported at minutes 1, the middle and the last (1, 30 and 60 for the hour): the process's
// resident memory (MB) when that minute had been fed (and its growth from the first minute
// to the last), the time spent in the speech core's calls (adding audio and passes, timed
// where they run) on that minute of each stream (seconds per audio minute; "them" includes
// the speaker labelling), and the wall time the minute took to feed; lines kept by the page
// at the end, and those of "them" with a speaker.
// The memory is this process's: the page is a view in it, not the web engine's processes
// (with the whole application, system audio comes from the sound server at real pace only),
// and it includes the core-call record, under 2 MB a stream over the hour.
// QUILLET_MEETING_MINUTES shortens the meeting (60 unless set). The shared preferences and
// model store are not used: each run has its own store, folders and kept audio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "application_run.h"
#include "bench_extremes.h"
#include "quillet/pcm_codec.h"
#include "testing/meeting_audio_test_support.h"
#include "testing/spoken_audio.h"

namespace quillet::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TimedCore;
using FakeAudio = platform::testing::FakeSystemAudio;

constexpr std::size_t kChunk = 1600;                // 100 ms at 16 kHz
constexpr std::size_t kMinute = 60 * 16000;         // samples of a minute at 16 kHz
constexpr double kMostQueued = 5;                   // seconds waiting in the engine's queue

double residentMegabytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return static_cast<double>(std::atoll(line.c_str() + 6)) / 1024;
  return 0;
}

int meetingMinutes() {
  const char* set = std::getenv("QUILLET_MEETING_MINUTES");
  return set ? std::max(1, std::atoi(set)) : 60;
}

// A minute of 16 kHz mono: `block` again and again.
std::vector<float> minuteOf(const std::vector<float>& block) {
  std::vector<float> out;
  while (!block.empty() && out.size() < kMinute) out.insert(out.end(), block.begin(), block.end());
  out.resize(kMinute, 0.0f);
  return out;
}

// 16 kHz mono as the sound server's 48 kHz stereo (linear interpolation, both channels).
std::vector<float> systemAudio(const std::vector<float>& mono) {
  std::vector<float> out(mono.size() * 6);
  for (std::size_t i = 0; i < mono.size(); ++i) {
    const float next = i + 1 < mono.size() ? mono[i + 1] : mono[i];
    for (std::size_t k = 0; k < 3; ++k) {
      const float s = mono[i] + (next - mono[i]) * static_cast<float>(k) / 3.0f;
      out[6 * i + 2 * k] = out[6 * i + 2 * k + 1] = s;
    }
  }
  return out;
}

// The core's time on minute `m` (from 1) of a stream: the calls that ended with that minute's
// audio in hand.
double coreSecondsOnMinute(const TimedCore::Stream& stream, int m) {
  Clock::duration sum{};
  for (const auto& c : stream.calls)
    if (c.samples > static_cast<std::size_t>(m - 1) * kMinute && c.samples <= static_cast<std::size_t>(m) * kMinute)
      sum += c.end - c.begin;
  return std::chrono::duration<double>(sum).count();
}

void BM_MeetingHourWithSystemAudio(benchmark::State& state) {
  const int minutes = meetingMinutes();
  const std::vector<float> said = speech("hello world, this is a test of the speech engine");
  if (said.empty()) return state.SkipWithError("espeak-ng or sox is missing");
  // "me": a phrase and a second of silence; "them": that, then each synthetic speaker in turn.
  std::vector<float> mine = said, theirs = said;
  mine.resize(mine.size() + 16000, 0.0f);
  theirs.resize(theirs.size() + 16000, 0.0f);
  const std::vector<float> voices = toneVoices({{0, 3.0}, {1, 2.6}, {2, 3.0}});
  theirs.insert(theirs.end(), voices.begin(), voices.end());
  const std::vector<float> me = minuteOf(mine), them = systemAudio(minuteOf(theirs));
  std::vector<std::string> meChunks;  // as the page encodes them
  for (std::size_t at = 0; at < me.size(); at += kChunk)
    meChunks.push_back(PCMCodec::encode(std::span<const float>(me.data() + at, kChunk)));

  static platform::GlibMainLoop* const loop = new platform::GlibMainLoop;  // one per process
  for (auto _ : state) {
    (void)TimedCore::taken();
    auto road = std::make_unique<testing::NativeLiveRoad>(*loop, QUILLET_TEST_MODELS_DIR);
    std::vector<Object> lines;  // the page's transcript: every line it was sent (main loop)
    road->page->view.onMessage = [&lines](const std::string& json) {
      const auto v = parse_json_text(json);
      const Object* m = v ? v->if_object() : nullptr;
      const Object* p = m ? read_object(*m, "payload") : nullptr;
      if (p && read_string(*m, "type") == "transcribe.line") lines.push_back(*p);
    };
    std::vector<double> resident, wall;  // per minute
    std::string failed;
    testing::runBeside(
        *loop,
        [&] {
          testing::LivePage& page = *road->page;
          const Array streams{Value(Object{{"speakers", false}}), Value(Object{{"speakers", true}})};
          if (!page.ask("transcribe.prepare", {{"streams", streams}}) || !page.ask("audio.start", {{"frames", false}})) {
            failed = "the capture did not start";
            return;
          }
          page.event("audio.keep", {{"meeting", "5a1c6e0f-7b2d-4e3a-8c9f-0d1e2f3a4b5c"}});
          if (!page.ask("transcribe.start", {{"stream", "me"}}) ||
              !page.ask("transcribe.start", {{"stream", "them"}, {"speakers", true}})) {
            failed = "the streams did not open";
            return;
          }
          NativeTranscriber& engine = *road->engine;
          for (int m = 0; m < minutes; ++m) {
            const auto began = Clock::now();
            for (std::size_t c = 0; c < meChunks.size(); ++c) {
              {
                std::unique_lock g(TimedCore::mu);
                TimedCore::called.wait_for(g, 1s, [&] {
                  return engine.queuedSeconds("me") < kMostQueued && engine.queuedSeconds("them") < kMostQueued;
                });
              }
              page.event("transcribe.audio", {{"stream", "me"}, {"b64", meChunks[c]}});
              const auto at = them.begin() + static_cast<long>(c * kChunk * 6);
              FakeAudio::deliver(*road->road->audio, std::vector<float>(at, at + static_cast<long>(kChunk * 6)));
            }
            wall.push_back(std::chrono::duration<double>(Clock::now() - began).count());
            resident.push_back(residentMegabytes());
          }
          page.ask("transcribe.stop", {{"stream", "me"}}, 600s);
          page.ask("transcribe.stop", {{"stream", "them"}}, 600s);
          page.event("audio.stop", {});
        },
        [&] { road.reset(); });
    if (!failed.empty()) return state.SkipWithError(failed.c_str());
    if (resident.size() < static_cast<std::size_t>(minutes)) return state.SkipWithError("the meeting did not run to its end");

    // The engine's queues are named for the speaker mode: "spk" is "them", "plain" is "me".
    const std::vector<TimedCore::Stream> fed = TimedCore::taken();
    auto streamOf = [&](const std::string& thread) -> const TimedCore::Stream* {
      const TimedCore::Stream* most = nullptr;
      for (const auto& s : fed)
        if (s.thread == thread && (!most || s.samples > most->samples)) most = &s;
      return most;
    };
    const TimedCore::Stream* themCore = streamOf("spk");
    const TimedCore::Stream* meCore = streamOf("plain");
    if (!themCore || !meCore) return state.SkipWithError("a stream got no audio");
    for (int m : {1, (minutes + 1) / 2, minutes}) {
      const std::string at = "_at_" + std::to_string(m);
      state.counters["rss_MB" + at] = resident[static_cast<std::size_t>(m - 1)];
      state.counters["them_core_s" + at] = coreSecondsOnMinute(*themCore, m);
      state.counters["me_core_s" + at] = coreSecondsOnMinute(*meCore, m);
      state.counters["wall_s" + at] = wall[static_cast<std::size_t>(m - 1)];
    }
    state.counters["rss_growth_MB"] = resident.back() - resident.front();
    state.counters["lines_kept"] = static_cast<double>(lines.size());
    state.counters["them_lines_with_speaker"] = static_cast<double>(std::count_if(lines.begin(), lines.end(), [](const Object& l) {
      return read_string(l, "stream") == "them" && read_int(l, "speaker").has_value();
    }));
    std::ostringstream all;
    for (double mb : resident) all << static_cast<int>(mb) << ' ';
    state.SetLabel("MB per minute: " + all.str());
  }
}
// Three runs, with the least, median and greatest of each counter; the later runs start with
// what the first left in the process's heap, so the growth says more than the levels.
BENCHMARK(BM_MeetingHourWithSystemAudio)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond)
    ->Apply(quillet::bench::extremes);

}  // namespace
}  // namespace quillet::e2e
