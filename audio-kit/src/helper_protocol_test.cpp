// The helper's messages and capture flow on a manual clock, with a scripted capture backend,
// a permission the test answers and pages that record what they are sent.
#include "helper_protocol.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "helper_pass_internal.h"
#include "quillet/audiokit/audio_kit.h"
#include "log_internal.h"
#include "testing/fake_system_audio.h"
#include "testing/helper_pass_signer.h"
#include "testing/manual_loop.h"

namespace quillet::audiokit {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::testing::FakeSystemAudio;
using platform::testing::ManualLoop;

// Drives the protocol on one thread with a manual clock, so tests decide when audio, time and
// permission answers arrive. The fixture connects the capture's callbacks straight to the
// protocol. Pages are fake peers that parse each text message and keep each audio frame, and tests
// compare these with the expected messages, the log lines and the status changes. A typical test
// starts a page with a freshly signed pass, moves the clock or answers the prompt, then takes what
// the page received. Taking empties the list, so each check sees only messages sent since the one
// before.
class FakePeer : public HelperPeer {
 public:
  explicit FakePeer(std::string origin) : origin_(std::move(origin)) {}
  const std::string& origin() const override { return origin_; }
  bool isOpen() const override { return open; }
  // Parsing throws on malformed text, so a reply that is not valid JSON fails the test here.
  void sendText(std::string text) override { texts.push_back(json::parse(text)); }
  void sendBinary(Frame bytes) override { frames.push_back(bytes); }

  // The messages received since the last call.
  std::vector<json> take() { return std::exchange(texts, {}); }

  // Tests flip this by hand, and the protocol learns of a closed page only through a separate call
  // to dropped().
  bool open = true;
  std::vector<json> texts;
  std::vector<Frame> frames;

 private:
  std::string origin_;
};

// Messages are compared as whole objects, so an extra or missing field fails a test just as a
// wrong code does.
json error(const std::string& code, const std::string& message) {
  return {{"type", "error"}, {"code", code}, {"message", message}};
}
const json kStarted = {{"type", "started"}};
const json kStopped = {{"type", "stopped"}};
const json kTakenOver = {{"type", "stopped"}, {"reason", "taken_over"}};

// Member order matters: protocol_ keeps references to the loop, capture_ and status_, so it is
// declared after them and destroyed before them.
class HelperProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HelperPass::resetForTesting({signer_.publicKeyText()});
    setLogObserver([this](std::string_view line) { logs_.emplace_back(line); });
    script_->format = {16000, 1, true};
    // The frame is copied into shared storage because the protocol passes frames on as shared
    // pointers. No hop to another queue is needed, as capture and protocol share the one manual
    // loop.
    capture_.onFrame = [this](const std::vector<uint8_t>& bytes) {
      protocol_.sendAudio(std::make_shared<const std::vector<uint8_t>>(bytes));
    };
    capture_.onFailed = [this](const std::string& text) { protocol_.captureFailed(text); };
    // Rebuild requests go straight back to the capture; the device-change test depends on this
    // route.
    capture_.restartHandler = [this] { capture_.rebuild(); };
  }
  void TearDown() override {
    setLogObserver(nullptr);
    HelperPass::resetForTesting({});
  }

  // The lambdas read the fixture's fields when called, not when built, so a test can change
  // autoGrant_ or micUsers_ after the protocol exists.
  HelperServices services() {
    HelperServices s;
    s.permissionStatus = [] { return AudioCapturePermission::Status::unknown; };
    s.requestPermission = [this](std::function<void(bool)> answer) {
      // With autoGrant_ the answer arrives before this call returns, so the protocol must cope
      // with a grant inside its own request. Otherwise the answer is stored, and the test gives it
      // later, or not at all.
      if (autoGrant_) return answer(true);
      prompts_.push_back(std::move(answer));
    };
    s.microphoneUsers = [this] { return micUsers_; };
    s.ownBundleId = "com.quillet.desktop";
    return s;
  }

  // The time comes from the manual clock, the one the protocol is given, and the counter makes
  // each pass different, so one test can start many times.
  std::string pass(const std::string& origin) {
    const double now = std::chrono::duration<double>(loop_->clock().now().time_since_epoch()).count();
    return signer_.pass(origin, now, "nonce-" + std::to_string(++nonces_));
  }
  // Running the loop until idle finishes work posted by the handler, so replies can be checked as
  // soon as this returns. It does not advance the clock, so timers set for later stay pending.
  void send(const std::shared_ptr<FakePeer>& peer, const json& message) {
    protocol_.handleText(message.dump(), peer);
    loop_->runUntilIdle();
  }
  void start(const std::shared_ptr<FakePeer>& peer) {
    send(peer, {{"type", "start"}, {"pass", pass(peer->origin())}});
  }
  // Each step delivers 1600 samples, which is 100 ms at 16000 per second, and then moves the clock
  // by the same 100 ms. Timers that fall due on the way run too.
  void playAudio(int frames) {
    for (int i = 0; i < frames; ++i) {
      FakeSystemAudio::deliver(*script_, std::vector<float>(1600, 0.5f));
      loop_->advance(100ms);
    }
  }
  // Matches a whole line exactly, not a part of it.
  bool logged(const std::string& line) const { return std::find(logs_.begin(), logs_.end(), line) != logs_.end(); }

  testing::PassSigner signer_;
  std::shared_ptr<ManualLoop> loop_ = std::make_shared<ManualLoop>();
  std::shared_ptr<FakeSystemAudio::Script> script_ = std::make_shared<FakeSystemAudio::Script>();
  SystemAudioCapture capture_{*loop_, std::make_unique<FakeSystemAudio>(script_), loop_};
  std::vector<HelperStatus> statuses_;
  HelperStatusKeeper status_{[this](const HelperStatus& s) { statuses_.push_back(s); }};
  bool autoGrant_ = true;
  std::vector<std::function<void(bool)>> prompts_;
  std::vector<std::string> micUsers_;
  HelperProtocol protocol_{*loop_, capture_, status_, services()};
  // Declared after protocol_ and therefore destroyed before it; TearDown removes the log observer
  // first, so no late line is appended to a dead vector.
  std::vector<std::string> logs_;
  int nonces_ = 0;
  std::shared_ptr<FakePeer> pageA_ = std::make_shared<FakePeer>("https://app.quillet.com");
  std::shared_ptr<FakePeer> pageB_ = std::make_shared<FakePeer>("https://www.quillet.com");
};

