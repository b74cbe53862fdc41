// The output kinds of device descriptions, and the watcher's debounce and first reading.
#include "quillet/capture/audio_output.h"

#include <gtest/gtest.h>

#include "testing/fake_output_devices.h"
#include "testing/manual_loop.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;
using platform::OutputDevice;
using platform::OutputPort;
using platform::OutputPortType;
using platform::testing::FakeOutputDevices;
using platform::testing::ManualLoop;

// Builds a device that is present; an omitted port leaves activePort unset, so classification
// falls back to the form factor.
OutputDevice device(std::string bus, std::string formFactor = "", std::optional<OutputPortType> port = {}) {
  OutputDevice d;
  d.present = true;
  d.name = "sink";
  d.bus = std::move(bus);
  d.formFactor = std::move(formFactor);
  if (port) d.activePort = OutputPort{"port", *port};
  return d;
}

TEST(AudioOutputKindTest, DevicesClassifyByBusPortAndFormFactor) {
  // Several rows pit one property against another: the usb row has a headphones port and a headset
  // form factor, yet the bus must win.
  struct Case {
    std::optional<OutputDevice> device;
    AudioOutputKind kind;
  } cases[] = {
      {std::nullopt, AudioOutputKind::other},
      {OutputDevice{}, AudioOutputKind::other},                          // no sink
      {device(""), AudioOutputKind::other},                              // null or network sink
      {device("bluetooth", "headset"), AudioOutputKind::bluetooth},
      {device("usb", "headset", OutputPortType::headphones), AudioOutputKind::usb},
      {device("pci", "", OutputPortType::hdmi), AudioOutputKind::speakers},
      {device("pci", "internal", OutputPortType::headphones), AudioOutputKind::headphones},
      {device("pci", "internal", OutputPortType::headset), AudioOutputKind::headphones},
      {device("pci", "headphone"), AudioOutputKind::headphones},
      {device("pci", "internal", OutputPortType::speaker), AudioOutputKind::speakers},
      {device("platform", "", OutputPortType::unknown), AudioOutputKind::speakers},
  };
  // The index is printed on failure because the rows have no names.
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(classifyOutputDevice(cases[i].device), cases[i].kind) << i;
  // HDMI and built-in speakers share the kind speakers, so the table cannot tell them apart; the
  // transport is checked directly.
  EXPECT_EQ(outputTransport(device("pci", "", OutputPortType::hdmi)).transport, transport::hdmi);
}

struct WatcherRig {
  ManualLoop loop;
  // Owned by output; valid as long as output lives.
  FakeOutputDevices* devices = nullptr;
  std::vector<std::string> logs;
  std::vector<AudioOutputKind> changes;
  // Declared last so that it is destroyed first, while the loop and the vectors its callbacks
  // write to still exist.
  std::unique_ptr<AudioOutput> output;

  WatcherRig() {
    auto d = std::make_unique<FakeOutputDevices>();
    devices = d.get();
    output = std::make_unique<AudioOutput>(loop, std::move(d), [this](const std::string& l) { logs.push_back(l); });
    output->onChange = [this](AudioOutputKind k) { changes.push_back(k); };
  }
};

// Covers the debounce from both sides: a burst that ends where it began gives nothing, and one
// that ends on a new kind gives a single change. The second start() must not register another
// watcher.
TEST(AudioOutputTest, StartReadsOnceAndABurstGivesOneChangeAfterTheLastEvent) {
  WatcherRig r;
  r.devices->set(device("pci", "internal", OutputPortType::speaker));
  r.output->start();
  r.output->start();
  EXPECT_EQ(r.output->kind(), AudioOutputKind::speakers);
  EXPECT_EQ(r.logs, std::vector<std::string>{"Audio output: speakers"});
  EXPECT_EQ(r.devices->watchers(), 1);

  // Speakers, bluetooth, speakers within 0.3 s: nothing at all.
  r.devices->set(device("bluetooth"));
  // 100 ms is shorter than the debounce, so the bluetooth event is still waiting when the next one
  // replaces it. The check that finally runs reads speakers, the kind already held.
  r.loop.advance(100ms);
  r.devices->set(device("pci", "internal", OutputPortType::speaker));
  r.loop.advance(1s);
  EXPECT_TRUE(r.changes.empty());
  EXPECT_EQ(r.logs.size(), 1u);

  // Headphones plugged into the same card: one change, 0.3 s after the last event.
  r.devices->set(device("pci", "internal", OutputPortType::headphones));
  r.loop.advance(200ms);
  r.devices->set(device("pci", "internal", OutputPortType::headphones));
  // Now 499 ms after the first headphones event but 299 ms after the second. The first timer has
  // expired without effect because its number is stale; one more millisecond completes the 300 ms
  // of the second.
  r.loop.advance(299ms);
  EXPECT_TRUE(r.changes.empty());
  r.loop.advance(1ms);
  EXPECT_EQ(r.changes, std::vector<AudioOutputKind>{AudioOutputKind::headphones});
  EXPECT_EQ(r.logs.back(), "Audio output: headphones");
}

// With no device set before start(), the fake gives no reading, so the kind is provisionally other
// and nothing is logged. The move from other to usb is then the first reading, not a change.
TEST(AudioOutputTest, AServerThatAnswersLateGivesTheFirstReadingWithoutAChange) {
  WatcherRig r;
  r.output->start();
  EXPECT_EQ(r.output->kind(), AudioOutputKind::other);
  EXPECT_TRUE(r.logs.empty());
  r.devices->set(device("usb"));
  r.loop.advance(1s);
  EXPECT_EQ(r.output->kind(), AudioOutputKind::usb);
  EXPECT_TRUE(r.changes.empty());
  EXPECT_EQ(r.logs, std::vector<std::string>{"Audio output: usb"});
  // A default device is neither present nor reachable, which picks the log line about the missing
  // server while the kind becomes other.
  r.devices->set(OutputDevice{});  // the server went away
  r.loop.advance(1s);
  EXPECT_EQ(r.changes, std::vector<AudioOutputKind>{AudioOutputKind::other});
  EXPECT_EQ(r.logs.back(), "Audio output: none, no sound server answers");
}

// The log says when no sound server answers, rather than naming a kind of output, and says
// so again when one answers, also when the kind stays the same; the page hears only kinds.
TEST(AudioOutputTest, TheLogSaysWhenNoSoundServerAnswers) {
  WatcherRig r;
  r.devices->set(OutputDevice{});
  r.output->start();
  EXPECT_EQ(r.logs, std::vector<std::string>{"Audio output: none, no sound server answers"});
  // Still not present, but reachable, so the log falls through to the kind.
  OutputDevice answeredWithoutOutput;
  answeredWithoutOutput.serverReachable = true;
  r.devices->set(answeredWithoutOutput);
  r.loop.advance(1s);
  EXPECT_EQ(r.logs.back(), "Audio output: other");
  r.devices->set(device(""));  // a null sink: still other
  r.loop.advance(1s);
  // The two lines are the missing server and "other"; the null sink yields the same text as the
  // reading before it and is not logged again.
  EXPECT_EQ(r.logs.size(), 2u);
  // All three readings classify as other, so the callback stays silent although the log moved.
  EXPECT_TRUE(r.changes.empty());
}

}  // namespace
}  // namespace quillet
