// Speech played on a private PulseAudio daemon and recorded back from a sink's monitor, for
// tests of what the generated synthesis set says: each phoneme is a tone, so a recording
// reads back as the tones' ids in order.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "testing/pulse_server.h"

namespace larkspur::voice::testing {

// The tones of a recording at 24 kHz, in order: the loudest of the set's 26 frequencies in
// each 25 ms window, kept where it lasts a few windows.
std::vector<int> heardTones(const std::vector<float>& audio);

// The tone ids of lower-case words, one after another.
std::vector<int> idsOf(std::initializer_list<const char*> words);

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

}  // namespace larkspur::voice::testing
