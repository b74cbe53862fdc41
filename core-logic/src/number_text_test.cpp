#include "quillet/number_text.h"

#include <gtest/gtest.h>

#include <cmath>

#include "comma_locale.h"

namespace quillet {
namespace {

// printf's "%.Nf" in the "C" locale, under a locale that writes "0,5".
TEST(NumberText, FixedIsPrintfInTheCLocaleUnderEveryLocale) {
  testing::CommaLocale comma;
  ASSERT_TRUE(comma.active());
  for (const double v : {0.0, -0.0, 1.0, 0.5, 0.0005, 0.0015, 2.675, -1234567.891, 1e20, 1e300, 1.0 / 3.0}) {
    for (const int d : {0, 1, 3, 6, 20}) EXPECT_EQ(format_fixed(v, d), testing::CommaLocale::printInC("%.*f", d, v)) << d;
  }
  EXPECT_EQ(format_fixed(1.0, 3), "1.000");
  EXPECT_EQ(format_fixed(NAN, 3), "nan");
  EXPECT_EQ(format_fixed(-INFINITY, 3), "-inf");
}

}  // namespace
}  // namespace quillet
