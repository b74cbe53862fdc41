/*
 * Turns option text into booleans, floats and integers. A boolean must match as a whole, while the
 * numeric readers take the leading number and ignore whatever follows it. The const char*
 * overloads reject null and then forward to the std::string ones, and every refusal made here is a
 * std::runtime_error.
 */
#include "larkspur-utils/value_parsers.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "larkspur-utils/number_text.h"
#include "larkspur-utils/string_utils.h"

namespace larkspur {
namespace {

constexpr const char* kNoNumber = "no number found";
constexpr const char* kOutOfRange = "number out of range";

[[noreturn]] void fail(const char* type, const std::string& text, const char* reason) {
  throw std::runtime_error(std::string("Invalid ") + type + " string: '" + text + "': " + reason);
}

}  // namespace

bool bool_from_string(const std::string& text) {
  // Case is folded but blanks are not trimmed, so "true " matches no word and throws.
  const std::string lower = to_lowercase(text);
  if (lower == "true" || lower == "1") return true;
  if (lower == "false" || lower == "0") return false;
  throw std::runtime_error("Invalid boolean string: '" + text + "'");
}

bool bool_from_string(const char* text) {
  if (text == nullptr) throw std::runtime_error("Invalid boolean string: nullptr");
  return bool_from_string(std::string(text));
}

float float_from_string(const std::string& text) {
  // Read with '.' as the decimal point whatever the host program's locale says.
  const NumberPrefix<float> number = read_float_prefix(text);
  // The length tells "abc" from a real "0"; the value alone could not.
  if (number.length == 0) fail("float", text, kNoNumber);
  // Underflow rounds towards zero and is kept; only overflow leaves the float range.
  if (number.out_of_range && std::isinf(number.value)) fail("float", text, kOutOfRange);
  return number.value;
}

float float_from_string(const char* text) {
  if (text == nullptr) throw std::runtime_error("Invalid float string: nullptr");
  return float_from_string(std::string(text));
}

int32_t int32_from_string(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtol leaves errno alone on success, so an old ERANGE would otherwise reject a good number.
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  if (end == begin) fail("int32_t", text, kNoNumber);
  // Where long has 64 bits, 3000000000 parses without ERANGE and only the comparisons catch it; a
  // 32-bit long reports ERANGE instead.
  if (errno == ERANGE || value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    fail("int32_t", text, kOutOfRange);
  }
  return static_cast<int32_t>(value);
}

uint64_t size_t_from_string(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(begin, &end, 10);
  if (end == begin) fail("size_t", text, kNoNumber);
  if (errno == ERANGE) fail("size_t", text, kOutOfRange);
  // strtoul negates a leading minus in unsigned arithmetic: "-1" would become the largest size.
  const char* digits = begin;
  while (*digits != '\0' && std::strchr(" \t\n\v\f\r", *digits) != nullptr) ++digits;
  // "-0" passes because its value is 0, while "-8192" has wrapped to a nonzero value and is
  // refused.
  if (*digits == '-' && value != 0) fail("size_t", text, "negative number");
  return value;
}

}  // namespace larkspur
