/*
 * Turns settings into JSON text and back, and dates into UTC text and back. Encoding lays the
 * typed values over the kept unread ones in one object; decoding sorts each member into one group
 * or the other, so a value that cannot be typed still survives a rewrite. A date is stored as a
 * one-member object, which keeps it apart from a plain string. Nothing here touches the disk or
 * holds state between calls.
 */
#include "defaults_file.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <limits>

namespace quillet::platform {
namespace {

using Json = nlohmann::json;

constexpr const char* kDateKey = "date";

Json toJson(const DefaultsValue& value) {
  struct Visitor {
    Json operator()(bool b) const { return Json(b); }
    Json operator()(int64_t i) const { return Json(i); }
    Json operator()(double d) const { return Json(d); }
    Json operator()(const std::string& s) const { return Json(s); }
    Json operator()(Date d) const { return Json{{kDateKey, formatDate(d)}}; }
  };
  return std::visit(Visitor{}, value);
}

// The value `json` holds; none, with `why` saying what it is, when it is of no known kind.
std::optional<DefaultsValue> fromJson(const Json& json, std::string* why) {
  switch (json.type()) {
    case Json::value_t::boolean: return DefaultsValue(json.get<bool>());
    case Json::value_t::number_integer: return DefaultsValue(json.get<int64_t>());
    // The parser gives non-negative integers this type, so an ordinary 5 arrives here and -5 in
    // the case above. 9223372036854775807 is the largest accepted; one more is refused instead of
    // wrapping to a negative number.
    case Json::value_t::number_unsigned: {
      const auto u = json.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        *why = "an integer out of range";
        return std::nullopt;
      }
      return DefaultsValue(static_cast<int64_t>(u));
    }
    case Json::value_t::number_float: return DefaultsValue(json.get<double>());
    case Json::value_t::string: return DefaultsValue(json.get<std::string>());
    case Json::value_t::object: {
      // The order matters: indexing a const object needs the key to exist, and get_ref below needs
      // a string. An object with a second member beside the date is refused, and so kept whole as
      // unread.
      if (json.size() != 1 || !json.contains(kDateKey) || !json[kDateKey].is_string()) {
        *why = "an object that is not a date";
        return std::nullopt;
      }
      auto date = parseDate(json[kDateKey].get_ref<const std::string&>());
      if (!date) {
        *why = "a date that does not read";
        return std::nullopt;
      }
      return DefaultsValue(*date);
    }
    case Json::value_t::null: *why = "null"; return std::nullopt;
    case Json::value_t::array: *why = "a list"; return std::nullopt;
    default: *why = "of no known kind"; return std::nullopt;
  }
}

// Reads exactly `count` digits starting at `at`. On a short text or another character, such as a
// sign or space, it fails and leaves `*out` unset.
bool digits(std::string_view text, size_t at, size_t count, int* out) {
  if (at + count > text.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    v = v * 10 + (text[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string encodeDefaults(const DefaultsMap& values, const UnreadMap& unread) {
  Json object = Json::object();
  for (const auto& [key, value] : unread) {
    // The text came from the parser's own dump; should it not parse, the value is dropped
    // rather than the write failing.
    Json kept = Json::parse(value, nullptr, /*allow_exceptions=*/false);
    if (!kept.is_discarded()) object[key] = std::move(kept);
  }
  // These go second so that their assignment overwrites a kept value with the same key.
  for (const auto& [key, value] : values) object[key] = toJson(value);
  // Invalid UTF-8 in a text is written as U+FFFD rather than failing the whole write.
  return object.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<DecodedDefaults> decodeDefaults(std::string_view text, std::string* why) {
  const Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    *why = text.empty() ? "the file is empty" : "the file is not JSON";
    return std::nullopt;
  }
  if (!json.is_object()) {
    *why = "the file is not a JSON object";
    return std::nullopt;
  }
  DecodedDefaults decoded;
  for (const auto& [key, item] : json.items()) {
    std::string kind;
    if (auto value = fromJson(item, &kind)) {
      decoded.values.emplace(key, std::move(*value));
    } else {
      // Compact text that encodeDefaults can parse again: a member "x": [1, 2] is kept as [1,2]
      // and listed as "x" (a list).
      decoded.unread.emplace(key, item.dump(-1, ' ', false, Json::error_handler_t::replace));
      decoded.leftOut.push_back("\"" + key + "\" (" + kind + ")");
    }
  }
  return decoded;
}

std::string formatDate(Date date) {
  using namespace std::chrono;
  const auto since = date.time_since_epoch();
  // Rounds down, not toward zero, so the fraction is never negative: a quarter second before 1970
  // gives -1 s and 750000000 ns, written as 1969-12-31T23:59:59.750000000Z.
  auto secs = floor<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs).count();
  const std::time_t t = secs.count();
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(nanos));
  return buf;
}

std::optional<Date> parseDate(std::string_view text) {
  int year, month, day, hour, minute, second;
  if (!digits(text, 0, 4, &year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, &month) ||
      text[7] != '-' || !digits(text, 8, 2, &day) || text[10] != 'T' || !digits(text, 11, 2, &hour) ||
      text[13] != ':' || !digits(text, 14, 2, &minute) || text[16] != ':' || !digits(text, 17, 2, &second)) {
    return std::nullopt;
  }
  size_t at = 19;
  long long nanos = 0;
  if (text[at] == '.') {
    ++at;
    int count = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      if (++count > 9) return std::nullopt;
      nanos = nanos * 10 + (text[at] - '0');
      ++at;
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: .5 gives 5 with count 1, and eight more factors of
    // ten make 500000000.
    for (; count < 9; ++count) nanos *= 10;
  }
  // When the digits run to the end of the text, `at` equals its size; the first test catches this
  // before text[at] is read.
  if (at + 1 != text.size() || text[at] != 'Z') return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, where mktime would apply the local zone. It carries excess
  // days over, turning 31 April into 1 May, so the result is converted back and compared with the
  // parsed numbers; `tm` itself may have been rewritten.
  const std::time_t t = timegm(&tm);
  std::tm check{};
  if (!gmtime_r(&t, &check) || check.tm_mday != day || check.tm_mon != month - 1) return std::nullopt;  // 31 April
  using namespace std::chrono;
  return Date(duration_cast<Date::duration>(seconds(t) + nanoseconds(nanos)));
}

}  // namespace quillet::platform
