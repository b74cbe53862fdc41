/*
 * Checks the option readers by their results and by the exact wording of their errors. The error
 * cases run through error_of, which turns a throw into a string, so one comparison proves both
 * that the call failed and why. The last test repeats float reading while a decimal-comma locale
 * is active.
 */
#include "larkspur-utils/value_parsers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>

#include "comma_locale.h"

namespace larkspur {
namespace {

// A call that does not throw yields a marker no expected message equals, so a missing error fails
// the comparison. Other exception types pass through to the test framework.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(ValueParsers, BooleansAcceptFourWordsInAnyCase) {
  // The explicit std::string picks the string overload; the plain literal at the end of this test
  // goes through the const char* one.
  for (const char* yes : {"true", "TRUE", "1", "True"}) EXPECT_TRUE(bool_from_string(std::string(yes))) << yes;
  for (const char* no : {"false", "False", "0"}) EXPECT_FALSE(bool_from_string(std::string(no))) << no;
  for (const char* bad : {"yes", "on", "true ", " 1", ""}) {
    EXPECT_EQ(error_of([&] { bool_from_string(std::string(bad)); }), std::string("Invalid boolean string: '") + bad + "'");
  }
  EXPECT_EQ(error_of([] { bool_from_string(static_cast<const char*>(nullptr)); }), "Invalid boolean string: nullptr");
  EXPECT_TRUE(bool_from_string("1"));
}

TEST(ValueParsers, FloatsTakeTheLongestNumberAndRefuseNone) {
  // Reading stops at the first character that cannot continue the number, so "abc" is left over
  // and ignored.
  EXPECT_FLOAT_EQ(float_from_string(std::string("2.5abc")), 2.5f);
  EXPECT_FLOAT_EQ(float_from_string(std::string("  -1e2")), -100.0f);
  // A hexadecimal prefix is accepted: 0x10 is 16.
  EXPECT_FLOAT_EQ(float_from_string(std::string("0x10")), 16.0f);
  EXPECT_TRUE(std::isnan(float_from_string(std::string("nan"))));
  EXPECT_EQ(error_of([] { float_from_string(std::string("abc")); }), "Invalid float string: 'abc': no number found");
  EXPECT_EQ(error_of([] { float_from_string(std::string("1e999")); }), "Invalid float string: '1e999': number out of range");
  EXPECT_EQ(error_of([] { float_from_string(static_cast<const char*>(nullptr)); }), "Invalid float string: nullptr");
}

TEST(ValueParsers, IntegersCheckTheirRange) {
  EXPECT_EQ(int32_from_string(" 42"), 42);
  EXPECT_EQ(int32_from_string("-7x"), -7);
  // The value is above the int32_t maximum of 2147483647, though a 64-bit long can hold it.
  EXPECT_EQ(error_of([] { int32_from_string("3000000000"); }), "Invalid int32_t string: '3000000000': number out of range");
  EXPECT_EQ(error_of([] { int32_from_string("abc"); }), "Invalid int32_t string: 'abc': no number found");
  EXPECT_EQ(size_t_from_string("8192"), 8192u);
  // Minus zero is still zero, so the sign alone is no reason to refuse it.
  EXPECT_EQ(size_t_from_string("-0"), 0u);
  EXPECT_EQ(error_of([] { size_t_from_string("99999999999999999999999"); }),
            "Invalid size_t string: '99999999999999999999999': number out of range");
}

// strtoul turns "-1" into the largest size; a negative size must be refused instead.
TEST(ValueParsers, SizeParserRefusesNegativeNumbersInsteadOfWrapping) {
  EXPECT_EQ(error_of([] { size_t_from_string("-1"); }), "Invalid size_t string: '-1': negative number");
  EXPECT_EQ(error_of([] { size_t_from_string("  -8192"); }), "Invalid size_t string: '  -8192': negative number");
}

// A host program that sets its locale from a German, French or Russian user's environment
// (every GTK program does) must not turn the core's option values into 0 or errors.
TEST(ValueParsers, FloatsReadTheSameUnderADecimalCommaLocale) {
  quillet::testing::CommaLocale comma;
  // Without an active comma locale the cases below would pass and prove nothing, so the test stops
  // here.
  ASSERT_TRUE(comma.active());
  // "0x1.8p1" is 1.5 times 2, or 3. "1e-50" underflows to an accepted 0, and "0,5" gives 0 because
  // the comma ends the number.
  const struct {
    const char* text;
    float value;
  } cases[] = {{"0.0619375", 0.0619375f}, {"0.016875", 0.016875f}, {"0.6", 0.6f}, {"0.5", 0.5f},
               {" -2.5e-1x", -0.25f},      {"0x1.8p1", 3.0f},       {"1e-50", 0.0f}, {"0,5", 0.0f}};
  for (const auto& c : cases) EXPECT_EQ(float_from_string(std::string(c.text)), c.value) << c.text;
  EXPECT_EQ(error_of([] { float_from_string(std::string(",5")); }), "Invalid float string: ',5': no number found");
  // 1e39 would fit a double but exceeds the largest float, about 3.4e38.
  EXPECT_EQ(error_of([] { float_from_string(std::string("1e39")); }), "Invalid float string: '1e39': number out of range");
}

}  // namespace
}  // namespace larkspur