TEST_F(HelperProtocolTest, GreetingPingAndBadRequests) {
  protocol_.greet(pageA_);
  const json hello = pageA_->take().at(0);
  EXPECT_EQ(hello["type"], "hello");
  EXPECT_EQ(hello["app"], "quillet-audio-helper");
  EXPECT_EQ(hello["platform"], "macos");
  EXPECT_EQ(hello["sampleRate"], 16000);
  EXPECT_EQ(hello["channels"], 1);
  EXPECT_EQ(hello["format"], "f32le");
  EXPECT_TRUE(hello["version"].is_string());

  // Sent without running the loop: the reply must be queued within the call itself.
  protocol_.handleText(R"({"type":"ping"})", pageA_);
  EXPECT_EQ(pageA_->take(), (std::vector<json>{{{"type", "pong"}}}));

  // One reply covers every way of lacking a type: no such field, not an object, not JSON, a type
  // that is not a string, no text, and text cut short.
  const json notTyped = error("bad_request", "Expected a JSON message with a type");
  for (const char* text : {"{}", "[1]", "not json", R"({"type":5})", "", "{\"type\":\"ping\""}) {
    protocol_.handleText(text, pageA_);
    EXPECT_EQ(pageA_->take(), std::vector<json>{notTyped}) << text;
  }
  // A raw NUL ends no JSON text early: what follows it makes the message bad.
  protocol_.handleText(std::string_view("{\"type\":\"ping\"}\0garbage", 23), pageA_);
  // The length 23 is 15 characters of JSON, the NUL and 7 of garbage. A view made from the bare
  // literal would end at the NUL and be a valid ping.
  EXPECT_EQ(pageA_->take(), std::vector<json>{notTyped});
  // Type names are case-sensitive, and an unknown one is repeated in the reply.
  protocol_.handleText(R"({"type":"Ping"})", pageA_);
  EXPECT_EQ(pageA_->take(), std::vector<json>{error("bad_request", "Unknown message type Ping")});
}

TEST_F(HelperProtocolTest, StartNeedsAValidPassForThisOrigin) {
  const std::string appName = AudioKit::config().appName;
  const json required =
      error("pass_required", "This page needs updating to use " + appName + ". Reload Quillet and try again.");
  send(pageA_, {{"type", "start"}});
  send(pageA_, {{"type", "start"}, {"pass", 42}});
  send(pageA_, {{"type", "start"}, {"pass", ""}});
  EXPECT_EQ(pageA_->take(), (std::vector<json>{required, required, required}));
  EXPECT_TRUE(logged("Start refused for https://app.quillet.com: no pass"));

  // The pass is properly signed, but for another origin. The page gets a general message, while
  // the exact reason goes only to the log.
  send(pageA_, {{"type", "start"}, {"pass", pass("https://evil.example")}});
  EXPECT_EQ(pageA_->take(), std::vector<json>{error("pass_invalid", appName +
                                                       " couldn't confirm this Quillet page. Check that your "
                                                       "computer's clock is right, then reload Quillet and try "
                                                       "again.")});
  EXPECT_TRUE(logged("Start refused for https://app.quillet.com: pass origin"));
  EXPECT_FALSE(capture_.isRunning());

  const std::string good = pass(pageA_->origin());
  send(pageA_, {{"type", "start"}, {"pass", good}});
  EXPECT_EQ(pageA_->take(), std::vector<json>{kStarted});
  EXPECT_TRUE(capture_.isRunning());
  EXPECT_TRUE(logged("Start requested by https://app.quillet.com; permission preflight: unknown"));
  EXPECT_EQ(status_.get().capturingFor, pageA_->origin());

  // The same pass again is spent.
  send(pageB_, {{"type", "start"}, {"pass", good}});
  EXPECT_EQ(pageB_->take().at(0)["code"], "pass_invalid");
}

