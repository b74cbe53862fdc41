/*
 * Checks the bridge host's rules without a browser, on a fake view and a loop that moves only when
 * a test runs it. Messages are posted as if by a page, the loop is run until idle, and the answer
 * object shows whether, how often and with what JSON the page was answered. In the other
 * direction, the view records the scripts the host calls, and a test finishes them with an outcome
 * of its choice. Most behaviour depends on a hello having been accepted, so tests usually call
 * connect() first and must then allow for the event, log line and change it leaves behind.
 */
#include "quillet/window/bridge_host.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/fake_web_view.h"
#include "testing/manual_loop.h"

namespace quillet {
namespace {

using platform::testing::FakeWebView;
using platform::testing::ManualLoop;

constexpr char kApp[] = "http://127.0.0.1:8123";

// Keeps the replies unanswered, so a test decides when, from which thread and whether at all they
// are sent. Holding them matters: a request whose last reply copy is dropped gets answered with
// "unavailable".
struct Recorder : BridgeHostDelegate {
  std::vector<BridgeMessage> events;
  std::vector<BridgeMessage> requests;
  std::vector<BridgeReply> replies;
  void bridgeHostDidReceive(BridgeHost&, const BridgeMessage& event) override { events.push_back(event); }
  void bridgeHostHandle(BridgeHost&, const BridgeMessage& request, BridgeReply reply) override {
    requests.push_back(request);
    replies.push_back(std::move(reply));
  }
};

// Missing JSON fails the test but does not stop it. The "null" fallback then gives an empty
// object, as does any JSON that is not an object, so later lookups compare unequal instead of
// dereferencing nothing.
Object parseObject(const std::optional<std::string>& json) {
  EXPECT_TRUE(json.has_value());
  auto value = parse_json_text(json.value_or("null"));
  return value && value->if_object() ? *value->if_object() : Object{};
}

class BridgeHostTest : public ::testing::Test {
 protected:
  // options() runs before host exists, which is fine as its callbacks only capture this and read
  // the other members later. The change callback is set after construction, so changes holds only
  // what a test causes.
  BridgeHostTest() : host(loop, options()) {
    host.attach(&view);
    host.setDelegate(&delegate);
    host.onConnectionChange = [this](bool c) { changes.push_back(c); };
  }

  BridgeHostOptions options() {
    BridgeHostOptions o{OriginRules(*WebOrigin::from_string(kApp), false)};
    o.appVersion = "2.3.1";
    // Both callbacks read the flags when called, so a test can flip help or models after the host
    // is built and see the capabilities follow.
    o.helpPresent = [this] { return help; };
    o.hasBundledModels = [this] { return models; };
    o.log = [this](std::string_view line) { logs.emplace_back(line); };
    return o;
  }

  // Running the loop lets the host deliver the message before this returns. The answer can still
  // be open afterwards, namely when the delegate holds the reply to a request, so it is shared and
  // can be checked again later.
  std::shared_ptr<FakeWebView::Answer> post(const std::string& text, const std::string& origin = kApp) {
    auto answer = view.postText(origin, text);
    loop.runUntilIdle();
    return answer;
  }

  // This hello has no id and therefore no reply value. It leaves one event in delegate.events, one
  // true in changes and one line in logs. A failed assertion here ends only this helper, and the
  // test goes on.
  void connect() {
    post(R"({"v":1,"type":"hello","payload":{"bridge":1,"webVersion":"w1"}})");
    ASSERT_TRUE(host.connected());
  }

