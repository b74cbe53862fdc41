// A headless capture road for tests: fake engines that record what they are fed, pages
// that speak the real bridge through fake web views, scripted system audio under the real
// capture and session on a capture thread of its own (as the application's), a temporary
// kept-audio store, and everything else on one manual loop.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "larkspur/voice/transcriber.h"
#include "quillet/capture/meeting_audio.h"
#include "quillet/platform/glib_main_loop.h"
#include "quillet/platform/main_loop.h"
#include "quillet/platform/serial_queue.h"
#include "quillet/platform/web_view.h"
#include "quillet/speech/parakeet_transcriber.h"
#include "quillet/speech/speech_library.h"
#include "testing/engine_test_support.h"
#include "testing/fake_alerts.h"
#include "testing/fake_system_audio.h"
#include "testing/fake_web_view.h"
#include "testing/model_store_test_support.h"
#include "testing/synthetic_sets.h"

namespace quillet::testing {

// Records feeds in order; opens streams on the main loop; emits lines when the test says.
// Finishes a stream as the application's engine does: its final pass posts its last lines
// and errors to the main loop, the stream leaves the table, and the completion is posted
// after them. The finishing step runs on the main loop, or when the test releases it.
struct FakeEngine final : TranscriptionEngine {
  explicit FakeEngine(platform::Executor& m) : main(m) {}
  platform::Executor& main;
  mutable std::mutex mu;
  std::set<std::string> open;
  std::vector<std::pair<std::string, std::vector<float>>> feeds;
  std::map<std::string, size_t> counts;
  std::optional<std::string> startError;
  std::function<double(const std::string&)> backlog;  // queuedSeconds; 0 when unset
  bool holdFinishes = false;                         // finishes wait for releaseFinishes()
  std::vector<std::function<void()>> heldFinishes;
  std::map<std::string, std::vector<std::string>> lastWords;  // the final pass's lines, per stream
  std::map<std::string, std::string> lastErrors;              // the final pass's error, per stream
  int stopAlls = 0;
  std::function<void(const std::string& stream)> onFed;  // after a feed is kept, on its thread

  void start(const std::string& stream, bool, Completion completion) override {
    main.post([this, stream, completion] {
      if (startError) return completion(startError);
      {
        std::lock_guard lock(mu);
        open.insert(stream);
      }
      completion(std::nullopt);
    });
  }
  void feed(const std::string& stream, std::vector<float> samples) override {
    {
      std::lock_guard lock(mu);
      if (!open.count(stream) || samples.empty()) return;
      counts[stream] += samples.size();
      feeds.emplace_back(stream, std::move(samples));
    }
    if (onFed) onFed(stream);
  }
  size_t count(const std::string& stream) const {
    std::lock_guard lock(mu);
    auto it = counts.find(stream);
    return it == counts.end() ? 0 : it->second;
  }
  bool hasStream(const std::string& stream) const override {
    std::lock_guard lock(mu);
    return open.count(stream) != 0;
  }
  double queuedSeconds(const std::string& stream) const override { return backlog ? backlog(stream) : 0; }
  void close(const std::string& stream, Done then) {
    auto run = [this, stream, then] {
      {
        std::lock_guard lock(mu);
        for (const auto& text : lastWords[stream]) main.post([this, stream, text] { emit(stream, text); });
        if (auto e = lastErrors.find(stream); e != lastErrors.end())
          main.post([this, stream, message = e->second] {
            if (onError) onError(stream, message);
          });
        open.erase(stream);
      }
      main.post(then);
    };
    if (holdFinishes)
      heldFinishes.push_back(run);
    else
      main.post(run);
  }
  void finish(const std::string& stream, Done then) override {
    if (!hasStream(stream)) return then();
    close(stream, then);
  }
  void finishAll(Done then) override {
    std::vector<std::string> streams;
    {
      std::lock_guard lock(mu);
      streams.assign(open.begin(), open.end());
    }
    if (streams.empty()) return then();
    auto left = std::make_shared<size_t>(streams.size());
    for (const auto& s : streams) close(s, [left, then] {
        if (--*left == 0) then();
      });
  }
  void stopAll() override {
    std::lock_guard lock(mu);
    open.clear();
    ++stopAlls;
  }
  void releaseFinishes() {
    auto held = std::move(heldFinishes);
    heldFinishes.clear();
    for (auto& f : held) f();
  }
  // Every sample fed to `stream`, in order.
  std::vector<float> fed(const std::string& stream) const {
    std::lock_guard lock(mu);
    std::vector<float> all;
    for (const auto& [s, samples] : feeds)
      if (s == stream) all.insert(all.end(), samples.begin(), samples.end());
    return all;
  }
  void emit(const std::string& stream, const std::string& text, std::optional<int> speaker = {}) {
    if (onLine) onLine(EngineLine{stream, 42, text, 1.5, 2.5, speaker, true});
  }
};

// A permission with a fixed status that grants every request at once.
struct FixedPermission final : CapturePermission {
  Status now = Status::authorized;
  Status status() const override { return now; }
  void request(std::function<void(bool)> answer) override { answer(true); }
};

// The answer a page got to one request.
struct Answer {
  std::shared_ptr<platform::testing::FakeWebView::Answer> raw;
  bool answered() const { return raw->answered; }
  Object envelope() const {
    auto v = parse_json_text(raw->json.value_or("null"));
    return v && v->if_object() ? *v->if_object() : Object{};
  }
  bool ok() const { return read_bool(envelope(), "ok").value_or(false); }
  std::string error() const { return read_string(envelope(), "error").value_or(""); }
  Object payload() const {
    const Object whole = envelope();
    const Object* p = read_object(whole, "payload");
    return p ? *p : Object{};
  }
};

// One page: a bridge host over a fake web view, connected, whose requests and events reach
// the coordinator.
struct FakePage : BridgeHostDelegate {
  static constexpr const char* kOrigin = "https://app.quillet.test";
  FakePage(platform::MainLoop& loop, MeetingAudio*& c)
      : coordinator(c), host(loop, BridgeHostOptions{OriginRules(*WebOrigin::from_string(kOrigin), false)}) {
    host.attach(&view);
    host.setDelegate(this);
    view.postText(kOrigin, R"({"v":1,"type":"hello","payload":{"bridge":1}})");
  }
  ~FakePage() override { host.setDelegate(nullptr); }

