/*
 * Checks the text of a diagnostic line by capturing standard error, and the base-name rule by
 * itself.
 */
#include "larkspur-utils/diagnostics.h"

#include <gtest/gtest.h>

#include <regex>

namespace larkspur {
namespace {

// A named function of its own, so that the expected function name in the prefix is known.
void report_loaded(int count) { LARKSPUR_LOG("loaded %d key terms", count); }

TEST(Diagnostics, LineCarriesThreadFileLineAndBareFunction) {
  testing::internal::CaptureStderr();
  report_loaded(3);
  const std::string line = testing::internal::GetCapturedStderr();
  // regex_match must cover the whole capture, closing newline included.
  EXPECT_TRUE(std::regex_match(line, std::regex("Thread 0x[0-9a-f]+:diagnostics_test\\.cpp:[0-9]+:report_loaded\\(\\): "
                                                "loaded 3 key terms\n")))
      << line;
}

TEST(Diagnostics, BaseNameOfSourcePath) {
  EXPECT_STREQ(source_base_name("/a/b/c.cpp"), "c.cpp");
  EXPECT_STREQ(source_base_name("C:\\src\\c.cpp"), "c.cpp");
  EXPECT_STREQ(source_base_name("c.cpp"), "c.cpp");
}

}  // namespace
}  // namespace larkspur
