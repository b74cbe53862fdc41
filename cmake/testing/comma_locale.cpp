/*
 * Switches the whole process to a comma-decimal locale for an object's lifetime. The constructor
 * probes the locale, saves the C and C++ settings, switches and checks the result; the destructor
 * restores them only if that succeeded. printInC is independent of this and changes the calling
 * thread alone.
 */
#include "comma_locale.h"

#include <gtest/gtest.h>
#include <langinfo.h>
#include <locale.h>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace quillet::testing {

bool CommaLocale::available(std::string* why) {
  locale_t probe = ::newlocale(LC_ALL_MASK, kName, nullptr);
  if (probe == nullptr) {
    if (why) {
      *why = std::string("the locale ") + kName +
             " is not installed: run scripts/setup (it adds the locales package and generates it)";
    }
    return false;
  }
  // Copied before freelocale, as the returned text belongs to the locale.
  const std::string point = ::nl_langinfo_l(RADIXCHAR, probe);
  ::freelocale(probe);
  if (point != ",") {
    if (why) *why = std::string("the locale ") + kName + " writes '" + point + "' as its decimal point, not ','";
    return false;
  }
  return true;
}

std::string CommaLocale::printInC(const char* format, ...) {
  locale_t c = ::newlocale(LC_ALL_MASK, "C", nullptr);
  const locale_t previous = ::uselocale(c);  // this thread only
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  // The first pass only measures and uses up args, hence the copy for the second. "%.1f" with 0.5
  // measures 3, gets 4 bytes for the terminator, and pop_back leaves "0.5".
  std::string out(static_cast<std::size_t>(std::vsnprintf(nullptr, 0, format, args)) + 1, '\0');
  va_end(args);
  std::vsnprintf(out.data(), out.size(), format, again);
  va_end(again);
  out.pop_back();
  ::uselocale(previous);
  ::freelocale(c);
  return out;
}

CommaLocale::CommaLocale() {
  std::string why;
  if (!available(&why)) {
    ADD_FAILURE() << why;
    return;
  }
  previousC_ = std::setlocale(LC_ALL, nullptr);
  previousCpp_ = std::locale::global(std::locale(kName));  // also sets the C library's LC_ALL
  if (std::strcmp(std::localeconv()->decimal_point, ",") != 0) {
    ADD_FAILURE() << "the C library's decimal point is '" << std::localeconv()->decimal_point << "' under " << kName;
    std::locale::global(previousCpp_);
    std::setlocale(LC_ALL, previousC_.c_str());
    return;
  }
  active_ = true;
}

CommaLocale::~CommaLocale() {
  if (!active_) return;
  // Goes first because it may also set the C locale, which the next line then puts back exactly.
  std::locale::global(previousCpp_);
  std::setlocale(LC_ALL, previousC_.c_str());
}

}  // namespace quillet::testing
