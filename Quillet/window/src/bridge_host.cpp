/*
 * Carries JSON messages between a page and the application. A message from the page passes origin,
 * size and parse checks in receive(); a "hello" then opens the connection, a message with an id
 * goes to the delegate with a BridgeReply, and one without is acknowledged and handed over as an
 * event. The other way, send() and request() run scripts in the attached view and need an earlier
 * hello. Replies may be given on another thread: the shared state behind a BridgeReply posts them
 * to the main loop.
 */
#include "quillet/window/bridge_host.h"

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>

#include "quillet/audiokit/log.h"

namespace quillet {

namespace {

std::string jsonOf(Object object) { return to_json_text(Value(std::move(object))); }

// A random version 4 UUID in its 36-character text form.
std::string newUuid() {
  // Each thread seeds its own generator once, so calls need no lock.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  uint64_t hi = random(), lo = random();
  // The masks fix the version digit to 4 and the top two bits of the low half to binary 10. A low
  // half beginning with hex F becomes 3 after the mask and B after the OR, so the fourth group
  // begins with 8, 9, A or B.
  hi = (hi & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;
  lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
  // 36 characters and the terminating null.
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
  return text;
}

// What a page's answer to a native request means.
PageRequestResult requestResult(const platform::ScriptOutcome& outcome) {
  if (outcome.failed) return std::string("script_error");
  auto value = parse_json_text(outcome.json);
  const Object* answer = value ? value->if_object() : nullptr;
  if (!answer) return std::string("no_reply");
  // Success needs "ok" to be true; a missing payload then counts as an empty object. Without it
  // the page's own error text is the result, or "failed" when it gave none.
  if (read_bool(*answer, "ok") == true) {
    const Object* payload = read_object(*answer, "payload");
    return payload ? *payload : Object{};
  }
  auto error = read_string(*answer, "error");
  return error ? *error : std::string("failed");
}

// The bridge rule on the host's origin rules, whose application origin counts as trusted
// too: in the application it is the production origin; tests serve the page from loopback.
bool bridgeAdmits(const OriginRules& rules, const WebOrigin& origin, bool is_main_frame) {
  // Only the main frame gains from this exception; a sub frame of the same origin still has to
  // pass bridge_allowed().
  if (is_main_frame && origin == rules.app_origin) return true;
  return rules.bridge_allowed(origin, is_main_frame);
}

}  // namespace

// ---- BridgeReply ----

struct BridgeReply::State {
  platform::Executor& main;
  std::string id;
  platform::PageAnswer answer;
  bool answered = false;              // main thread only
  std::atomic<bool> delivering{false};  // an answer is on its way to the main loop

  State(platform::Executor& main, std::string id, platform::PageAnswer answer)
      : main(main), id(std::move(id)), answer(std::move(answer)) {}