  bool help = false, models = false;
  ManualLoop loop;
  FakeWebView view;
  Recorder delegate;
  std::vector<bool> changes;
  std::vector<std::string> logs;
  // Declared last so that it is destroyed first, while the loop, view and delegate it points to
  // still exist.
  BridgeHost host;
};

// The connection is made first so that every null below comes from the sender or the body. An
// accepted request would be held open by the recorder, and one sent before hello would get an
// error object.
TEST_F(BridgeHostTest, RefusedSendersAndBadBodiesGetNullAndReachNoDelegate) {
  connect();
  delegate.events.clear();
  const std::string request = R"({"v":1,"type":"confirm","id":"r1","payload":{}})";
  struct Case {
    std::string origin;
    bool mainFrame;
    std::string body;
  } cases[] = {
      {"http://127.0.0.2:8123", true, request},  // foreign host
      {"http://127.0.0.1:9999", true, request},  // another port is another origin
      {kApp, false, request},                    // subframe
      {"null", true, request},                   // opaque origin
      {"", true, request},
      {kApp, true, "not json"},
      {kApp, true, R"([1,2])"},
      {kApp, true, R"({"v":1})"},
  };
  // The first five cases carry a valid request and vary only the sender; the last three come from
  // the accepted sender with a body that is no JSON, no object, or has no type. Each must still be
  // answered, or the page's promise would hang.
  for (const auto& c : cases) {
    auto answer = view.postText(c.origin, c.body, c.mainFrame);
    loop.runUntilIdle();
    EXPECT_TRUE(answer->answered) << c.origin << " " << c.body;
    EXPECT_FALSE(answer->json.has_value()) << c.origin << " " << c.body;
  }
  EXPECT_TRUE(delegate.requests.empty());
  EXPECT_TRUE(delegate.events.empty());
  EXPECT_TRUE(logs.size() == 1);  // only the hello's line: refusals are not logged
}

TEST_F(BridgeHostTest, TextBodiesAreMeasuredObjectsAreNot) {
  connect();
  // A text of exactly 262144 bytes parses; one byte more does not.
  std::string head = R"({"v":1,"type":"note","payload":{"t":")";
  std::string tail = "\"}}";
  // The frame around the text takes 37 + 3 = 40 bytes, so 262144 - 40 = 262104 letters fill it up
  // to the limit.
  std::string exact = head + std::string(Bridge::max_message_bytes - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(exact.size(), Bridge::max_message_bytes);
  post(exact);
  EXPECT_EQ(delegate.events.size(), 2u);  // hello, note
  std::string over = head + std::string(Bridge::max_message_bytes + 1 - head.size() - tail.size(), 'a') + tail;
  auto answer = post(over);
  EXPECT_FALSE(answer->json.has_value());
  EXPECT_EQ(delegate.events.size(), 2u);

  // The same large message as an object passes; a body over the transport cap does not.
  platform::PageMessage object{"quillet", true, kApp, false, false, over};
  // The body is the 262145-byte message refused just above. It is delivered this time because it
  // is not marked as text, so the count rises from 2 to 3.
  view.post(object);
  loop.runUntilIdle();
  EXPECT_EQ(delegate.events.size(), 3u);
  // A body over the transport cap arrives as a flag with no content. The host has to answer null
  // from the flag alone.
  object.tooLarge = true;
  object.body.clear();
  auto refused = view.post(object);
  loop.runUntilIdle();
  EXPECT_TRUE(refused->answered);
  EXPECT_FALSE(refused->json.has_value());
  EXPECT_EQ(delegate.events.size(), 3u);
}

// Before hello, a request and an event are treated differently: the request has an id to reply to
// and gets an error object, the event gets null. Neither is kept for later.
TEST_F(BridgeHostTest, RequestBeforeHelloIsRefusedThenServed) {
  const std::string request = R"({"v":1,"type":"confirm","id":"r1","payload":{}})";
  auto early = post(request);
  auto reply = parseObject(early->json);
  EXPECT_EQ(reply["ok"], Value(false));
  EXPECT_EQ(reply["error"], Value("not_connected"));
  EXPECT_EQ(reply["id"], Value("r1"));
  EXPECT_TRUE(delegate.requests.empty());

  auto event = post(R"({"v":1,"type":"ready"})");
  EXPECT_TRUE(event->answered);
  EXPECT_FALSE(event->json.has_value());
  EXPECT_TRUE(delegate.events.empty());

  connect();
  post(request);
  // Exactly one request, the repeated one. Had the early one been queued, there would be two.
  ASSERT_EQ(delegate.requests.size(), 1u);
  EXPECT_EQ(delegate.requests[0].type, "confirm");
}

// The host replies with its own bridge version, 1, whatever the page offers, here 7. The web
// version is taken from the page and turns up in the log line.
TEST_F(BridgeHostTest, HelloRepliesConnectsLogsAndTellsTheDelegate) {
  auto answer = post(R"({"v":1,"type":"hello","id":"h1","payload":{"bridge":7,"webVersion":"web-9"}})");
  auto reply = parseObject(answer->json);
  EXPECT_EQ(reply["ok"], Value(true));
  EXPECT_EQ(reply["id"], Value("h1"));
  const Object& payload = *reply["payload"].if_object();
  EXPECT_EQ(payload.at("bridge"), Value(1));
  EXPECT_EQ(payload.at("appVersion"), Value("2.3.1"));
  EXPECT_EQ(payload.at("platform"), Value("macos"));
  EXPECT_EQ(payload.at("role"), Value("main"));
  EXPECT_EQ(payload.at("capabilities").if_array()->size(), 14u);
  EXPECT_EQ(host.webVersion(), "web-9");
  EXPECT_EQ(logs, std::vector<std::string>{"Bridge connected (main, web web-9, bridge v1)"});
  EXPECT_EQ(changes, std::vector<bool>{true});
  ASSERT_EQ(delegate.events.size(), 1u);
  EXPECT_EQ(delegate.events[0].type, "hello");

  // A second hello, without an id: no reply value, a second log line, no second change.
  auto again = post(R"({"v":1,"type":"hello","payload":{}})");
  EXPECT_TRUE(again->answered);
  EXPECT_FALSE(again->json.has_value());
  // The second hello named no web version, so the log shows "?" and not the earlier "web-9". The
  // delegate still gets the event, as each hello may come from a reloaded page.
  EXPECT_EQ(logs.back(), "Bridge connected (main, web ?, bridge v1)");
  EXPECT_EQ(changes, std::vector<bool>{true});
  EXPECT_EQ(delegate.events.size(), 2u);
}

// The fourteen fixed names keep their places and the optional ones are appended, help before
// models. The list is built anew on each call, so clearing models removes its name again.
TEST_F(BridgeHostTest, CapabilitiesListFourteenThenHelpAndModels) {
  auto names = host.capabilities();
  ASSERT_EQ(names.size(), 14u);
  EXPECT_EQ(names.front(), "titlebar");
  EXPECT_EQ(names.back(), "helpCommand");
  help = models = true;
  names = host.capabilities();
  ASSERT_EQ(names.size(), 16u);
  EXPECT_EQ(names[14], "bundledHelp");
  EXPECT_EQ(names[15], "bundledSpeechModels");
  models = false;
  EXPECT_EQ(host.capabilities().back(), "bundledHelp");
}

TEST_F(BridgeHostTest, RepliesAnswerOnceOnTheMainLoopFromAnyThread) {
  connect();
  auto first = post(R"({"v":1,"type":"a","id":"q1","payload":{}})");
  auto second = post(R"({"v":1,"type":"b","id":"q2","payload":{}})");
  ASSERT_EQ(delegate.replies.size(), 2u);

  // Answered twice: only the first answer counts, and only once the main loop runs.
  delegate.replies[0].send({{"x", 1}});
  delegate.replies[0].fail("later");
  // send() only queues the answer. It reaches the page when the loop runs, which is what allows
  // replies from other threads.
  EXPECT_FALSE(first->answered);
  loop.runUntilIdle();
  auto reply = parseObject(first->json);
  EXPECT_EQ(reply["ok"], Value(true));
  EXPECT_EQ(reply["payload"], Value(Object{{"x", 1}}));
  EXPECT_EQ(first->calls, 1);

  // From another thread: it arrives with the request's id on the main loop.
  std::thread worker([reply = delegate.replies[1]] { reply.fail("busy"); });
  worker.join();
  EXPECT_FALSE(second->answered);
  loop.runUntilIdle();
  auto error = parseObject(second->json);
  EXPECT_EQ(error["id"], Value("q2"));
  EXPECT_EQ(error["error"], Value("busy"));
  EXPECT_EQ(error.count("payload"), 0u);
}

// Copies of a reply share one answer. Clearing the recorder's list leaves one copy alive, and only
// when that too is gone does the host answer in the delegate's place, so a page never waits on a
// request nobody holds.
TEST_F(BridgeHostTest, AReplyDroppedUnansweredAnswersUnavailable) {
  connect();
  auto answer = post(R"({"v":1,"type":"a","id":"q1","payload":{}})");
  ASSERT_EQ(delegate.replies.size(), 1u);
  BridgeReply copy = delegate.replies[0];
  delegate.replies.clear();
  loop.runUntilIdle();
  EXPECT_FALSE(answer->answered);  // a copy still lives
  { BridgeReply gone = std::move(copy); }
  loop.runUntilIdle();
  auto reply = parseObject(answer->json);
  EXPECT_EQ(reply["error"], Value("unavailable"));
  EXPECT_EQ(answer->calls, 1);
}

// Without a delegate the connection stays up: the request gets "unavailable", not "not_connected",
// and the event is answered with null as usual.
TEST_F(BridgeHostTest, WithoutADelegateRequestsAreUnavailableAndEventsDropped) {
  connect();
  host.setDelegate(nullptr);
  auto request = post(R"({"v":1,"type":"a","id":"q1","payload":{}})");
  EXPECT_EQ(parseObject(request->json)["error"], Value("unavailable"));
  auto event = post(R"({"v":1,"type":"ready"})");
  EXPECT_TRUE(event->answered);
  EXPECT_FALSE(event->json.has_value());
}

// An event sent before hello is dropped, not queued: after connecting, the first and only script
// call is navigate. The message travels as JSON text in the argument m, not inside the script.
// Detaching the view stops events as well.
TEST_F(BridgeHostTest, EventsReachThePageOnlyWhileConnected) {
  host.send("activated", {});
  EXPECT_TRUE(view.scriptCalls().empty());
  connect();
  host.send("navigate", {{"route", Object{{"view", "today"}}}});
  ASSERT_EQ(view.scriptCalls().size(), 1u);
  const auto& call = view.scriptCalls().front();
  EXPECT_EQ(call.body, BridgeHost::kSendScript);
  auto m = parse_json_text(call.argument("m"));
  ASSERT_TRUE(m && m->if_object());
  EXPECT_EQ(*m, Value(Object{{"v", 1}, {"type", "navigate"}, {"payload", Object{{"route", Object{{"view", "today"}}}}}}));
  host.attach(nullptr);
  host.send("navigate", {});
  EXPECT_EQ(view.scriptCalls().size(), 1u);
}

TEST_F(BridgeHostTest, NativeRequestsEndOnceWithTheirOutcome) {
  using std::chrono::milliseconds;
  std::vector<PageRequestResult> results;
  auto ask = [&] {
    host.request("willQuit", {}, milliseconds(3000), [&](PageRequestResult r) { results.push_back(std::move(r)); });
  };
  ask();  // not connected
  // The callback has already run, although the loop has not: a request without a connection ends
  // inside the call.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(std::get<std::string>(results[0]), "not_connected");
  connect();

  // Pairs what the script call returned with what the requester sees. A failed script gives
  // script_error; a result that is no object, such as null or 4, gives no_reply. An ok answer
  // whose payload is not an object counts as an empty one, and a refusal without a reason becomes
  // "failed".
  struct Case {
    platform::ScriptOutcome outcome;
    PageRequestResult expected;
  } cases[] = {
      {{true, "boom", "null"}, std::string("script_error")},
      {{false, "", "null"}, std::string("no_reply")},
      {{false, "", "4"}, std::string("no_reply")},
      {{false, "", R"({"ok":true,"payload":{"saved":true}})"}, Object{{"saved", true}}},
      {{false, "", R"({"ok":true,"payload":7})"}, Object{}},
      {{false, "", R"({"ok":false,"error":"busy"})"}, std::string("busy")},
      {{false, "", R"({"ok":false})"}, std::string("failed")},
  };
  for (const auto& c : cases) {
    results.clear();
    ask();
    ASSERT_EQ(view.scriptCalls().size(), 1u);
    const auto& call = view.scriptCalls().front();
    EXPECT_EQ(call.body, BridgeHost::kRequestScript);
    auto m = parse_json_text(call.argument("m"));
    EXPECT_EQ(read_string(*m->if_object(), "type"), "willQuit");
    EXPECT_EQ(read_string(*m->if_object(), "id").value_or("").size(), 36u);
    view.finishScript(c.outcome);
    // Goes past the 3000 ms limit after the answer has come in. A timer still active would add a
    // second result.
    loop.advance(milliseconds(5000));
    ASSERT_EQ(results.size(), 1u) << c.outcome.json;
    EXPECT_EQ(results[0], c.expected) << c.outcome.json;
  }

  // A silent page times out; its late answer is ignored.
  results.clear();
  ask();
  // 2999 ms is one short of the limit and must not end the request; the next millisecond reaches
  // 3000 and does.
  loop.advance(milliseconds(2999));
  EXPECT_TRUE(results.empty());
  loop.advance(milliseconds(1));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(std::get<std::string>(results[0]), "timeout");
  view.finishScript({false, "", R"({"ok":true})"});
  EXPECT_EQ(results.size(), 1u);
}

// Disconnecting a host that was never connected reports nothing, since the state did not change.
// After a real disconnect the web version is gone and requests are refused until the next hello.
TEST_F(BridgeHostTest, DisconnectClearsTheWebVersionAndReportsOnlyAChange) {
  host.disconnect();
  EXPECT_TRUE(changes.empty());
  connect();
  host.disconnect();
  EXPECT_FALSE(host.connected());
  EXPECT_FALSE(host.webVersion().has_value());
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
  auto late = post(R"({"v":1,"type":"a","id":"q1","payload":{}})");
  EXPECT_EQ(parseObject(late->json)["error"], Value("not_connected"));
}

}  // namespace
}  // namespace quillet
