#include "larkspur-utils/number_text.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comma_locale.h"

namespace larkspur {
namespace {

using quillet::testing::CommaLocale;

// What the C library reads in the "C" locale: the forms these readers keep, whatever the
// process's locale is.
struct CReference {
  CReference() : c(::newlocale(LC_ALL_MASK, "C", nullptr)) {}
  ~CReference() { ::freelocale(c); }
  template <typename T>
  NumberPrefix<T> read(const std::string& text) const {
    char* end = nullptr;
    errno = 0;
    NumberPrefix<T> out;
    if constexpr (std::is_same_v<T, float>) {
      out.value = ::strtof_l(text.c_str(), &end, c);
    } else {
      out.value = ::strtod_l(text.c_str(), &end, c);
    }
    out.length = static_cast<std::size_t>(end - text.c_str());
    // Only a result that leaves the range or rounds to zero counts: the C library also
    // reports results that land among the subnormal numbers, which stay usable.
    out.out_of_range = errno == ERANGE && (std::isinf(out.value) || out.value == 0);
    return out;
  }
  locale_t c;
};

const char* const kTexts[] = {
    "0.5", "0.0619375", "0.016875", "-0.6", "+.5", "5.", "  \t\n-1e2", "1E+3x", "2.5abc", "1,5", "0,016875",
    "00000.000001e5", "123456789012345678901234567890", "0.1e-2", "1e", "1e+", "1e-x", ".", "-.", "+", "-", "",
    " ", "--1", "+-1", "-+1", "abc", "0x10", "-0X1.8p1", "0x.8", "0x", "0xg", "0x1p-2000", "0x1p99999",
    "inf", "-Infinity", "infinit", "NaN", "nan(123)", "-nan", "1e999", "-1e999", "1e-999", "-1e-999",
    "1e-46", "1e-40", "3.5e38", "3.4e38", "1e-320", "1e-400", "1e99999999999999999999999",
    "1e-99999999999999999999999", "0.0000000000000000000000000000000000000000000000001e-300",
    "100000000000000000000000000000000000000000e300",
};

template <typename T>
void expect_same_as_c(const CReference& reference, NumberPrefix<T> (*read)(std::string_view)) {
  for (const char* text : kTexts) {
    const NumberPrefix<T> want = reference.read<T>(text);
    const NumberPrefix<T> got = read(text);
    EXPECT_EQ(got.length, want.length) << '"' << text << '"';
    EXPECT_EQ(got.out_of_range, want.out_of_range) << '"' << text << '"';
    if (std::isnan(want.value)) {
      EXPECT_TRUE(std::isnan(got.value)) << '"' << text << '"';
    } else {
      EXPECT_EQ(std::memcmp(&got.value, &want.value, sizeof(T)), 0)
          << '"' << text << "\" read as " << got.value << ", the C library reads " << want.value;
    }
  }
}

// Both readers read the C library's forms in the "C" locale, and still do so while the
// process runs under a locale whose decimal point is a comma.
TEST(NumberText, ReadsWhatStrtodReadsInTheCLocaleUnderEveryLocale) {
  const CReference reference;
  {
    SCOPED_TRACE("C locale");
    expect_same_as_c<float>(reference, read_float_prefix);
    expect_same_as_c<double>(reference, read_double_prefix);
  }
  CommaLocale comma;
  ASSERT_TRUE(comma.active());
  SCOPED_TRACE("comma locale");
  expect_same_as_c<float>(reference, read_float_prefix);
  expect_same_as_c<double>(reference, read_double_prefix);
}

TEST(NumberText, WritesWhatPrintfWritesInTheCLocaleUnderEveryLocale) {
  CommaLocale comma;
  ASSERT_TRUE(comma.active());
  for (const double value : {0.0, -0.0, 0.5, -1.25e-7, 1e-5, 123456.0, 1234567.0, 0.000123456789, 1e300, 2.0 / 3.0,
                             double(INFINITY), -double(INFINITY), double(NAN)}) {
    for (const int precision : {6, 1, 0, 17, 30}) {
      EXPECT_EQ(format_general(value, precision), CommaLocale::printInC("%.*g", precision, value)) << precision;
    }
  }
  EXPECT_EQ(format_general(0.000123), "0.000123");
}

}  // namespace
}  // namespace larkspur