TEST_F(HelperProtocolTest, FramesReachOnlyTheActivePageAndTakeoverMovesThem) {
  start(pageA_);
  playAudio(3);
  EXPECT_EQ(pageA_->frames.size(), 3u);
  // 1600 mono samples of 4 bytes each make 6400 bytes.
  EXPECT_EQ(pageA_->frames[0]->size(), 6400u);

  start(pageB_);
  // Page A's list was not emptied after its own start, so it holds both its "started" and the
  // takeover notice.
  EXPECT_EQ(pageA_->take(), (std::vector<json>{kStarted, kTakenOver}));
  EXPECT_EQ(pageB_->take(), std::vector<json>{kStarted});
  EXPECT_EQ(script_->opens, 1) << "the capture goes on for the new page";
  playAudio(2);
  EXPECT_EQ(pageA_->frames.size(), 3u);
  EXPECT_EQ(pageB_->frames.size(), 2u);
  EXPECT_EQ(status_.get().capturingFor, pageB_->origin());

  // Starting again while capturing answers "started" again; "stop" from a bystander is answered too.
  start(pageB_);
  send(pageA_, {{"type", "stop"}});
  EXPECT_EQ(pageB_->take(), std::vector<json>{kStarted});
  EXPECT_EQ(pageA_->take(), std::vector<json>{kStopped});
  EXPECT_TRUE(capture_.isRunning());

  send(pageB_, {{"type", "stop"}});
  EXPECT_EQ(pageB_->take(), std::vector<json>{kStopped});
  EXPECT_FALSE(capture_.isRunning());
  EXPECT_EQ(status_.get().capturingFor, std::nullopt);
  // Audio delivered after the stop must not reach the last page, whose count stays at 2.
  playAudio(1);
  EXPECT_EQ(pageB_->frames.size(), 2u);
}

TEST_F(HelperProtocolTest, PendingPromptServesOnlyTheLatestPage) {
  autoGrant_ = false;
  start(pageA_);
  start(pageB_);
  EXPECT_EQ(prompts_.size(), 1u) << "a second start while the prompt is up asks nothing new";
  EXPECT_EQ(pageA_->take(), std::vector<json>{kTakenOver});
  // The prompt was raised for page A, but its answer serves whichever page is active when it
  // comes, here page B.
  prompts_[0](true);
  loop_->runUntilIdle();
  EXPECT_TRUE(logged("Permission result: granted"));
  EXPECT_EQ(pageA_->take(), std::vector<json>{});
  EXPECT_EQ(pageB_->take(), std::vector<json>{kStarted});
}

TEST_F(HelperProtocolTest, PageThatLeavesDuringThePromptGetsNothingAndNothingStarts) {
  autoGrant_ = false;
  start(pageA_);
  // Same order as the server's own drop: the page is marked closed first, then the protocol is
  // told.
  pageA_->open = false;
  protocol_.dropped(pageA_);
  prompts_[0](true);
  loop_->runUntilIdle();
  EXPECT_FALSE(capture_.isRunning());
  EXPECT_TRUE(pageA_->take().empty());
}

TEST_F(HelperProtocolTest, PromptUnansweredFor110SecondsTimesOutAndALateAnswerIsIgnored) {
  autoGrant_ = false;
  start(pageA_);
  // The limit is 110 seconds: nothing at 109, and one more second reaches it exactly.
  loop_->advance(109s);
  EXPECT_TRUE(pageA_->take().empty());
  loop_->advance(1s);
  const json timeout = error("permission_timeout", "The sound server has not yet let " + AudioKit::config().appName +
                                                      " record system audio. Wait a moment, then try again.");
  EXPECT_EQ(pageA_->take(), std::vector<json>{timeout});
  prompts_[0](true);
  loop_->runUntilIdle();
  // The late answer is still logged, though it starts nothing and sends nothing.
  EXPECT_TRUE(logged("Permission result: granted"));
  EXPECT_FALSE(capture_.isRunning());
  EXPECT_TRUE(pageA_->take().empty());

  // A later start asks again.
  start(pageA_);
  // A second prompt shows that the time-out ended the pending start; otherwise this one would have
  // joined it, as a start during a prompt does.
  EXPECT_EQ(prompts_.size(), 2u);
}

