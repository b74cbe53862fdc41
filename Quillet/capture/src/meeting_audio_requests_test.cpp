// What the capture coordinator answers the page, as tables: the speech model requests and the
// codes their failures map to, download progress and its cancellation, the codes of a system
// audio start that fails, a capture that fails while it runs, and the coordinator's log line
// for expired kept meetings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "quillet/meeting_audio_store.h"
#include "quillet/speech_catalogue.h"
#include "testing/http_test_server.h"
#include "testing/meeting_audio_test_support.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Status;
using platform::testing::FakeSystemAudio;
using platform::testing::HttpScript;
using platform::testing::HttpTestServer;
using testing::Answer;
using testing::CaptureRig;
using testing::FakePage;

constexpr char kOld[] = "0b0c5a2e-3f4d-4c1b-9a7e-2d1f0c9b8a7e";
constexpr char kRecent[] = "6f1c2b8e-3d4a-4e5f-9a0b-1c2d3e4f5a6b";

// A capture permission that answers only when the test says.
struct SilentPermission final : CapturePermission {
  Status status() const override { return Status::unknown; }
  void request(std::function<void(bool)> answer) override { held = std::move(answer); }
  std::function<void(bool)> held;
};

struct RequestsTest : ::testing::Test {
  CaptureRig r;
  FakePage a{r.loop, r.coordinator};
  FakePage b{r.loop, r.coordinator};
  HttpTestServer server;

  RequestsTest() {
    for (const auto& set : {testing::smallSet(), testing::speakerSet()})
      for (const auto& f : set.files) {
        HttpScript s;
        s.body = testing::fileContents().at(f.name);
        server.script("/larkspur/" + set.dir + f.name, s);
      }
    r.settle();
  }

