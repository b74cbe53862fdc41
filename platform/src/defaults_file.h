// The text form of the settings file: a JSON object of key to value.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/platform/defaults_store.h"

namespace quillet::platform {

using DefaultsMap = std::map<std::string, DefaultsValue, std::less<>>;

// Files larger than this are not read: no settings file comes near it.
inline constexpr size_t kMaxDefaultsFileBytes = 16 * 1024 * 1024;

std::string encodeDefaults(const DefaultsMap& values);

// None, with `why` set, when `text` is not a JSON object whose every value is of a known kind.
std::optional<DefaultsMap> decodeDefaults(std::string_view text, std::string* why);

// "2024-05-01T12:00:00.123456789Z", always UTC with nine fraction digits.
std::string formatDate(Date date);
// Reads exactly the form formatDate writes (the fraction may have 0 to 9 digits).
std::optional<Date> parseDate(std::string_view text);

}  // namespace quillet::platform
