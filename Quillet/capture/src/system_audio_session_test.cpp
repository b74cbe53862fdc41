// The session's start, stop, permission and time-out rules on a manual clock, over the
// real capture and a scripted backend.
#include "quillet/capture/system_audio_session.h"

#include <gtest/gtest.h>

#include "testing/fake_system_audio.h"
#include "testing/manual_loop.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;
using platform::Status;
using platform::testing::FakeSystemAudio;
using platform::testing::ManualLoop;
using Kind = SystemAudioSession::StartError::Kind;
using Result = std::optional<SystemAudioSession::StartError>;

// The expected list for a start that is answered exactly once, with this error.
std::vector<Result> failed(Kind kind, std::string message = {}) {
  return {SystemAudioSession::StartError{kind, std::move(message)}};
}

// A permission whose answer the test gives: at once (granted or refused) or later.
struct ScriptedPermission : CapturePermission {
  // Only reported in the log line before the request; the outcome of a start depends on the
  // answer, not on this.
  Status now = Status::authorized;  // the permission's own status
  std::optional<bool> immediate = true;  // none: the test answers through `answer`
  std::function<void(bool)> answer;
  Status status() const override { return now; }
  void request(std::function<void(bool)> a) override {
    if (immediate)
      a(*immediate);
    else
      answer = std::move(a);
  }
};

// One manual loop serves as main executor, session queue and capture queue. All work therefore
// runs on the test's thread, in a repeatable order, when the loop is run or advanced.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    script->format = {16000, 1, true};
    SystemAudioSessionConfig c;
    c.main = loop.get();
    c.queue = loop;
    c.captureQueue = loop;
    c.backend = std::make_unique<FakeSystemAudio>(script);
    c.permission = permission;
    c.log = [this](const std::string& l) { logs.push_back(l); };
    session = std::make_unique<SystemAudioSession>(std::move(c));
    // Counts only frames of exactly 6400 bytes, so a frame of any other size shows up as a missing
    // one.
    session->onFrame = [this](const std::vector<uint8_t>& f) { frames += f.size() == 6400; };
    session->onFailed = [this](const std::string& m) { failures.push_back(m); };
  }

  // Starts; the results that arrive (in order) land in the returned list.
  std::shared_ptr<std::vector<Result>> start() {
    // Shared with the completion, so an answer that arrives long after start() returned still has
    // a place to go, and a second answer would be seen as a second entry.
    auto results = std::make_shared<std::vector<Result>>();
    session->start([results](Result r) { results->push_back(r); });
    loop->runUntilIdle();
    return results;
  }

  std::shared_ptr<ManualLoop> loop = std::make_shared<ManualLoop>();
  std::shared_ptr<FakeSystemAudio::Script> script = std::make_shared<FakeSystemAudio::Script>();
  std::shared_ptr<ScriptedPermission> permission = std::make_shared<ScriptedPermission>();
  std::vector<std::string> logs;
  std::vector<std::string> failures;
  int frames = 0;
  // Declared last and so destroyed first, while the loop, the script and the lists that its
  // callbacks write to still exist.
  std::unique_ptr<SystemAudioSession> session;
};

TEST_F(SessionTest, AuthorizedStartRunsOnceAndTheTimeOutFindsItFinished) {
  auto first = start();
  ASSERT_EQ(*first, std::vector<Result>{std::nullopt});
  EXPECT_EQ(logs.front(), "System audio requested; permission preflight: authorized");
  EXPECT_TRUE(session->running());
  auto again = start();  // while running: success, the capture is not restarted
  EXPECT_EQ(*again, std::vector<Result>{std::nullopt});
  EXPECT_EQ(script->opens, 1);
  // 3200 samples of 4 bytes are 12800 bytes, which makes two frames of 6400.
  ASSERT_TRUE(FakeSystemAudio::deliver(*script, std::vector<float>(3200, 0.1f)));
  loop->runUntilIdle();
  EXPECT_EQ(frames, 2);
  // The permission timer is still pending after a successful start. Passing its time must not add
  // a second result.
  loop->advance(SystemAudioSession::kPermissionTimeout + 1s);
  EXPECT_EQ(first->size(), 1u);
  session->stop();
  loop->runUntilIdle();
  EXPECT_FALSE(session->running());
  EXPECT_EQ(script->closes, 1);
}