  void bridgeHostDidReceive(BridgeHost& h, const BridgeMessage& event) override {
    if (coordinator) coordinator->handleEvent(event, h);
  }
  void bridgeHostHandle(BridgeHost& h, const BridgeMessage& request, BridgeReply reply) override {
    if (!coordinator || !coordinator->handleRequest(request, h, nullptr, reply)) reply.fail("unknown_type");
  }

  Answer request(const std::string& type, Object payload = {}) {
    Object m{{"v", 1}, {"type", type}, {"id", "r" + std::to_string(++ids)}, {"payload", std::move(payload)}};
    return Answer{view.postText(kOrigin, to_json_text(Value(m)))};
  }
  // Posted as an object, as the page posts audio (a text body has a size cap).
  void event(const std::string& type, Object payload = {}) {
    Object m{{"v", 1}, {"type", type}, {"payload", std::move(payload)}};
    platform::PageMessage message;
    message.handler = "quillet";
    message.isMainFrame = true;
    message.origin = kOrigin;
    message.body = to_json_text(Value(m));
    view.post(std::move(message));
  }
  // The events sent to this page so far (type and payload), oldest first; taken.
  std::vector<std::pair<std::string, Object>> take() {
    std::vector<std::pair<std::string, Object>> out;
    while (!view.scriptCalls().empty()) {
      auto v = parse_json_text(view.scriptCalls().front().argument("m"));
      view.finishScript(platform::ScriptOutcome{});
      if (!v || !v->if_object()) continue;
      const Object* p = read_object(*v->if_object(), "payload");
      out.emplace_back(read_string(*v->if_object(), "type").value_or(""), p ? *p : Object{});
    }
    return out;
  }
  std::vector<Object> taken(const std::string& type) {
    std::vector<Object> out;
    for (auto& [t, p] : take())
      if (t == type) out.push_back(p);
    return out;
  }

