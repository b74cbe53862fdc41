/*
 * Turns a message body into a checked BridgeMessage and builds the objects that go back. Text is
 * measured, then parsed as JSON, then its envelope is checked; a body that is already an object
 * goes straight to the envelope checks. The first check that fails sets the error and ends the
 * parse, and a successful parse leaves the caller's error untouched.
 */
#include "quillet/bridge_message.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "quillet/graphemes.h"
#include "quillet/json_text.h"

namespace quillet {

namespace {

using ParseError = BridgeMessage::ParseError;

// The limit counts graphemes, not bytes, so 64 four-byte emoji pass where 65 letters fail.
bool valid_name(const std::string& s) { return !s.empty() && graphemes_at_most(s, Bridge::max_name_characters); }

// The integer value of "v", the fraction cut toward zero; none for a value that is
// not a number or does not fit 64 bits.
std::optional<int64_t> version_of(const nlohmann::json& v) {
  // is_number_integer is true for unsigned numbers too; those go to the next branch, where a value
  // above INT64_MAX is refused before the cast could make it negative.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    const double t = std::trunc(v.get<double>());
    // The upper bound is exclusive because 2^63 is exact as a double and INT64_MAX is not; the
    // negated form also refuses NaN, for which both comparisons are false.
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return std::nullopt;
    return static_cast<int64_t>(t);
  }
  return std::nullopt;
}

// The envelope checks, in order. `Json` is const for object bodies and mutable for
// parsed texts, whose payload texts are moved rather than copied.
template <typename Json>
std::optional<BridgeMessage> parse_envelope(Json& root, ParseError* error) {
  auto fail = [error](ParseError e) -> std::optional<BridgeMessage> {
    if (error != nullptr) *error = e;
    return std::nullopt;
  };
  if (!root.is_object()) return fail(ParseError::not_an_object);
  BridgeMessage m;

  auto type = root.find("type");
  if (type == root.end() || !type->is_string() || !valid_name(type->template get_ref<const std::string&>())) {
    return fail(ParseError::missing_type);
  }

  auto v = root.find("v");
  std::optional<int64_t> version = v == root.end() ? std::nullopt : version_of(*v);
  // The fraction is already cut, so 0.5 arrives as 0 and is refused, while 2.7 is kept as 2.
  if (!version || *version <= 0) return fail(ParseError::bad_version);
  m.v = *version;
  m.type = type->template get<std::string>();

  auto id = root.find("id");
  if (id != root.end()) {
    if (!id->is_string() || !valid_name(id->template get_ref<const std::string&>())) {
      return fail(ParseError::bad_payload);
    }
    m.id = id->template get<std::string>();
  }

  auto payload = root.find("payload");
  if (payload != root.end() && !payload->is_null()) {
    if (!payload->is_object()) return fail(ParseError::bad_payload);
    std::optional<Value> converted;
    if constexpr (std::is_const_v<Json>) {
      converted = value_from_json(*payload);
    } else {
      // Moving out of root is allowed here because parse_text owns it and nothing reads the
      // payload member afterwards.
      converted = value_from_json(std::move(*payload));
    }
    if (!converted) return fail(ParseError::bad_payload);
    m.payload = std::move(*converted->if_object());
  }
  return m;
}

}  // namespace

int64_t Bridge::negotiate(std::optional<int64_t>) { return version; }

std::optional<BridgeMessage> BridgeMessage::parse_text(std::string_view text, ParseError* error) {
  if (text.size() > Bridge::max_message_bytes) {
    if (error != nullptr) *error = ParseError::too_large;
    return std::nullopt;
  }
  // The JSON parser refuses ill-formed UTF-8, so a text that does not convert
  // losslessly is refused with every other unparsable text.
  nlohmann::json root = json_from_text(text);
  if (root.is_discarded()) {
    if (error != nullptr) *error = ParseError::not_an_object;
    return std::nullopt;
  }
  return parse_envelope(root, error);
}

std::optional<BridgeMessage> BridgeMessage::parse(const nlohmann::json& body, ParseError* error) {
  // Unwraps one level only: a text that itself holds a JSON string ends as not_an_object.
  if (body.is_string()) return parse_text(body.get_ref<const std::string&>(), error);
  return parse_envelope(body, error);
}

Object BridgeMessage::foundation_object() const {
  Object out{{"v", v}, {"type", type}, {"payload", payload}};
  // An absent id is left out rather than written as null, which the parser would refuse with
  // bad_payload.
  if (id) out.emplace("id", *id);
  return out;
}

Object BridgeMessage::reply(std::string_view id, Object payload) {
  return Object{{"v", Bridge::version}, {"type", "reply"}, {"id", id}, {"ok", true}, {"payload", std::move(payload)}};
}

Object BridgeMessage::error_reply(std::string_view id, std::string_view code) {
  return Object{{"v", Bridge::version}, {"type", "reply"}, {"id", id}, {"ok", false}, {"error", code}};
}

}  // namespace quillet
