// Readers of option values; each throws std::runtime_error quoting the text as given.
#pragma once

#include <cstdint>
#include <string>

namespace larkspur {

bool bool_from_string(const std::string& text);
bool bool_from_string(const char* text);
float float_from_string(const std::string& text);
float float_from_string(const char* text);
int32_t int32_from_string(const std::string& text);
// A negative number is refused rather than wrapped to a huge size.
uint64_t size_t_from_string(const std::string& text);

}  // namespace larkspur
