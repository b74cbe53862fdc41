// Writing and reading the few parts of freedesktop.org desktop entries that the autostart
// entry uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::platform {

// One argument of an Exec line, ready to be written as the key's value: in double quotes
// with a backslash before '"', '`', '$' and '\', every '%' doubled (the field-code escape),
// then escaped once more as a string value ('\' becomes "\\"). None when the argument holds
// a control character or is not UTF-8: such a value cannot be written as one line.
std::optional<std::string> quoteExecArgument(std::string_view argument);

// A string value as written after "Key=": '\' is "\\", and a space at either end is "\s"
// (readers trim blanks there). The caller has refused control characters.
std::string desktopEntryString(std::string_view text);

// The value of `key` in the "[Desktop Entry]" group of `text`, as written (no unescaping),
// or none. When the key repeats, the last one counts.
std::optional<std::string> desktopEntryValue(std::string_view text, std::string_view key);

}  // namespace quillet::platform
