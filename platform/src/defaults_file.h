// The text form of the settings file: a JSON object of key to value.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/platform/defaults_store.h"

namespace quillet::platform {

using DefaultsMap = std::map<std::string, DefaultsValue, std::less<>>;

// Files larger than this are not read: no settings file comes near it.
inline constexpr size_t kMaxDefaultsFileBytes = 16 * 1024 * 1024;

// Values in the file of a kind this version does not read (null, a list, an object that is
// not a date, an integer out of range, a date that does not read), as a later version may
// write them: left out of the settings but kept, key to compact JSON text, so that writing
// the file back does not lose them.
using UnreadMap = DefaultsStore::UnreadMap;

struct DecodedDefaults {
  DefaultsMap values;
  UnreadMap unread;
  std::vector<std::string> leftOut;  // `"key" (what it is)` for each unread value, for the log
};

// The file's text: every value, and every kept unread value under its own key (a key in
// both maps is written with its value from `values`).
std::string encodeDefaults(const DefaultsMap& values, const UnreadMap& unread = {});

// None, with `why` set, when `text` is not a JSON object (not JSON at all, empty, or JSON
// of another kind). Values of no known kind do not spoil the rest: they come back in `unread`.
std::optional<DecodedDefaults> decodeDefaults(std::string_view text, std::string* why);

// "2024-05-01T12:00:00.123456789Z", always UTC with nine fraction digits.
std::string formatDate(Date date);
// Reads exactly the form formatDate writes (the fraction may have 0 to 9 digits).
std::optional<Date> parseDate(std::string_view text);

}  // namespace quillet::platform