  MeetingAudio*& coordinator;
  platform::testing::FakeWebView view;
  BridgeHost host;
  int ids = 0;
};

// Stops the capture thread at one point, once per arming, until the test lets it go on.
class Pause {
 public:
  void arm() {
    std::lock_guard g(mu_);
    armed_ = true;
    arrived_ = released_ = false;
  }
  // The capture thread: stops here while armed.
  void at() {
    std::unique_lock g(mu_);
    if (!armed_) return;
    armed_ = false;
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(g, [this] { return released_; });
  }
  // Whether the capture thread reached the point within `limit`.
  bool waitArrived(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, limit, [this] { return arrived_; });
  }
  void release() {
    std::lock_guard g(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, arrived_ = false, released_ = false;
};

// The capture thread, telling the time by the test's manual clock: the capture pads silence
// when audio falls behind its clock, and a test's audio comes when the test likes.
struct CaptureThread final : platform::Executor {
  explicit CaptureThread(const platform::Clock& c) : time(c) {}
  platform::SerialQueue thread{"capture"};
  const platform::Clock& time;

  void post(platform::Task task) override { thread.post(std::move(task)); }
  platform::TimerHandle postAfter(platform::Duration delay, platform::Task task) override {
    return thread.postAfter(delay, std::move(task));
  }
  platform::TimerHandle repeat(platform::Duration interval, platform::Duration tolerance, platform::Task task) override {
    return thread.repeat(interval, tolerance, std::move(task));
  }
  bool isCurrent() const override { return thread.isCurrent(); }
  const platform::Clock& clock() const override { return time; }
  // Waits until what was handed to the thread so far has run.
  void settle() { (void)thread.sync([] {}); }
};

// Keeps a queue busy, as a large page chunk or a slow disk keeps the page queue, until it is
// released (at the latest when the hold goes): what is posted behind it waits.
class QueueHold {
 public:
  explicit QueueHold(platform::Executor& queue) {
    queue.post([released = released_.get_future().share()] { released.wait(); });
  }
  ~QueueHold() { release(); }
  QueueHold(const QueueHold&) = delete;
  QueueHold& operator=(const QueueHold&) = delete;
  void release() {
    if (done_) return;
    done_ = true;
    released_.set_value();
  }

 private:
  std::promise<void> released_;
  bool done_ = false;
};

struct PreparedCall {
  ModelSet set;
  std::set<bool> modes;
  std::string base;
  NativeTranscriber::Progress progress;
  NativeTranscriber::PrepareCompletion done;
};

struct CaptureRig : StoreRig {
  // The application's own engines instead of the recording ones (`streaming` and
  // `accurate` stay null then); they load nothing.
  enum class Engines { recording, real };

  std::shared_ptr<platform::Executor> queue{&loop, [](platform::Executor*) {}};  // not owned
  // Frames, levels and the check of the "them" stream run here, off the main loop.
  std::shared_ptr<CaptureThread> captureQueue = std::make_shared<CaptureThread>(loop.clock());
  Pause atThemCheck;  // where a frame decides between the engine and the held audio
  // The page's audio and the kept audio go here, off the main loop, as in the application.
  std::shared_ptr<platform::SerialQueue> pageQueue = std::make_shared<platform::SerialQueue>("page");
  std::shared_ptr<platform::testing::FakeSystemAudio::Script> audio =
      std::make_shared<platform::testing::FakeSystemAudio::Script>();
  std::shared_ptr<FixedPermission> permission = std::make_shared<FixedPermission>();
  platform::testing::FakeAlerts alerts;
  std::unique_ptr<platform::DefaultsStore> defaults;
  std::optional<std::string> savedChoice;
  std::unique_ptr<SpeechLibrary> library;
  FakeEngine* streaming = nullptr;
  FakeEngine* accurate = nullptr;
  std::vector<PreparedCall> prepares;
  std::vector<std::pair<std::string, bool>> warms;
  AudioOutputKind output = AudioOutputKind::speakers;
  std::unique_ptr<MeetingAudio> owned;
  MeetingAudio* coordinator = nullptr;
  Engines engineKind;

  explicit CaptureRig(Engines engines = Engines::recording) : engineKind(engines) {
    audio->format = {16000, 1, true};
    defaults = std::make_unique<platform::DefaultsStore>(dir / "preferences.json");
    library = std::make_unique<SpeechLibrary>(
        *store, loop, SpeechLibrary::ChoiceStore{[this] { return savedChoice; }, [this](const auto& v) { savedChoice = v; }},
        [this](const std::string& line) { note(line); });
    make();
  }
  ~CaptureRig() {
    owned.reset();
    captureQueue->settle();
    (void)pageQueue->sync([] {});
    library.reset();
  }

  void note(const std::string& line) {
    std::lock_guard g(mu);
    logs.push_back(line);
  }

  void make() {
    MeetingAudioConfig c;
    c.main = &loop;
    SystemAudioSessionConfig s;
    s.main = &loop;
    s.queue = queue;
    s.captureQueue = captureQueue;
    s.backend = std::make_unique<platform::testing::FakeSystemAudio>(audio);
    s.permission = permission;
    s.log = [this](const std::string& l) { note(l); };
    c.system = std::make_unique<SystemAudioSession>(std::move(s));
    if (engineKind == Engines::real) {
      NativeTranscriberConfig native;
      native.store = store.get();
      native.main = &loop;
      native.model = smallSet();
      native.log = [this](const std::string& l) { note(l); };
      c.engines = MeetingEngines::of(std::make_unique<NativeTranscriber>(native),
                                     std::make_unique<ParakeetTranscriber>(loop, native.log));
    } else {
      auto e1 = std::make_unique<FakeEngine>(loop);
      auto e2 = std::make_unique<FakeEngine>(loop);
      streaming = e1.get();
      accurate = e2.get();
      c.engines.streaming = std::move(e1);
      c.engines.accurate = std::move(e2);
    }
    if (engineKind == Engines::recording) c.engines.prepare = [this](const ModelSet& set, std::set<bool> modes, const std::string& base,
                               NativeTranscriber::Progress progress, NativeTranscriber::PrepareCompletion done) {
      prepares.push_back(PreparedCall{set, modes, base, progress, done});
    };
    if (engineKind == Engines::recording) {
      c.engines.warm = [this](const ModelSet& set, bool speakers) { warms.emplace_back(set.id, speakers); };
      c.engines.unloadAccurateIfIdle = [] { return false; };
    }
    c.library = library.get();
    c.store = store.get();
    c.model = smallSet();
    c.keptRoot = dir / "Meetings";
    c.replayQueue = queue;
    c.pageQueue = pageQueue;
    c.defaults = defaults.get();
    c.permission = permission;
    c.alerts = &alerts;
    c.outputKind = [this] { return output; };
    c.clock = &loop.clock();
    c.log = [this](const std::string& l) { note(l); };
    c.atThemCheck = [this] { atThemCheck.at(); };
    owned = std::make_unique<MeetingAudio>(std::move(c));
    coordinator = owned.get();
    loop.runUntilIdle();
  }

  // Plays `samples` as system audio (the capture cuts them into 1600-sample frames) and
  // waits until the capture thread has handled them.
  void play(const std::vector<float>& samples) {
    ASSERT_TRUE(platform::testing::FakeSystemAudio::deliver(*audio, samples));
    captureQueue->settle();
    settle();
  }
  // Plays `samples` as system audio and waits for the capture thread and the main loop only,
  // leaving the page queue be (a test may hold it busy).
  void deliver(const std::vector<float>& samples) {
    ASSERT_TRUE(platform::testing::FakeSystemAudio::deliver(*audio, samples));
    captureQueue->settle();
    loop.runUntilIdle();
  }
  // Runs the main loop and the page queue until neither has anything left to do.
  void settle() {
    do (void)pageQueue->sync([] {});
    while (loop.runUntilIdle() != 0);
  }
  // A ramp whose every sample differs, so order and loss show.
  static std::vector<float> ramp(size_t n, float from) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i) * 1e-6f;
    return v;
  }
};