  Answer ask(FakePage& page, const std::string& type, Object payload = {}) {
    auto answer = page.request(type, std::move(payload));
    r.settle();
    return answer;
  }
  // Runs the main loop until a request that a download thread finishes has its answer.
  void awaitAnswer(const Answer& answer) {
    for (int i = 0; i < 10000 && !answer.answered(); ++i) {
      std::this_thread::sleep_for(1ms);
      r.settle();
    }
    ASSERT_TRUE(answer.answered());
  }
  std::string payloadNow() { return to_json_text(r.library->payload()); }
  bool loggedLine(const std::string& line) {
    const auto logs = r.logged();
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  // Builds the coordinator anew with `permission` for the session and the explanation.
  void remakeWith(std::shared_ptr<CapturePermission> permission) {
    MeetingAudioConfig c;
    c.main = &r.loop;
    SystemAudioSessionConfig s;
    s.main = &r.loop;
    s.queue = r.queue;
    s.captureQueue = r.captureQueue;
    s.backend = std::make_unique<FakeSystemAudio>(r.audio);
    s.permission = permission;
    c.system = std::make_unique<SystemAudioSession>(std::move(s));
    auto streaming = std::make_unique<testing::FakeEngine>(r.loop);
    auto accurate = std::make_unique<testing::FakeEngine>(r.loop);
    r.streaming = streaming.get();
    r.accurate = accurate.get();
    c.engines.streaming = std::move(streaming);
    c.engines.accurate = std::move(accurate);
    c.engines.prepare = [](const ModelSet&, std::set<bool>, const std::string&, NativeTranscriber::Progress,
                           NativeTranscriber::PrepareCompletion) {};
    c.library = r.library.get();
    c.store = r.store.get();
    c.model = testing::smallSet();
    c.keptRoot = r.dir / "Meetings";
    c.replayQueue = r.queue;
    c.pageQueue = r.pageQueue;
    c.defaults = r.defaults.get();
    c.permission = std::move(permission);
    c.clock = &r.loop.clock();
    c.log = [this](const std::string& l) { r.note(l); };
    r.owned = std::make_unique<MeetingAudio>(std::move(c));
    r.coordinator = r.owned.get();
    r.settle();
  }
};

TEST_F(RequestsTest, SpeechRequestsAnswerTheModelsPayloadOrTheirMappedCode) {
  const std::string accurate = ParakeetVariant::v2().id;
  const struct {
    const char* type;
    Object payload;
    const char* error;  // empty: success with the models payload
  } cases[] = {
      {"speech.models", {}, ""},
      {"speech.choose", {{"model", "small_streaming"}}, ""},
      {"speech.choose", {{"model", "whisper"}}, "unknown_model"},
      {"speech.choose", {}, "unknown_model"},  // absent means empty
      {"speech.choose", {{"model", accurate}}, "unavailable"},
      {"speech.remove", {{"model", "whisper"}}, "unknown_model"},
      {"speech.remove", {}, "unknown_model"},
      {"speech.download", {{"model", "whisper"}}, "unknown_model"},
      {"speech.download", {{"model", accurate}}, "unavailable"},
  };
  for (const auto& c : cases) {
    const Answer answer = ask(a, c.type, c.payload);
    ASSERT_TRUE(answer.answered()) << c.type << " " << to_json_text(c.payload);
    EXPECT_EQ(answer.error(), c.error) << c.type << " " << to_json_text(c.payload);
    if (*c.error == '\0') {
      EXPECT_EQ(to_json_text(answer.payload()), payloadNow()) << c.type;
    }
  }
  EXPECT_EQ(r.savedChoice, std::optional<std::string>("small_streaming"));
  EXPECT_TRUE(a.taken("speech.progress").empty());

  // A download whose files are not found fails with the transfer's own text.
  const Answer missing =
      ask(a, "speech.download", {{"model", "small_streaming"}, {"modelBase", server.url("/elsewhere/")}});
  awaitAnswer(missing);
  EXPECT_EQ(missing.error(), "download_error:The speech model download failed (HTTP 404).");

  // A model in use by an open stream is not removed; once it is closed it goes.
  r.install(testing::smallSet(), r.store->config().root);
  ASSERT_TRUE(ask(a, "audio.start", {{"frames", false}}).ok());
  ASSERT_TRUE(ask(a, "transcribe.start", {{"stream", "me"}}).ok());
  EXPECT_EQ(ask(b, "speech.remove", {{"model", "small_streaming"}}).error(), "busy");
  EXPECT_TRUE(r.store->isInstalled(testing::smallSet()));
  ASSERT_TRUE(ask(a, "transcribe.stop", {{"stream", "me"}}).ok());
  const Answer removed = ask(b, "speech.remove", {{"model", "small_streaming"}});
  ASSERT_TRUE(removed.answered());
  EXPECT_EQ(removed.error(), "");
  EXPECT_FALSE(r.store->isInstalled(testing::smallSet()));
  EXPECT_EQ(r.streaming->stopAlls, 1);
}

TEST_F(RequestsTest, ABuiltInModelIsNotRemoved) {
  // The coordinator over a store that finds the Smaller set in the application's bundle.
  r.owned.reset();
  r.library.reset();
  r.StoreRig::make(true);
  r.install(testing::smallSet(), r.dir / "bundle/SpeechModels/larkspur");
  r.library = std::make_unique<SpeechLibrary>(*r.store, r.loop, SpeechLibrary::ChoiceStore{}, nullptr);
  r.make();
  EXPECT_EQ(ask(a, "speech.remove", {{"model", "small_streaming"}}).error(), "built_in");
  EXPECT_TRUE(fs::exists(r.dir / "bundle/SpeechModels/larkspur/small-streaming-en/v1/encoder.ort"));
  // Downloading it needs nothing: the payload at once.
  EXPECT_EQ(to_json_text(ask(a, "speech.download", {{"model", "small_streaming"}}).payload()), payloadNow());
}

TEST_F(RequestsTest, DownloadProgressGoesToItsPageAndACancelEventEndsIt) {
  const Object request{{"model", "small_streaming"}, {"modelBase", server.url("/")}};
  const Answer done = ask(a, "speech.download", request);
  awaitAnswer(done);
  EXPECT_EQ(done.error(), "");
  EXPECT_EQ(to_json_text(done.payload()), payloadNow());
  const auto progress = a.taken("speech.progress");
  ASSERT_FALSE(progress.empty());
  for (const Object& p : progress) EXPECT_EQ(read_string(p, "model"), std::optional<std::string>("small_streaming"));
  EXPECT_EQ(read_double(progress.back(), "fraction"), std::optional<double>(1.0));
  EXPECT_TRUE(b.taken("speech.progress").empty());

  // Removed again, then fetched from a server that stalls: another page cancels it.
  ASSERT_EQ(ask(a, "speech.remove", {{"model", "small_streaming"}}).error(), "");
  HttpScript slow;
  slow.body = testing::fileContents().at("encoder.ort");
  slow.stallAfter = 10;
  server.script("/larkspur/small-streaming-en/v1/encoder.ort", slow);
  const Answer stalled = ask(a, "speech.download", request);
  EXPECT_FALSE(stalled.answered());
  b.event("speech.cancel", {{"model", "small_streaming"}});
  awaitAnswer(stalled);
  EXPECT_EQ(stalled.error(), "cancelled");
  EXPECT_FALSE(r.store->isInstalled(testing::smallSet()));
}

TEST_F(RequestsTest, AudioStartFailuresAnswerTheirCodes) {
  const struct {
    const char* name;
    std::optional<Status> start;  // what starting the capture answers; none: the permission is never answered
    const char* error;
    bool toldDenied;
  } cases[] = {
      {"the capture is refused the permission", Status::permissionDenied("not allowed"), "permission_denied", true},
      {"the device fails", Status::failed("No monitor source"), "device_error", false},
      {"nobody answers the permission prompt", std::nullopt, "permission_timeout", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto silent = std::make_shared<SilentPermission>();
    if (c.start) {
      std::lock_guard lock(r.audio->mu);
      r.audio->startResults.push_back(*c.start);
    } else {
      remakeWith(silent);
    }
    int denied = 0;
    r.coordinator->onPermissionDenied = [&denied] { ++denied; };
    const Answer answer = ask(a, "audio.start", {{"frames", false}});
    if (!c.start) {
      EXPECT_FALSE(answer.answered());
      r.loop.advance(SystemAudioSession::kPermissionTimeout);
      r.settle();
      silent->held(true);  // too late: changes nothing
      r.settle();
    }
    ASSERT_TRUE(answer.answered());
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(denied, c.toldDenied ? 1 : 0);
    EXPECT_FALSE(r.coordinator->capturingSystemAudio());
    EXPECT_EQ(r.coordinator->owner(), &a.host);
    r.coordinator->onPermissionDenied = nullptr;
  }
}

TEST_F(RequestsTest, ACaptureThatFailsWhileRunningIsReportedToItsOwner) {
  ASSERT_TRUE(ask(a, "audio.start", {{"frames", false}}).ok());
  a.take();
  {
    // The output device changes and the capture cannot be opened again, however often it tries.
    std::lock_guard lock(r.audio->mu);
    for (int i = 0; i < 10; ++i) r.audio->openResults.push_back(Status::failed("Sink is gone"));
  }
  ASSERT_TRUE(FakeSystemAudio::changeDefaultOutput(*r.audio));
  std::vector<Object> errors;
  for (int i = 0; i < 20 && errors.empty(); ++i) {
    r.loop.advance(1s);
    r.settle();
    errors = a.taken("audio.error");
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (Object{{"stream", "them"},
                               {"code", "device_error"},
                               {"message", "System audio couldn't be reopened after the output device changed: Sink is gone"}}));
  EXPECT_TRUE(b.taken("audio.error").empty());
  EXPECT_FALSE(r.coordinator->capturingSystemAudio());
}

TEST_F(RequestsTest, TheLogNamesTheMeetingsThatExpired) {
  // Kept meetings: one last written 31 days ago, one today.
  {
    MeetingAudioStore kept(r.dir / "Meetings");
    for (const char* meeting : {kOld, kRecent}) {
      kept.begin(meeting);
      kept.append("me", {0.1f});
    }
    kept.end();
  }
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(24 * 31);
  const timespec then{std::chrono::system_clock::to_time_t(old), 0};
  const timespec times[2] = {then, then};
  for (const auto& entry : fs::directory_iterator(r.dir / "Meetings" / kOld))
    ASSERT_EQ(utimensat(AT_FDCWD, entry.path().c_str(), times, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, (r.dir / "Meetings" / kOld).c_str(), times, 0), 0);
  r.make();  // a coordinator sweeps the kept meetings when it starts
  EXPECT_TRUE(loggedLine("Deleted 1 meeting(s) kept over 30 days"));
  EXPECT_FALSE(fs::exists(r.dir / "Meetings" / kOld));
  EXPECT_TRUE(fs::exists(r.dir / "Meetings" / kRecent));
  const size_t lines = r.logged().size();
  r.make();  // nothing left to expire: no line
  EXPECT_EQ(r.logged().size(), lines);
}

// The only other model, the accurate one, cannot run here: asked for, it is passed over for
// the Smaller model, which is no fallback (nothing else could have been chosen).
TEST_F(RequestsTest, APrepareNamingAModelThatCannotRunHereIsNoFallback) {
  r.install(testing::smallSet(), r.store->config().root);
  const Answer answer =
      ask(a, "transcribe.prepare", {{"speechChoice", true}, {"model", ParakeetVariant::v2().id}});
  ASSERT_EQ(r.prepares.size(), 1u);
  r.prepares[0].done(nullptr, false);
  r.settle();
  EXPECT_EQ(read_string(answer.payload(), "model"), std::optional<std::string>("small_streaming"));
  EXPECT_EQ(read_bool(answer.payload(), "fellBack"), std::optional<bool>(false));
  for (const std::string& line : r.logged()) EXPECT_EQ(line.find("isn't downloaded"), std::string::npos) << line;
}

}  // namespace
}  // namespace quillet
