#include "larkspur-utils/number_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace larkspur {
namespace {

bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether a number that from_chars found outside the type's range is too large rather than
// too small. Its magnitude is 0.d... times the radix to the power of the first significant
// digit's place plus the exponent: at least 1 when too large, far below 1 when too small.
bool too_large(const char* first, const char* last, bool hex) {
  const auto digit = hex ? is_hex_digit : is_decimal_digit;
  long long place = 0;  // digits before the point from the first significant one, or minus the zeros after it
  bool significant = false;
  const char* p = first;
  for (; p < last && digit(*p); ++p) {
    significant = significant || *p != '0';
    if (significant) ++place;
  }
  if (p < last && *p == '.') {
    for (++p; p < last && digit(*p); ++p) {
      if (significant) continue;
      if (*p == '0') {
        --place;
      } else {
        significant = true;
      }
    }
  }
  long long exponent = 0;
  if (p < last && (hex ? (*p == 'p' || *p == 'P') : (*p == 'e' || *p == 'E'))) {
    ++p;
    const bool negative = p < last && *p == '-';
    if (p < last && (*p == '-' || *p == '+')) ++p;
    if (std::from_chars(p, last, exponent).ec == std::errc::result_out_of_range) {
      exponent = std::numeric_limits<long long>::max();
    }
    if (negative) exponent = -exponent;
  }
  // A hexadecimal digit is four bits and its exponent counts bits.
  return hex ? exponent > -4 * place : exponent > -place;
}

template <typename T>
NumberPrefix<T> read_prefix(std::string_view text) {
  const char* const end = text.data() + text.size();
  const char* p = text.data();
  while (p < end && is_c_space(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  // from_chars takes a minus of its own: a second sign is no number.
  if (p == end || *p == '-' || *p == '+') return {};
  const bool hex = end - p >= 3 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
                   (is_hex_digit(p[2]) || (p[2] == '.' && end - p >= 4 && is_hex_digit(p[3])));
  const char* digits = hex ? p + 2 : p;
  NumberPrefix<T> out;
  const auto [stop, error] =
      std::from_chars(digits, end, out.value, hex ? std::chars_format::hex : std::chars_format::general);
  if (error == std::errc::invalid_argument) return {};
  if (error == std::errc::result_out_of_range) {
    out.out_of_range = true;
    out.value = too_large(digits, stop, hex) ? std::numeric_limits<T>::infinity() : T(0);
  }
  if (negative) out.value = -out.value;
  out.length = static_cast<std::size_t>(stop - text.data());
  return out;
}

}  // namespace

NumberPrefix<float> read_float_prefix(std::string_view text) { return read_prefix<float>(text); }
NumberPrefix<double> read_double_prefix(std::string_view text) { return read_prefix<double>(text); }

std::string format_general(double value, int precision) {
  // printf's spellings, which to_chars does not use.
  if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (precision < 0) precision = 6;  // as printf takes a negative precision
  // The longest form: a sign, the digits, the point and a five-character exponent, or four
  // zeros after "0." before the digits.
  std::string out(static_cast<std::size_t>(precision) + 16, '\0');
  const auto result = std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::general, precision);
  out.resize(static_cast<std::size_t>(result.ptr - out.data()));
  return out;
}

}  // namespace larkspur
