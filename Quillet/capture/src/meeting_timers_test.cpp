#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quillet/capture/call_end_monitor.h"
#include "quillet/capture/meeting_detector.h"
#include "testing/manual_loop.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;
using audiokit::MeetingApp;
using platform::testing::ManualLoop;

const std::string zoom = "us.zoom.xos";

// The microphone users at each read, in order; the last list repeats.
struct Script {
  std::vector<std::vector<std::string>> lists;
  std::vector<double> readAt;  // loop uptime of every read
  ManualLoop* loop = nullptr;

  MicrophonePoll::Read reader() {
    return [this] {
      readAt.push_back(std::chrono::duration<double>(loop->clock().uptime()).count());
      if (lists.empty()) return std::vector<std::string>{};
      std::vector<std::string> ids = lists.front();
      if (lists.size() > 1) lists.erase(lists.begin());
      return ids;
    };
  }
};

struct Timers : ::testing::Test {
  ManualLoop loop;
  Script script{{}, {}, &loop};
  std::vector<std::string> events;

  MeetingDetector detector{loop, loop, audiokit::MeetingDetectorLogic("com.quillet.desktop", 5, 30), script.reader()};
  CallEndMonitor monitor{loop, loop, audiokit::CallEndWatch("com.quillet.desktop", 15, 10), script.reader()};

  void SetUp() override {
    detector.onDetected = [this](const MeetingApp& app) { events.push_back("detected " + app.name); };
    monitor.onEnded = [this](const MeetingApp& app) { events.push_back("ended " + app.name); };
    monitor.log = [this](std::string_view line) { events.push_back("log " + std::string(line)); };
  }
};

TEST_F(Timers, DetectorPollsEveryTwoSecondsFromTwoSecondsAfterStart) {
  script.lists = {{zoom}};
  detector.start();
  detector.start();
  EXPECT_EQ(loop.pendingTimers(), 1u);
  loop.advance(1900ms);
  EXPECT_TRUE(script.readAt.empty());
  loop.advance(100ms);
  loop.advance(6s);
  EXPECT_EQ(script.readAt, (std::vector<double>{2, 4, 6, 8}));
  // Seen from 2 s, announced once the 5 s debounce has passed, then not again.
  EXPECT_EQ(events, std::vector<std::string>{"detected Zoom"});
  loop.advance(10s);
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(Timers, DetectorAnnouncesAgainAfterStopAndStart) {
  script.lists = {{zoom}};
  detector.start();
  loop.advance(8s);
  ASSERT_EQ(events.size(), 1u);
  detector.stop();
  EXPECT_EQ(loop.pendingTimers(), 0u);
  loop.advance(10s);
  EXPECT_EQ(script.readAt.size(), 4u);  // nothing polls while stopped
  detector.start();
  loop.advance(8s);
  EXPECT_EQ(events, (std::vector<std::string>{"detected Zoom", "detected Zoom"}));
}

TEST_F(Timers, DetectorStaysQuietWhileCapturing) {
  script.lists = {{zoom}};
  detector.isCapturing = [] { return true; };
  detector.start();
  loop.advance(20s);
  EXPECT_TRUE(events.empty());
}

TEST_F(Timers, MonitorPollsAtOnceAndLogsEachEndedCallBeforeHandingItOn) {
  // In a call from the start; the microphone goes quiet after 12 s.
  script.lists = {{zoom}, {zoom}, {zoom}, {zoom}, {zoom}, {zoom}, {zoom}, {}};
  monitor.start();
  monitor.start();
  loop.runUntilIdle();
  EXPECT_EQ(script.readAt, std::vector<double>{0});
  EXPECT_EQ(loop.pendingTimers(), 1u);
  loop.advance(40s);
  // Last seen at 12 s; the 15 s grace has passed at the poll of 28 s.
  EXPECT_EQ(events, (std::vector<std::string>{"log Call ended: Zoom", "ended Zoom"}));
  monitor.stop();
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(Timers, MonitorStartForgetsTheCallsOfTheLastRun) {
  script.lists = {{zoom}};
  monitor.start();
  loop.advance(20s);  // a call of 20 s so far
  monitor.stop();
  script.lists = {{}};
  monitor.start();
  loop.advance(40s);
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace quillet
