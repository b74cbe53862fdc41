#include "quillet/capture/microphone_poll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "quillet/platform/serial_queue.h"
#include "testing/manual_loop.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;
using platform::testing::ManualLoop;

// The reader queue is a second manual loop, so the test decides when a read happens.
TEST(MicrophonePoll, SkipsTicksWhileAReadIsOutAndDropsAReadThatOutlivesItsRun) {
  ManualLoop main;
  ManualLoop reader;
  int reads = 0;
  std::vector<std::pair<std::vector<std::string>, double>> lists;
  MicrophonePoll poll(main, reader, [&] {
    ++reads;
    return std::vector<std::string>{"id" + std::to_string(reads)};
  });
  auto record = [&](const std::vector<std::string>& ids, double now) { lists.emplace_back(ids, now); };

  poll.start(record, false);
  main.advance(6s);  // ticks at 2, 4 and 6 s: only the first asks
  EXPECT_EQ(reader.runUntilIdle(), 1u);
  EXPECT_EQ(reads, 1);
  main.runUntilIdle();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].first, std::vector<std::string>{"id1"});
  EXPECT_EQ(lists[0].second, 6.0);  // the time the list reached the main loop
  main.advance(2s);
  EXPECT_EQ(reader.runUntilIdle(), 1u);

  // Stopped while that read is out: its list is dropped, and a new run reads afresh.
  poll.stop();
  poll.start(record, true);
  reader.runUntilIdle();
  main.runUntilIdle();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].first, std::vector<std::string>{"id3"});
}

// A real reader thread: the list crosses from the queue to the main loop, and a poll
// destroyed while its read is stuck leaves nothing behind that could run later.
TEST(MicrophonePoll, HandsTheListFromTheReaderThreadToTheMainLoop) {
  ManualLoop main;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> reads{0};
  std::vector<std::string> got;
  {
    platform::SerialQueue reader("com.quillet.desktop.microphones");
    {
      MicrophonePoll poll(main, reader, [&] {
        if (reads++ == 0) return std::vector<std::string>{"us.zoom.xos"};
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        return std::vector<std::string>{"late"};
      });
      poll.start([&](const std::vector<std::string>& ids, double) { got = ids; }, true);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (got.empty() && std::chrono::steady_clock::now() < deadline) {
        main.runUntilIdle();
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_EQ(got, std::vector<std::string>{"us.zoom.xos"});
      main.advance(2s);  // the second read blocks in the sound server
    }
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  }  // the queue drains: the late list is posted to the main loop
  main.runUntilIdle();
  EXPECT_EQ(reads.load(), 2);
  EXPECT_EQ(got, std::vector<std::string>{"us.zoom.xos"});
}

}  // namespace
}  // namespace quillet
