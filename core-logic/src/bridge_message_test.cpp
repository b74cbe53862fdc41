/*
 * Feeds texts and ready-made JSON objects to the parser and compares either the error or the
 * fields that come out, then compares the built objects with their exact JSON text. Most refusals
 * go through error_of, and size cases get their input from message_of_size. Name length, text size
 * and nesting depth are each tried at the last accepted value and just past it.
 */
#include "quillet/bridge_message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace quillet {
namespace {

using PE = BridgeMessage::ParseError;

// None means that the text was accepted. The error is read only after a failed parse, since a
// successful one does not write it.
std::optional<PE> error_of(std::string_view text) {
  PE e{};
  if (BridgeMessage::parse_text(text, &e)) return std::nullopt;
  return e;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A message text of exactly `bytes` UTF-8 bytes, padded inside the payload.
std::string message_of_size(size_t bytes) {
  // Head and tail take 36 and 3 bytes, so a size of 100 gets 61 letters of padding. A size below
  // 39 would wrap the unsigned subtraction.
  const std::string head = R"({"v":1,"type":"t","payload":{"pad":")", tail = "\"}}";
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

// Some rows break more than one rule to pin down which error wins. The row of 64 emoji holds 256
// bytes and still passes, which shows that names are not measured in bytes. The last row nests
// 5000 arrays under an unknown key and passes, because only the payload is converted and so held
// to the depth limit.
TEST(BridgeMessage, RefusesEachBadEnvelopeWithItsError) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  struct Case {
    std::string text;
    std::optional<PE> error;
  } cases[] = {
      {"[1]", PE::not_an_object},
      {R"("hello")", PE::not_an_object},
      {"not json", PE::not_an_object},
      {"{\"v\":1,\"type\":\"\xFF\"}", PE::not_an_object},  // ill-formed UTF-8
      {"", PE::not_an_object},
      // A raw NUL is no JSON; the parser used to stop there and take what came before.
      {std::string(R"({"type":"x","v":1})") + '\0' + R"({"type":"y","v":1})", PE::not_an_object},
      {std::string(R"({"type":"x","v":1})") + '\0' + "\xFF", PE::not_an_object},
      {R"({"v":1})", PE::missing_type},
      {R"({})", PE::missing_type},  // "type" is tested before "v"
      {R"({"type":"","v":1})", PE::missing_type},
      {R"({"type":5,"v":1})", PE::missing_type},
      {R"({"type":")" + std::string(65, 'a') + R"(","v":1})", PE::missing_type},
      {R"({"type":")" + repeat(emoji, 64) + R"(","v":1})", std::nullopt},
      {R"({"type":"t","v":true})", PE::bad_version},
      {R"({"type":"t","v":"1"})", PE::bad_version},
      {R"({"type":"t","v":0})", PE::bad_version},
      {R"({"type":"t","v":-3})", PE::bad_version},
      {R"({"type":"t","v":0.5})", PE::bad_version},
      {R"({"type":"t"})", PE::bad_version},
      {R"({"type":"t","v":null})", PE::bad_version},
      {R"({"type":"t","v":1,"id":null})", PE::bad_payload},
      {R"({"type":"t","v":1,"id":7})", PE::bad_payload},
      {R"({"type":"t","v":1,"id":""})", PE::bad_payload},
      {R"({"type":"t","v":1,"id":")" + std::string(65, 'i') + "\"}", PE::bad_payload},
      {R"({"type":"t","v":1,"id":")" + std::string(64, 'i') + "\"}", std::nullopt},
      {R"({"type":"t","v":1,"payload":[1]})", PE::bad_payload},
      {R"({"type":"t","v":1,"payload":"x"})", PE::bad_payload},
      {R"({"type":"t","v":1,"payload":null})", std::nullopt},
      {R"({"type":"t","v":0,"id":7,"payload":[1]})", PE::bad_version},  // checks run in order
      {R"({"type":"t","v":1,"id":7,"payload":[1]})", PE::bad_payload},
      {R"({"type":"t","v":1,"other":)" + std::string(5000, '[') + std::string(5000, ']') + "}", std::nullopt},
  };
  // The cut keeps a failure readable, as the nested row alone runs past 10000 characters.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text.substr(0, 120);
}

// Regression: a version too large for a 64-bit integer was converted anyway, which
// traps or wraps depending on the platform.
TEST(BridgeMessage, VersionBeyondSixtyFourBitsIsBadVersionNotAWrappedNumber) {
  // The first two arrive as floating-point numbers and 18446744073709551615 as an unsigned
  // integer, so both range checks of version_of are met. The two accepted values lie inside the
  // range: INT64_MAX itself, and 9.2e18 against a limit near 9.22e18.
  EXPECT_EQ(error_of(R"({"type":"t","v":1e300})"), PE::bad_version);
  EXPECT_EQ(error_of(R"({"type":"t","v":9.3e18})"), PE::bad_version);
  EXPECT_EQ(error_of(R"({"type":"t","v":18446744073709551615})"), PE::bad_version);
  EXPECT_EQ(BridgeMessage::parse_text(R"({"type":"t","v":9223372036854775807})")->v, INT64_MAX);
  EXPECT_EQ(BridgeMessage::parse_text(R"({"type":"t","v":9.2e18})")->v, 9200000000000000000);
}