// The rows fail at successive stages: the permission, opening the device, and starting the
// recording. A refusal by the server at the last stage must look the same to the caller as a
// refused permission.
TEST_F(SessionTest, StartFailuresMapToTheirErrors) {
  struct Case {
    const char* name;
    std::optional<bool> answer;
    std::optional<Status> open, io;
    Result expected;
  } cases[] = {
      {"refused", false, {}, {}, SystemAudioSession::StartError{Kind::permissionDenied, {}}},
      {"device", true, Status::failed("No audio output device found."), {}, SystemAudioSession::StartError{Kind::device, "No audio output device found."}},
      {"server refuses", true, {}, Status::permissionDenied("no"), SystemAudioSession::StartError{Kind::permissionDenied, {}}},
  };
  for (const auto& c : cases) {
    permission->immediate = c.answer;
    // Results are scripted only for the row that needs them; without one the step is expected to
    // succeed.
    if (c.open) script->openResults.push_back(*c.open);
    if (c.io) script->startResults.push_back(*c.io);
    auto results = start();
    EXPECT_EQ(*results, std::vector<Result>{c.expected}) << c.name;
    EXPECT_FALSE(session->running()) << c.name;
  }
  EXPECT_EQ(script->starts, 1);  // only the case whose open succeeded reached the recording
}

TEST_F(SessionTest, AWaitingStartIsAnsweredOnceWhateverComesFirst) {
  permission->immediate.reset();
  permission->now = CapturePermission::Status::unknown;

  // A second start while one waits; then the answer.
  auto first = start();
  // Turned away before a permission request is made, so the stored answer still belongs to the
  // first start.
  auto second = start();
  EXPECT_EQ(*second, failed(Kind::device, "Already starting"));
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(logs.front(), "System audio requested; permission preflight: unknown");
  permission->answer(true);
  loop->runUntilIdle();
  EXPECT_EQ(*first, std::vector<Result>{std::nullopt});
  session->stop();
  loop->runUntilIdle();

  // Stop before the answer: the late grant is dropped.
  auto stopped = start();
  session->stop();
  loop->runUntilIdle();
  EXPECT_EQ(*stopped, failed(Kind::device, "Stopped before it started"));
  // The stop has both finished the start and changed the token, so this grant must not open the
  // capture.
  permission->answer(true);
  loop->runUntilIdle();
  EXPECT_FALSE(session->running());
  EXPECT_EQ(script->opens, 1);

  // No answer for 110 s: time-out; a grant afterwards starts nothing.
  auto timed = start();
  // One millisecond short of the limit the start still waits, which pins the time-out to its exact
  // value.
  loop->advance(SystemAudioSession::kPermissionTimeout - 1ms);
  EXPECT_TRUE(timed->empty());
  loop->advance(1ms);
  EXPECT_EQ(*timed, failed(Kind::permissionTimeout));
  // The time-out leaves the token unchanged; it is the finished flag that turns this grant away.
  permission->answer(true);
  loop->runUntilIdle();
  EXPECT_FALSE(session->running());
  EXPECT_EQ(timed->size(), 1u);
  // Still the single open from the first part: neither the stopped nor the timed-out start reached
  // the device.
  EXPECT_EQ(script->opens, 1);

  // Stop while idle: harmless, no completion.
  session->stop();
  loop->runUntilIdle();
}

// After the give-up the session must be usable again, which needs running to be cleared; otherwise
// the new start would report success without opening anything.
TEST_F(SessionTest, AnOutputChangeRebuildsAndAGiveUpIsReportedOnceThenAStartBeginsAgain) {
  ASSERT_EQ(*start(), std::vector<Result>{std::nullopt});
  // Enough failures in a row for the capture to give up; the manual clock then runs past its
  // retries.
  for (int i = 0; i < 5; ++i) script->openResults.push_back(Status::failed("gone"));
  ASSERT_TRUE(FakeSystemAudio::changeDefaultOutput(*script));
  loop->advance(10s);
  ASSERT_EQ(failures.size(), 1u);
  // rfind from position 0 tests for a prefix, so the text after the colon is left open.
  EXPECT_EQ(failures[0].rfind("System audio couldn't be reopened after the output device changed: ", 0), 0u);
  EXPECT_FALSE(session->running());
  // The number of opens so far includes the retries, so only the increase by one is checked.
  const int opens = script->opens;
  ASSERT_EQ(*start(), std::vector<Result>{std::nullopt});
  EXPECT_EQ(script->opens, opens + 1);
}

// Destroying the session stops it, and the answer is already posted to the loop by then. The
// test's loop outlives the session, so the late grant is still delivered but finds no Core.
TEST_F(SessionTest, GoingAwayAnswersAWaitingStart) {
  permission->immediate.reset();
  auto waiting = start();
  session.reset();
  loop->runUntilIdle();
  EXPECT_EQ(*waiting, failed(Kind::device, "Stopped before it started"));
  permission->answer(true);  // the session is gone: nothing happens
  loop->runUntilIdle();
}

}  // namespace
}  // namespace quillet