TEST_F(HelperProtocolTest, RefusalsAndStartFailuresReachThePageAndTheStatus) {
  const std::string permissionText = CaptureError::permissionDenied().message();
  autoGrant_ = false;
  start(pageA_);
  prompts_[0](false);
  loop_->runUntilIdle();
  EXPECT_EQ(pageA_->take(), std::vector<json>{error("permission_denied", permissionText)});
  EXPECT_TRUE(status_.get().permissionDenied);
  EXPECT_TRUE(logged("Start failed: permission_denied \u2014 " + permissionText));

  autoGrant_ = true;
  // Scripts a failure to open the device, whereas startResults further down fails the step after a
  // successful open.
  script_->openResults.push_back(platform::Status::failed("No output device"));
  start(pageA_);
  const auto failure = pageA_->take();
  ASSERT_EQ(failure.size(), 1u);
  EXPECT_EQ(failure[0]["code"], "device_error");
  EXPECT_EQ(status_.get().lastError, failure[0]["message"].get<std::string>());
  EXPECT_EQ(protocol_.active(), nullptr);

  script_->startResults.push_back(platform::Status::permissionDenied("refused"));
  start(pageA_);
  // A permission refusal from the backend reads the same to the page as a refused prompt.
  EXPECT_EQ(pageA_->take(), std::vector<json>{error("permission_denied", permissionText)});
  EXPECT_EQ(status_.get().lastError, permissionText);

  start(pageA_);
  EXPECT_EQ(pageA_->take(), std::vector<json>{kStarted});
  // A successful start clears both traces of the earlier failures.
  EXPECT_FALSE(status_.get().permissionDenied);
  EXPECT_EQ(status_.get().lastError, std::nullopt);
}

TEST_F(HelperProtocolTest, StatusIsDeliveredOncePerChangedFieldAndNeverWithoutAChange) {
  autoGrant_ = false;
  start(pageA_);
  prompts_[0](false);
  loop_->runUntilIdle();
  // A refused prompt changes permissionDenied alone; had lastError been set as well, there would
  // be two deliveries.
  ASSERT_EQ(statuses_.size(), 1u);
  EXPECT_TRUE(statuses_[0].permissionDenied);

  autoGrant_ = true;
  start(pageA_);
  // permissionDenied, then capturingFor; lastError was already absent and is not reported.
  ASSERT_EQ(statuses_.size(), 3u);
  EXPECT_FALSE(statuses_[1].permissionDenied);
  EXPECT_EQ(statuses_[1].capturingFor, std::nullopt);
  EXPECT_EQ(statuses_[2].capturingFor, pageA_->origin());

  start(pageA_);  // the same page again: nothing changed
  EXPECT_EQ(statuses_.size(), 3u);
}

TEST_F(HelperProtocolTest, EndedMeetingCallIsAnnouncedOnceWhileCapturing) {
  micUsers_ = {"us.zoom.xos"};
  start(pageA_);
  // Checks run every two seconds, so about ten see the microphone in use and about fifteen later
  // ones see it free, yet only one message may result.
  loop_->advance(20s);
  micUsers_.clear();
  loop_->advance(30s);
  EXPECT_EQ(pageA_->take(), (std::vector<json>{kStarted, {{"type", "call_ended"},
                                                          {"app", "zoom"},
                                                          {"name", "Zoom"},
                                                          {"id", "us.zoom.xos"}}}));
  EXPECT_TRUE(logged("Call ended: Zoom"));
}

TEST_F(HelperProtocolTest, CaptureFailureTellsTheOwnerWithoutStopped) {
  start(pageA_);
  // Discards "started", so that the count below covers only what the failure sends.
  pageA_->take();
  // The failures must be queued before the device change, since that change makes the capture open
  // its device again. The ten seconds that follow give it time to give up.
  for (int i = 0; i < 5; ++i) script_->openResults.push_back(platform::Status::failed("gone"));
  FakeSystemAudio::changeDefaultOutput(*script_);
  loop_->advance(10s);
  const auto messages = pageA_->take();
  // Exactly one message: the error takes the place of "stopped" and is not followed by it.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["type"], "error");
  EXPECT_EQ(messages[0]["code"], "device_error");
  EXPECT_EQ(status_.get().capturingFor, std::nullopt);
  EXPECT_EQ(status_.get().lastError, messages[0]["message"].get<std::string>());
  EXPECT_EQ(protocol_.active(), nullptr);
}

}  // namespace
}  // namespace quillet::audiokit
