// What kind of device plays the sound (bluetooth, headphones, speakers, usb, other), kept up
// to date from the sound server's default output, with a short debounce so that a burst of
// device events gives one reading.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillet/audio_output_kind.h"
#include "quillet/platform/main_loop.h"
#include "quillet/platform/output_devices.h"
#include "quillet/speech/transcription_engine.h"

namespace quillet {

// The transport and data source that a device description stands for: bluetooth or usb by
// its bus; an HDMI port; a card's headphone or headset port (or form factor) as built-in
// headphones; any other card output as built-in; no device or no bus (virtual and network
// outputs) as none, which classifies as other.
struct OutputTransport {
  std::uint32_t transport = 0;
  std::optional<std::uint32_t> dataSource;
  friend bool operator==(const OutputTransport&, const OutputTransport&) = default;
};
OutputTransport outputTransport(const std::optional<platform::OutputDevice>& device);
AudioOutputKind classifyOutputDevice(const std::optional<platform::OutputDevice>& device);
// The log line of a reading: "Audio output: " and the kind, or that no sound server answers.
std::string audioOutputLogLine(const std::optional<platform::OutputDevice>& device);

class AudioOutput {
 public:
  static constexpr platform::Duration kDebounce = std::chrono::milliseconds(300);

  AudioOutput(platform::MainLoop& main, std::unique_ptr<platform::OutputDevices> devices, LogFunction log);
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // The application's watcher over the sound server, on the application's main loop.
  static AudioOutput& shared();

  // Starts watching and reads the first kind (logged, not reported); only the first call
  // does anything. When the sound server has not answered yet, its first answer becomes
  // the first reading. Main loop.
  void start();
  // The last kind read; other until the first reading. Main loop.
  AudioOutputKind kind() const { return kind_; }
  // Whether the sound server answered its last reading; none before the first one.
  // Answered from memory. Main loop.
  std::optional<bool> soundServerReachable() const;
  // Told each later change of kind, on the main loop. Set before start().
  std::function<void(AudioOutputKind)> onChange;

 private:
  void scheduleCheck();
  void check();
  // Logs the reading unless the last line logged says the same.
  void logReading(const std::optional<platform::OutputDevice>& device);

  platform::MainLoop& main_;
  std::unique_ptr<platform::OutputDevices> devices_;
  LogFunction log_;
  AudioOutputKind kind_ = AudioOutputKind::other;
  bool started_ = false;
  bool firstPending_ = false;  // started before the sound server's first answer
  std::string loggedLine_;     // the last reading logged
  std::uint64_t seq_ = 0;
  std::shared_ptr<AudioOutput*> self_ = std::make_shared<AudioOutput*>(this);
};

}  // namespace quillet
