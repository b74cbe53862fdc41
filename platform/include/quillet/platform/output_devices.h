// What plays the machine's sound: the default output device as the sound server describes
// it, and its changes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillet/platform/executor.h"

namespace quillet::platform {

// The kind of a device port, as far as telling headphones and displays apart needs it.
enum class OutputPortType { unknown, speaker, headphones, headset, hdmi, other };

struct OutputPort {
  std::string name;
  OutputPortType type = OutputPortType::unknown;
  friend bool operator==(const OutputPort&, const OutputPort&) = default;
};

// The default output at one moment. `present` is false when there is none (or the sound
// server cannot be reached); the texts are empty when the device does not say.
struct OutputDevice {
  bool present = false;
  bool serverReachable = false;  // the sound server answered (with or without an output)
  std::string name;
  std::string bus;         // "pci", "usb", "bluetooth", ...; empty for virtual devices
  std::string formFactor;  // "internal", "speaker", "headphone", "headset", ...
  std::optional<OutputPort> activePort;
  friend bool operator==(const OutputDevice&, const OutputDevice&) = default;
};

class OutputDevices {
 public:
  virtual ~OutputDevices() = default;
  // The last description read; answered from memory, never waiting on the sound server.
  // None until the first reading is in.
  virtual std::optional<OutputDevice> current() const = 0;
  // From now on `onChange` runs on `main` after each new reading: the first one, then after
  // every change of the default output or of a device (ports switch when headphones are
  // plugged in). Calling it again replaces the callback.
  virtual void watch(Executor& main, std::function<void()> onChange) = 0;
};

// The PulseAudio backend (PipeWire's pulse server too): it keeps its own connection and
// thread. `server` names the sound server ("unix:/path"); empty uses the usual lookup. A
// server that is not running is never started; it is tried again every few seconds.
std::unique_ptr<OutputDevices> makePulseOutputDevices(std::string server = {});

}  // namespace quillet::platform
