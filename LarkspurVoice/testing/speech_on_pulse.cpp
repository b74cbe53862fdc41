/*
 * Records a sink of the private PulseAudio server through a parecord process and turns the samples
 * back into tone ids. A test calls record(), plays its speech, passes the returned pid and the
 * same file name to stopRecording(), and gives the samples to heardTones(). The result can then be
 * compared with idsOf() for the expected words.
 */
#include "testing/speech_on_pulse.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "quillet/platform/recording_streams.h"
#include "testing/tts_test_support.h"

namespace larkspur::voice::testing {

using namespace std::chrono_literals;
using quillet::platform::testing::PrivatePulseServer;

// Classifies overlapping windows, 150 samples or 6.25 ms apart at 24 kHz, then reduces runs of
// equal results to single ids. Audio shorter than one window gives an empty list.
std::vector<int> heardTones(const std::vector<float>& audio) {
  const size_t window = 600, step = 150;
  std::vector<int> perWindow;
  for (size_t at = 0; at + window <= audio.size(); at += step) {
    double energy = 0;
    for (size_t n = 0; n < window; ++n) energy += double(audio[at + n]) * audio[at + n];
    int best = 0;
    double bestPower = 0;
    // Windows with an RMS of 0.05 or less keep id 0, which stands for silence.
    if (std::sqrt(energy / window) > 0.05) {
      // Correlates with both cosine and sine and compares the summed squares, so the tone's phase
      // does not matter.
      for (int id = 1; id <= 26; ++id) {
        const double w = 2 * M_PI * toneHz(id) / kToneRate;
        double re = 0, im = 0;
        for (size_t n = 0; n < window; ++n) {
          re += audio[at + n] * std::cos(w * n);
          im += audio[at + n] * std::sin(w * n);
        }
        if (re * re + im * im > bestPower) bestPower = re * re + im * im, best = id;
      }
    }
    perWindow.push_back(best);
  }
  std::vector<int> tones;
  for (size_t i = 0; i < perWindow.size();) {
    size_t j = i;
    while (j < perWindow.size() && perWindow[j] == perWindow[i]) ++j;
    // Runs under three windows are dropped as transitions. Equal neighbours merge even across
    // silence: 5 5 5 0 0 5 5 5 gives one 5.
    if (perWindow[i] != 0 && j - i >= 3 && (tones.empty() || tones.back() != perWindow[i])) tones.push_back(perWindow[i]);
    i = j;
  }
  return tones;
}

// Merges nothing, unlike heardTones(), which reports a tone repeated in a row once.
std::vector<int> idsOf(std::initializer_list<const char*> words) {
  std::vector<int> ids;
  for (const char* w : words) {
    for (int id : letterIds(w)) ids.push_back(id);
  }
  return ids;
}

void SpeechOnPulse::SetUp() {
  // Skips the test instead of failing it on machines where the daemon cannot start.
  if (!server_.start()) GTEST_SKIP() << "no private PulseAudio daemon: " << server_.error();
}

pid_t SpeechOnPulse::record(const std::string& sink, const std::string& file) {
  const pid_t pid = server_.spawn({"parecord", "--raw", "--format=float32le", "--rate=24000", "--channels=1", "-d",
                                   sink + ".monitor", file});
  recorders_ += 1;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::vector<quillet::platform::RecordingStream> streams;
  // Waits until the server lists the new stream, so that the start of the speech is not missed.
  // After 5 s it returns the pid all the same.
  while (std::chrono::steady_clock::now() < deadline) {
    if (quillet::platform::listRecordingStreams(&streams).ok() && streams.size() >= recorders_) break;
    std::this_thread::sleep_for(20ms);
  }
  return pid;
}

std::vector<float> SpeechOnPulse::stopRecording(pid_t pid, const std::string& file) {
  std::this_thread::sleep_for(300ms);  // the tail reaches the recorder
  PrivatePulseServer::stopProcess(pid);
  std::ifstream in(file, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  // Whole floats only: 10 bytes give 2 samples. A file that cannot be opened gives an empty
  // result.
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

}  // namespace larkspur::voice::testing
