// Speech played on a private PulseAudio daemon and recorded back from a sink's monitor, for
// tests of what the generated synthesis set says: each phoneme is a tone, so a recording
// reads back as the tones' ids in order.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "quillet/platform/recording_streams.h"
#include "testing/pulse_server.h"
#include "testing/tts_test_support.h"

namespace larkspur::voice::testing {

class SpeechOnPulse : public ::testing::Test {
 protected:
  void SetUp() override;

  // Records a sink's monitor at 24 kHz mono into a file until stopRecording().
  pid_t record(const std::string& sink, const std::string& file);
  static std::vector<float> stopRecording(pid_t pid, const std::string& file);
  std::string file(const char* name) const { return server_.folder() + "/" + name; }

  quillet::platform::testing::PrivatePulseServer server_;
  size_t recorders_ = 0;
};

// Everything is defined here, in the header: each source of testing/ also goes into the
// benchmarks, which do not link the test framework.


using quillet::platform::testing::PrivatePulseServer;

// The tones of a recording at 24 kHz, in order: the loudest of the set's 26 frequencies in
// each 25 ms window, kept where it lasts a few windows.
inline std::vector<int64_t> heardTones(const std::vector<float>& audio) {
  const size_t window = 600, step = 150;
  std::vector<int64_t> perWindow;
  for (size_t at = 0; at + window <= audio.size(); at += step) {
    double energy = 0;
    for (size_t n = 0; n < window; ++n) energy += double(audio[at + n]) * audio[at + n];
    int best = 0;
    double bestPower = 0;
    if (std::sqrt(energy / window) > 0.05) {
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
  std::vector<int64_t> tones;
  for (size_t i = 0; i < perWindow.size();) {
    size_t j = i;
    while (j < perWindow.size() && perWindow[j] == perWindow[i]) ++j;
    if (perWindow[i] != 0 && j - i >= 3 && (tones.empty() || tones.back() != perWindow[i])) tones.push_back(perWindow[i]);
    i = j;
  }
  return tones;
}

// The tone ids of lower-case words, one after another.
inline std::vector<int64_t> idsOf(std::initializer_list<const char*> words) {
  std::vector<int64_t> ids;
  for (const char* w : words) {
    for (int64_t id : letter_ids(w)) ids.push_back(id);
  }
  return ids;
}

inline void SpeechOnPulse::SetUp() {
  if (!server_.start()) GTEST_SKIP() << "no private PulseAudio daemon: " << server_.error();
}

inline pid_t SpeechOnPulse::record(const std::string& sink, const std::string& file) {
  const pid_t pid = server_.spawn({"parecord", "--raw", "--format=float32le", "--rate=24000", "--channels=1", "-d",
                                   sink + ".monitor", file});
  recorders_ += 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<quillet::platform::RecordingStream> streams;
  while (std::chrono::steady_clock::now() < deadline) {
    if (quillet::platform::listRecordingStreams(&streams).ok() && streams.size() >= recorders_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pid;
}

inline std::vector<float> SpeechOnPulse::stopRecording(pid_t pid, const std::string& file) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the tail reaches the recorder
  PrivatePulseServer::stopProcess(pid);
  std::ifstream in(file, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

}  // namespace larkspur::voice::testing
