// Numbers as text that machines read and write (option values, configuration texts, lines
// that tools compare): '.' is the decimal point and digits are never grouped, whatever the
// locale. The C library's strtod and printf follow LC_NUMERIC, which the program that loads
// this library may set from its user's environment (a GTK program does, and "de_DE" writes
// "0,5"); these never look at the locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkspur {

template <typename T>
struct NumberPrefix {
  T value = 0;              // 0 when there is no number
  std::size_t length = 0;   // characters read, leading white space included; 0: no number
  bool out_of_range = false;  // too large (value is ±infinity) or too small (value is ±0)
};

// Reads the longest number at the start of `text` in the forms strtod reads in the "C"
// locale: leading white space, an optional sign, then decimal digits with an optional '.'
// and exponent, "0x" hexadecimal digits with an optional '.' and binary exponent, "inf",
// "infinity" or "nan" (any case).
NumberPrefix<float> read_float_prefix(std::string_view text);
NumberPrefix<double> read_double_prefix(std::string_view text);

// `value` as printf writes it with "%.<precision>g" in the "C" locale.
std::string format_general(double value, int precision = 6);

}  // namespace larkspur
