// Speech for tests: espeak-ng at 16 kHz mono (or another rate and channel count), as float samples or as a 16-bit WAV file.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace quillet::platform::testing {

inline std::string spokenCommand(const std::string& text) {
  return "espeak-ng -v en-us --stdout \"" + text + "\" | sox -D -t wav - ";
}

// The samples of `text` spoken (interleaved when `channels` is over 1); empty when the
// tools are missing.
inline std::vector<float> spokenSamples(const std::string& text, int rate = 16000, int channels = 1) {
  std::vector<float> out;
  const std::string format = "-t raw -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -e floating-point -b 32 -";
  if (std::FILE* pipe = popen((spokenCommand(text) + format).c_str(), "r")) {
    float buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, sizeof(float), 4096, pipe)) > 0) out.insert(out.end(), buffer, buffer + n);
    pclose(pipe);
  }
  return out;
}

// Writes `text` spoken as a WAV file; false when that fails.
inline bool writeSpokenWav(const std::string& text, const std::filesystem::path& wav) {
  return std::system((spokenCommand(text) + "-r 16000 -c 1 -b 16 " + wav.string()).c_str()) == 0;
}

}  // namespace quillet::platform::testing
