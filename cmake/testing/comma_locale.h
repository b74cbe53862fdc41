// A locale that writes "0,5" in effect for a test's scope, as in a process that GTK started
// for a German, French or Russian user: the C library's LC_ALL (printf, strtod, localeconv)
// and the C++ global locale (streams made afterwards). The previous ones come back at the end
// of the scope. A test that needs it fails, with the reason, when the locale is not installed
// (scripts/setup generates it): it never passes without having run under it.
//
//   TEST(Parsers, ReadTheSameUnderACommaLocale) {
//     CommaLocale comma;
//     ASSERT_TRUE(comma.active());
//     ...
//   }
//
// The locale is process-wide: only single-threaded test cases (each CTest entry is its own
// process) may switch it.
#pragma once

#include <locale>
#include <string>

namespace quillet::testing {

class CommaLocale {
 public:
  // The locale's name, for LANG or LC_ALL in the environment of a program a test starts.
  static constexpr const char* kName = "de_DE.UTF-8";

  CommaLocale();  // adds a test failure that names the reason when it cannot switch
  ~CommaLocale();
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;

  bool active() const { return active_; }

  // Whether the system has the locale; when not, `why` says what to do.
  static bool available(std::string* why = nullptr);

  // What printf writes in the "C" locale, whatever locale is in effect: the text that
  // locale-free formatters must match.
  static std::string printInC(const char* format, ...) __attribute__((format(printf, 1, 2)));

 private:
  bool active_ = false;
  std::string previousC_;
  std::locale previousCpp_;
};

}  // namespace quillet::testing
