// The page bridge envelope: {v, type, id?, payload}, its parser with limits and
// error cases, and the three shapes the native side writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/payload.h"

namespace quillet {

// Protocol constants of the page bridge.
struct Bridge {
  static constexpr int64_t version = 1;
  static constexpr std::string_view handler_name = "quillet";
  // The largest message text that is parsed, in bytes of UTF-8.
  static constexpr size_t max_message_bytes = 262144;
  // The most characters of a "type" or an "id".
  static constexpr size_t max_name_characters = 64;

  // The version to speak with a page that asked for `page_version`: always 1.
  static int64_t negotiate(std::optional<int64_t> page_version);
};

class BridgeMessage {
 public:
  enum class ParseError { not_an_object, missing_type, bad_version, too_large, bad_payload };

  int64_t v = Bridge::version;
  std::string type;
  std::optional<std::string> id;  // present on a request, absent on an event
  Object payload;

  // Parses a message that arrived as JSON text. Texts above
  // `Bridge::max_message_bytes` are refused before any parsing.
  static std::optional<BridgeMessage> parse_text(std::string_view text, ParseError* error = nullptr);

  // Parses a message body as the platform hands it over: a JSON string is a text
  // body (measured and parsed as above), anything else an object graph (not
  // measured).
  static std::optional<BridgeMessage> parse(const nlohmann::json& body, ParseError* error = nullptr);

  // The message as a plain object: {"v", "type", "payload"} and "id" when present.
  Object foundation_object() const;

  // {"v": 1, "type": "reply", "id", "ok": true, "payload"}.
  static Object reply(std::string_view id, Object payload);
  // {"v": 1, "type": "reply", "id", "ok": false, "error"}; never a "payload".
  static Object error_reply(std::string_view id, std::string_view code);

  // The typed readers of payload.h, on `payload`.
  std::optional<std::string> read_string(std::string_view key) const { return quillet::read_string(payload, key); }
  std::optional<bool> read_bool(std::string_view key) const { return quillet::read_bool(payload, key); }
  std::optional<int64_t> read_int(std::string_view key) const { return quillet::read_int(payload, key); }
  std::optional<double> read_double(std::string_view key) const { return quillet::read_double(payload, key); }
  const Object* read_object(std::string_view key) const { return quillet::read_object(payload, key); }
  const Array* read_array(std::string_view key) const { return quillet::read_array(payload, key); }
  std::optional<std::vector<std::string>> read_strings(std::string_view key) const {
    return quillet::read_strings(payload, key);
  }

  friend bool operator==(const BridgeMessage&, const BridgeMessage&) = default;
};

}  // namespace quillet