TEST(BridgeMessage, ReadsTheEnvelope) {
  auto m = BridgeMessage::parse_text(R"({"v":2.7,"type":"transcribe.audio","id":"r1",
                                         "payload":{"n":3,"d":3.0,"list":[true,null,{"k":"x"}]}})");
  // Stops the test on a refusal, since the lines below dereference the result.
  ASSERT_TRUE(m);
  EXPECT_EQ(m->v, 2);
  EXPECT_EQ(m->type, "transcribe.audio");
  EXPECT_EQ(m->id, "r1");
  EXPECT_EQ(m->payload, (Object{{"n", 3}, {"d", 3.0}, {"list", Array{true, nullptr, Object{{"k", "x"}}}}}));
  EXPECT_EQ(m->read_int("d"), 3);

  auto event = BridgeMessage::parse_text(R"({"v":1,"type":"state"})");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->id, std::nullopt);
  EXPECT_TRUE(event->payload.empty());
}

TEST(BridgeMessage, MeasuresTextBodiesOnly) {
  EXPECT_TRUE(BridgeMessage::parse_text(message_of_size(Bridge::max_message_bytes)));
  EXPECT_EQ(error_of(message_of_size(Bridge::max_message_bytes + 1)), PE::too_large);
  // Not JSON at all, yet the error is too_large: the size is checked before any parsing.
  EXPECT_EQ(error_of(std::string(Bridge::max_message_bytes + 1, '!')), PE::too_large);

  // The same message as an object graph is not measured; as a JSON string it is.
  const nlohmann::json object = nlohmann::json::parse(message_of_size(Bridge::max_message_bytes + 1000));
  auto m = BridgeMessage::parse(object);
  ASSERT_TRUE(m);
  EXPECT_GT(m->read_string("pad")->size(), Bridge::max_message_bytes);
  PE e{};
  EXPECT_FALSE(BridgeMessage::parse(nlohmann::json(message_of_size(Bridge::max_message_bytes + 1)), &e));
  EXPECT_EQ(e, PE::too_large);
  EXPECT_TRUE(BridgeMessage::parse(nlohmann::json(message_of_size(Bridge::max_message_bytes))));
  EXPECT_FALSE(BridgeMessage::parse(nlohmann::json::array({1}), &e));
  EXPECT_EQ(e, PE::not_an_object);
}

TEST(BridgeMessage, ObjectBodiesWithValuesThatAreNoJsonAreRefused) {
  nlohmann::json body = {{"v", 1}, {"type", "t"}, {"payload", {{"a", {1, 2}}}}};
  // Binary values cannot come from JSON text, so the body has to be built in memory to reach this
  // refusal.
  body["payload"]["a"][1] = nlohmann::json::binary({0xDE, 0xAD});  // a data object deep inside
  BridgeMessage::ParseError e{};
  EXPECT_FALSE(BridgeMessage::parse(body, &e));
  EXPECT_EQ(e, PE::bad_payload);
}

// Regression: the payload conversion followed the page's nesting with one native
// call per level, so a deep enough payload could overflow the stack.
TEST(BridgeMessage, DeeplyNestedPayloadIsBadPayloadNotAStackOverflow) {
  auto nested = [](int levels) {
    return R"({"v":1,"type":"t","payload":{"a":)" + std::string(levels, '[') + std::string(levels, ']') + "}}";
  };
  // The payload object is itself one level, so kMaxValueDepth - 1 arrays inside it reach the limit
  // exactly and one more goes past it.
  EXPECT_TRUE(BridgeMessage::parse_text(nested(kMaxValueDepth - 1)));
  EXPECT_EQ(error_of(nested(kMaxValueDepth)), PE::bad_payload);
  // These 240000 brackets must still fit the size limit, or the error would be too_large instead.
  EXPECT_EQ(error_of(nested(120000)), PE::bad_payload);

  nlohmann::json deep = nlohmann::json::array();
  // Each turn wraps the array in another, ending at 1001 levels; the move avoids copying the whole
  // nest every time.
  for (int i = 0; i < 1000; ++i) deep = nlohmann::json::array({std::move(deep)});
  BridgeMessage::ParseError e{};
  EXPECT_FALSE(BridgeMessage::parse({{"v", 1}, {"type", "t"}, {"payload", {{"a", std::move(deep)}}}}, &e));
  EXPECT_EQ(e, PE::bad_payload);
}

// The expected texts list their keys alphabetically, whatever order the builders name them in. The
// event carries no id and the request does, while a reply adds "ok" with either a payload or an
// error.
TEST(BridgeMessage, WritesItsThreeShapes) {
  const BridgeMessage event{1, "navigate", std::nullopt, Object{{"route", Object{{"view", "settings"}}}}};
  EXPECT_EQ(to_json_text(event.foundation_object()), R"({"payload":{"route":{"view":"settings"}},"type":"navigate","v":1})");
  const BridgeMessage request{1, "willQuit", "n1", {}};
  EXPECT_EQ(to_json_text(request.foundation_object()), R"({"id":"n1","payload":{},"type":"willQuit","v":1})");
  EXPECT_EQ(to_json_text(BridgeMessage::reply("r1", {})), R"({"id":"r1","ok":true,"payload":{},"type":"reply","v":1})");
  EXPECT_EQ(to_json_text(BridgeMessage::error_reply("r1", "not_connected")),
            R"({"error":"not_connected","id":"r1","ok":false,"type":"reply","v":1})");

  // What the native side writes parses back to the same message.
  EXPECT_EQ(BridgeMessage::parse_text(to_json_text(event.foundation_object())), event);
  // The argument, given or not, has no effect on the answer.
  EXPECT_EQ(Bridge::negotiate(std::nullopt), 1);
  EXPECT_EQ(Bridge::negotiate(7), 1);
}

}  // namespace
}  // namespace quillet
