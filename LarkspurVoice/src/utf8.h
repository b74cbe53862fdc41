// UTF-8 text from bytes the core or a file handed over.
#pragma once

#include <string>
#include <string_view>

namespace larkspur::voice {

// The text with every invalid byte sequence replaced by U+FFFD.
std::string repairUtf8(std::string_view bytes);

}  // namespace larkspur::voice
