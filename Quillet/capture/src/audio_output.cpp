/*
 * Turns descriptions of the current output device into a coarse kind and reports when that kind
 * changes. A device is first reduced to a transport and data source, which the classifier maps to
 * the kind. Starting registers the watcher and takes a first reading; later device events go
 * through a debounce on the main loop before the device is read again. The log and the change
 * callback are filtered separately, so a new log line need not mean a new kind.
 */
#include "quillet/capture/audio_output.h"

#include <string>

#include "quillet/audiokit/log.h"
#include "quillet/base/app_main_loop.h"

namespace quillet {

using platform::OutputPortType;

OutputTransport outputTransport(const std::optional<platform::OutputDevice>& device) {
  // An empty result covers no reading yet, no sink, and a sink without a bus such as a null sink.
  if (!device || !device->present || device->bus.empty()) return {};
  if (device->bus == "bluetooth") return {transport::bluetooth, std::nullopt};
  // The bus is decided before the port, so a USB headset with a headphones port stays usb.
  if (device->bus == "usb") return {transport::usb, std::nullopt};
  const auto port = device->activePort ? device->activePort->type : OutputPortType::unknown;
  if (port == OutputPortType::hdmi) return {transport::hdmi, std::nullopt};
  const bool headphones = port == OutputPortType::headphones || port == OutputPortType::headset ||
                          device->formFactor == "headphone" || device->formFactor == "headset";
  if (headphones) return {transport::built_in, data_source::headphones};
  return {transport::built_in, std::nullopt};
}

AudioOutputKind classifyOutputDevice(const std::optional<platform::OutputDevice>& device) {
  const auto t = outputTransport(device);
  return classify_audio_output(t.transport, t.dataSource);
}

std::string audioOutputLogLine(const std::optional<platform::OutputDevice>& device) {
  if (device && !device->present && !device->serverReachable) return "Audio output: none, no sound server answers";
  return "Audio output: " + std::string(raw_value(classifyOutputDevice(device)));
}

AudioOutput::AudioOutput(platform::MainLoop& main, std::unique_ptr<platform::OutputDevices> devices, LogFunction log)
    : main_(main), devices_(std::move(devices)), log_(std::move(log)) {}

AudioOutput::~AudioOutput() {
  *self_ = nullptr;
  devices_.reset();  // stops its callbacks before the rest goes
}

AudioOutput& AudioOutput::shared() {
  static AudioOutput* instance = new AudioOutput(appMainLoop(), platform::makePulseOutputDevices(),
                                                 [](const std::string& line) { audiokit::log(line); });
  return *instance;
}

void AudioOutput::start() {
  if (started_) return;
  started_ = true;
  // Watching before reading means a change between the two still schedules a check.
  devices_->watch(main_, [weak = std::weak_ptr<AudioOutput*>(self_)] {
    if (auto self = weak.lock(); self && *self) (*self)->scheduleCheck();
  });
  const auto device = devices_->current();
  // Without a reading the kind is provisional, and check() must treat the next one as the first.
  firstPending_ = !device.has_value();
  kind_ = classifyOutputDevice(device);
  if (!firstPending_) logReading(device);
}

void AudioOutput::logReading(const std::optional<platform::OutputDevice>& device) {
  std::string line = audioOutputLogLine(device);
  if (line == loggedLine_) return;
  loggedLine_ = std::move(line);
  if (log_) log_(loggedLine_);
}

std::optional<bool> AudioOutput::soundServerReachable() const {
  const auto device = devices_->current();
  if (!device) return std::nullopt;
  return device->serverReachable;
}

void AudioOutput::scheduleCheck() {
  // Each event makes earlier timers stale; the timer whose number is still current runs the check.
  const std::uint64_t mine = ++seq_;
  main_.postAfter(kDebounce, [weak = std::weak_ptr<AudioOutput*>(self_), mine] {
    auto self = weak.lock();
    if (!self || !*self || (*self)->seq_ != mine) return;
    (*self)->check();
  });
}

void AudioOutput::check() {
  const auto device = devices_->current();
  if (!device) return;
  const AudioOutputKind kind = classifyOutputDevice(device);
  // The log follows the sound server coming and going too; onChange only the kind.
  logReading(device);
  // A late first reading sets the kind silently, since there was no real earlier kind to change
  // from.
  const bool first = firstPending_;
  firstPending_ = false;
  if (kind == kind_ && !first) return;
  kind_ = kind;
  if (!first && onChange) onChange(kind_);
}

}  // namespace quillet