// A web view for runs on a real main loop: it finishes each script call on the next turn of
// the loop, as the page's engine does, and hands every message sent to the page (its JSON
// text) to `onMessage` as it reaches the view. Main loop only.
class LiveView final : public platform::WebView {
 public:
  explicit LiveView(platform::MainLoop& loop) : loop_(loop) {}
  ~LiveView() override { *alive_ = false; }

  std::function<void(const std::string& json)> onMessage;

  // Posts `message` as the page posts it; `answered` gets the answer's JSON, or none.
  void post(platform::PageMessage message, std::function<void(std::optional<std::string>)> answered) {
    auto receiver = receivers_.find(message.handler);
    if (receiver == receivers_.end() || !receiver->second) return answered(std::nullopt);
    receiver->second(std::move(message),
                     platform::PageAnswer(answered, [answered](const std::string&) { answered(std::nullopt); }));
  }

  void setMessageReceiver(std::string_view handler, platform::PageMessageReceiver receiver) override {
    receivers_[std::string(handler)] = std::move(receiver);
  }
  void setEvents(platform::WebViewEvents) override {}
  void callAsyncFunction(std::string_view, const std::vector<platform::ScriptArgument>& arguments,
                         std::function<void(platform::ScriptOutcome)> done) override {
    for (const auto& a : arguments)
      if (a.name == "m" && onMessage) onMessage(a.json);
    if (done) loop_.post([alive = alive_, done = std::move(done)] {
        if (*alive) done(platform::ScriptOutcome{});
      });
  }
  void loadUrl(const std::string&) override {}
  void reload() override {}
  std::string currentUrl() const override { return {}; }
  std::string title() const override { return {}; }
  double zoom() const override { return 1; }
  void setZoom(double) override {}
  void setBackgroundColor(double, double, double, double) override {}
  std::optional<platform::ButtonPress> lastButtonPress() const override { return std::nullopt; }
  void* nativeWidget() override { return nullptr; }