  // The last copy went away without an answer: the page hears "unavailable".
  ~State() {
    // Runs on whichever thread drops the last copy, so the answer is posted. It is moved into the
    // task because this state is gone by the time the task runs.
    if (delivering.load() || !answer) return;
    main.post([answer = std::move(answer), id = std::move(id)] {
      answer(jsonOf(BridgeMessage::error_reply(id, "unavailable")));
    });
  }
};

BridgeReply::BridgeReply(platform::Executor& main, std::string id, platform::PageAnswer answer)
    : state_(std::make_shared<State>(main, std::move(id), std::move(answer))) {}

const std::string& BridgeReply::id() const { return state_->id; }

void BridgeReply::send(Object payload) const { deliver(std::move(payload)); }
void BridgeReply::fail(std::string code) const { deliver(std::move(code)); }

// The flag is set before posting, so the destructor adds no "unavailable" to an answer under way.
// The task holds the state alive, and `answered` is tested on the main loop alone, which needs no
// lock: if two copies both send, the task that runs first wins and the other does nothing.
void BridgeReply::deliver(std::variant<Object, std::string> result) const {
  state_->delivering.store(true);
  state_->main.post([state = state_, result = std::move(result)]() mutable {
    if (state->answered) return;
    state->answered = true;
    if (auto* payload = std::get_if<Object>(&result)) {
      state->answer(jsonOf(BridgeMessage::reply(state->id, std::move(*payload))));
    } else {
      state->answer(jsonOf(BridgeMessage::error_reply(state->id, std::get<std::string>(result))));
    }
  });
}

// ---- BridgeHost ----

BridgeHost::BridgeHost(platform::MainLoop& main, BridgeHostOptions options)
    : main_(main), options_(std::move(options)), self_(std::make_shared<BridgeHost*>(this)) {}

BridgeHost::~BridgeHost() {
  *self_ = nullptr;
  // The view must still exist here. QuilletWebView declares its host after its view, so the host
  // is destroyed first.
  if (view_) view_->setMessageReceiver(Bridge::handler_name, nullptr);
}

void BridgeHost::attach(platform::WebView* view) {
  if (view_) view_->setMessageReceiver(Bridge::handler_name, nullptr);
  view_ = view;
  if (!view_) return;
  // The receiver holds no strong reference: once the host is destroyed, either the lock fails or
  // the pointer inside is null, and the message goes no further.
  std::weak_ptr<BridgeHost*> weak = self_;
  view_->setMessageReceiver(Bridge::handler_name, [weak](platform::PageMessage message, platform::PageAnswer answer) {
    auto self = weak.lock();
    if (self && *self) (*self)->receive(message, std::move(answer));
  });
}

void BridgeHost::log(std::string_view line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    audiokit::log(line);
  }
}

void BridgeHost::receive(const platform::PageMessage& message, platform::PageAnswer answer) {
  auto origin = WebOrigin::from_string(message.origin);
  // The origin is judged before the body is looked at, and a refusal carries no error code.
  if (!origin || !bridgeAdmits(options_.originRules, *origin, message.isMainFrame)) return answer(std::nullopt);
  if (message.tooLarge) return answer(std::nullopt);

  std::optional<BridgeMessage> parsed;
  if (message.bodyIsText) {
    parsed = BridgeMessage::parse_text(message.body);
  } else {
    // With exceptions turned off, malformed JSON yields a discarded value, which leaves `parsed`
    // empty.
    auto body = nlohmann::json::parse(message.body, nullptr, false);
    if (!body.is_discarded()) parsed = BridgeMessage::parse(body);
  }
  if (!parsed) return answer(std::nullopt);

  // Handled ahead of the connection test, since a hello is what sets connected_.
  if (parsed->type == "hello") return handleHello(*parsed, answer);

  if (!connected_) {
    if (parsed->id) return answer(jsonOf(BridgeMessage::error_reply(*parsed->id, "not_connected")));
    return answer(std::nullopt);
  }
  if (parsed->id) {
    if (!delegate_) return answer(jsonOf(BridgeMessage::error_reply(*parsed->id, "unavailable")));
    delegate_->bridgeHostHandle(*this, *parsed, BridgeReply(main_, *parsed->id, std::move(answer)));
    return;
  }
  // Answered before the delegate runs, so the page does not wait for the event's handling.
  answer(std::nullopt);
  if (delegate_) delegate_->bridgeHostDidReceive(*this, *parsed);
}

void BridgeHost::handleHello(const BridgeMessage& hello, const platform::PageAnswer& answer) {
  negotiatedVersion_ = Bridge::negotiate(hello.read_int("bridge"));
  webVersion_ = hello.read_string("webVersion");
  Array names;
  for (auto& name : capabilities()) names.emplace_back(std::move(name));
  Object payload{{"bridge", negotiatedVersion_},
                 {"appVersion", options_.appVersion},
                 {"platform", "macos"},
                 {"role", std::string(rawValue(role()))},
                 {"capabilities", std::move(names)}};
  if (hello.id) {
    answer(jsonOf(BridgeMessage::reply(*hello.id, std::move(payload))));
  } else {
    answer(std::nullopt);
  }
  // The reply goes out first, then connected_ is set, then the callbacks run: send() called from a
  // callback would be dropped if the flag were still false. A repeated hello negotiates again and
  // reaches the delegate, but does not fire onConnectionChange.
  bool was_connected = connected_;
  connected_ = true;
  log("Bridge connected (main, web " + webVersion_.value_or("?") + ", bridge v" +
      std::to_string(negotiatedVersion_) + ")");
  if (!was_connected && onConnectionChange) onConnectionChange(true);
  if (delegate_) delegate_->bridgeHostDidReceive(*this, hello);
}

void BridgeHost::send(std::string_view type, Object payload) {
  // Events are dropped, not queued, while there is no connection or view.
  if (!connected_ || !view_) return;
  Object envelope{{"v", negotiatedVersion_}, {"type", std::string(type)}, {"payload", std::move(payload)}};
  view_->callAsyncFunction(kSendScript, {{"m", jsonOf(std::move(envelope))}}, nullptr);
}

// Completion is called with "not_connected" before this returns when there is no page to ask;
// otherwise the page's answer or the timeout ends the request.
void BridgeHost::request(std::string_view type, Object payload, std::chrono::milliseconds timeout,
                         std::function<void(PageRequestResult)> completion) {
  if (!connected_ || !view_) {
    if (completion) completion(std::string("not_connected"));
    return;
  }
  Object envelope{{"v", negotiatedVersion_}, {"type", std::string(type)}, {"id", newUuid()},
                  {"payload", std::move(payload)}};
  struct Pending {
    std::function<void(PageRequestResult)> completion;
    platform::TimerHandle timer;
    bool done = false;
  };
  auto pending = std::make_shared<Pending>();
  pending->completion = std::move(completion);
  auto finish = [pending](PageRequestResult result) {
    // The timer and the script share this flag. With a timeout of 5000 ms, an answer after 5200 ms
    // finds it set and is ignored.
    if (pending->done) return;
    pending->done = true;
    pending->timer.cancel();
    if (pending->completion) pending->completion(std::move(result));
  };
  pending->timer = main_.postAfter(timeout, [finish] { finish(std::string("timeout")); });
  view_->callAsyncFunction(kRequestScript, {{"m", jsonOf(std::move(envelope))}},
                           [finish](platform::ScriptOutcome outcome) { finish(requestResult(outcome)); });
}

// Requests already sent are not ended here; they still finish by answer or timeout. The version is
// cleared even when no connection was open, while the callback fires only on a real change.
void BridgeHost::disconnect() {
  webVersion_.reset();
  if (!connected_) return;
  connected_ = false;
  if (onConnectionChange) onConnectionChange(false);
}

std::vector<std::string> BridgeHost::capabilities() const {
  // Asked anew for each hello; a callback that is not set counts as false.
  return capabilities(options_.helpPresent && options_.helpPresent(),
                      options_.hasBundledModels && options_.hasBundledModels());
}

std::vector<std::string> BridgeHost::capabilities(bool help_present, bool bundled_models) {
  std::vector<std::string> names = {"titlebar",      "menus",          "contextMenu",      "dialogs",
                                    "systemAudio",   "nativeTranscription", "notifications", "recordingPill",
                                    "localAI",       "speechChoice",   "providerSignIn",   "meetingAudioKeep",
                                    "audioOutput",   "helpCommand"};
  if (help_present) names.emplace_back("bundledHelp");
  if (bundled_models) names.emplace_back("bundledSpeechModels");
  return names;
}

}  // namespace quillet
