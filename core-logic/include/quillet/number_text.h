// Numbers written as text for machines (CSS for the toolkit, hand-made JSON): '.' as the
// decimal point and no digit grouping, whatever the locale. The C library's printf follows
// LC_NUMERIC, which GTK sets from the user's environment at start-up ("de_DE" writes "0,5").
#pragma once

#include <string>

namespace quillet {

// `value` with exactly `decimals` digits after the point, rounded as printf's "%.<decimals>f"
// in the "C" locale ("0.500"); "nan", "inf" or "-inf" when not finite.
std::string format_fixed(double value, int decimals);

}  // namespace quillet