 private:
  platform::MainLoop& loop_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::map<std::string, platform::PageMessageReceiver> receivers_;
};

// A page over the real bridge host and a live view, whose requests and events reach the
// coordinator. Made and used on the main loop; ask() and event() from a thread beside it.
struct LivePage : BridgeHostDelegate {
  LivePage(platform::MainLoop& l, MeetingAudio& c)
      : loop(l), coordinator(c), view(l), host(l, BridgeHostOptions{OriginRules(*WebOrigin::from_string(FakePage::kOrigin), false)}) {
    host.attach(&view);
    host.setDelegate(this);
    post(R"({"v":1,"type":"hello","payload":{"bridge":1}})", true, [](auto) {});
  }
  ~LivePage() override {
    host.setDelegate(nullptr);
    host.attach(nullptr);
  }

  void bridgeHostDidReceive(BridgeHost& h, const BridgeMessage& event) override { coordinator.handleEvent(event, h); }
  void bridgeHostHandle(BridgeHost& h, const BridgeMessage& request, BridgeReply reply) override {
    if (!coordinator.handleRequest(request, h, nullptr, reply)) reply.fail("unknown_type");
  }

  // A request as the page sends it; whether its answer was "ok" within `limit`.
  bool ask(const std::string& type, Object payload, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto ok = std::make_shared<std::promise<bool>>();
    auto answer = ok->get_future();
    Object m{{"v", 1}, {"type", type}, {"id", "r" + std::to_string(++ids)}, {"payload", std::move(payload)}};
    loop.post([this, text = to_json_text(Value(m)), ok] {
      post(text, true, [ok](std::optional<std::string> json) {
        auto v = parse_json_text(json.value_or("null"));
        ok->set_value(v && v->if_object() && read_bool(*v->if_object(), "ok").value_or(false));
      });
    });
    return answer.wait_for(limit) == std::future_status::ready && answer.get();
  }
  // An event posted as an object, as the page posts its audio.
  void event(const std::string& type, Object payload) {
    Object m{{"v", 1}, {"type", type}, {"payload", std::move(payload)}};
    loop.post([this, text = to_json_text(Value(m))] { post(text, false, [](auto) {}); });
  }

  platform::MainLoop& loop;
  MeetingAudio& coordinator;
  LiveView view;
  BridgeHost host;
  std::atomic<int> ids = 0;

 private:
  void post(const std::string& json, bool bodyIsText, std::function<void(std::optional<std::string>)> answered) {
    platform::PageMessage message;
    message.handler = "quillet";
    message.isMainFrame = true;
    message.origin = FakePage::kOrigin;
    message.bodyIsText = bodyIsText;
    message.body = json;
    view.post(std::move(message), std::move(answered));
  }
};

