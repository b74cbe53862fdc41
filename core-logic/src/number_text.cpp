#include "quillet/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace quillet {

std::string format_fixed(double value, int decimals) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  decimals = std::max(decimals, 0);
  // A sign, up to 309 digits before the point, the point and the decimals.
  std::string out(static_cast<std::size_t>(decimals) + 320, '\0');
  const auto result = std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed, decimals);
  out.resize(static_cast<std::size_t>(result.ptr - out.data()));
  return out;
}

}  // namespace quillet