// The capture road as the application composes it, over a real main loop: scripted system
// audio (48 kHz stereo unless changed) under the real capture and session on queues of
// their own, the engines given, the page's audio and the kept audio (under `dir`) on a page
// queue. Made, used and destroyed on the main loop's thread.
struct LiveRoad {
  LiveRoad(platform::MainLoop& loop, ModelStore& store, const ModelSet& model, MeetingEngines engines,
           const std::filesystem::path& dir) {
    defaults = std::make_unique<platform::DefaultsStore>(dir / "preferences.json");
    library = std::make_unique<SpeechLibrary>(store, loop, SpeechLibrary::ChoiceStore{[] { return std::nullopt; }, [](const auto&) {}},
                                              [](const std::string&) {});
    const LogFunction quiet = [](const std::string&) {};
    SystemAudioSessionConfig s;
    s.main = &loop;
    s.queue = std::make_shared<platform::SerialQueue>("com.quillet.desktop.systemaudio");
    s.captureQueue = std::make_shared<platform::SerialQueue>("com.quillet.audiohelper.capture");
    s.backend = std::make_unique<platform::testing::FakeSystemAudio>(audio);
    s.permission = std::make_shared<FixedPermission>();
    s.log = quiet;
    MeetingAudioConfig c;
    c.main = &loop;
    c.system = std::make_unique<SystemAudioSession>(std::move(s));
    c.engines = std::move(engines);
    c.library = library.get();
    c.store = &store;
    c.model = model;
    c.keptRoot = dir / "Meetings";
    c.replayQueue = std::make_shared<platform::SerialQueue>("Quillet meeting replay");
    c.pageQueue = pageQueue;
    c.defaults = defaults.get();
    c.permission = std::make_shared<FixedPermission>();
    c.alerts = &alerts;
    c.outputKind = [] { return AudioOutputKind::other; };
    c.log = quiet;
    coordinator = std::make_unique<MeetingAudio>(std::move(c));
  }
  ~LiveRoad() {
    coordinator.reset();
    (void)pageQueue->sync([] {});
    library.reset();
  }

  std::shared_ptr<platform::testing::FakeSystemAudio::Script> audio =
      std::make_shared<platform::testing::FakeSystemAudio::Script>();
  std::shared_ptr<platform::SerialQueue> pageQueue = std::make_shared<platform::SerialQueue>("com.quillet.desktop.pageaudio");
  platform::testing::FakeAlerts alerts;
  std::unique_ptr<platform::DefaultsStore> defaults;
  std::unique_ptr<SpeechLibrary> library;
  std::unique_ptr<MeetingAudio> coordinator;
};

// The application's streaming engine over the generated test models in `models` (shipped
// with it: the store's bundled folder), its core calls timed (TimedCore), under a live road
// and page on `loop`. Made and destroyed on the loop's thread.
struct NativeLiveRoad {
  NativeLiveRoad(platform::MainLoop& loop, const std::filesystem::path& models) : sets(shippedSyntheticSets(models)) {
    const LogFunction quiet = [](const std::string&) {};
    ModelStoreConfig s;
    s.root = dir / "data/models/larkspur";
    s.accurateRoot = dir / "data/models/accurate";
    s.bundledRoot = models;
    s.bundledSets = {sets.small, sets.speakers};
    s.http = platform::makeCurlHttpClient();
    s.main = &loop;
    s.log = quiet;
    store = std::make_unique<ModelStore>(std::move(s));
    NativeTranscriberConfig e;
    e.store = store.get();
    e.main = &loop;
    e.log = quiet;
    e.model = sets.small;
    e.speakerSet = sets.speakers;
    e.makeTranscriber = [](const std::string& path, larkspur::voice::ModelArch arch,
                           const std::vector<larkspur::voice::TranscriberOption>& options) {
      return larkspur::voice::Transcriber::create(path, arch, options, std::nullopt, TimedCore::api());
    };
    auto native = std::make_unique<NativeTranscriber>(e);
    engine = native.get();
    road = std::make_unique<LiveRoad>(loop, *store, sets.small,
                                      MeetingEngines::of(std::move(native), std::make_unique<ParakeetTranscriber>(loop, quiet)),
                                      dir);
    page = std::make_unique<LivePage>(loop, *road->coordinator);
  }
  ~NativeLiveRoad() {
    page.reset();
    road.reset();
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::filesystem::path dir = makeTempDir();
  SyntheticSets sets;
  std::unique_ptr<ModelStore> store;
  NativeTranscriber* engine = nullptr;
  std::unique_ptr<LiveRoad> road;
  std::unique_ptr<LivePage> page;
};

// Runs `loop` on this thread while `driver` runs on a thread beside it; then `teardown` runs
// on the loop, which stops once what that posted has had a moment to run.
inline void runBeside(platform::GlibMainLoop& loop, std::function<void()> driver, std::function<void()> teardown) {
  std::thread side([&] {
    driver();
    loop.post([&] {
      teardown();
      loop.postAfter(std::chrono::milliseconds(200), [&] { loop.quit(); });
    });
  });
  loop.run();
  side.join();
}

}  // namespace quillet::testing
