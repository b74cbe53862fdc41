/*
 * Checks the selection rules with small hand-made lists, from the empty list to the full page
 * payload. The option helper fills in the text fields and a fixed size, so a row shows little more
 * than the four flags that decide the outcome. kThisMachine is shared by several tests and pairs a
 * preferred but unavailable option with a built-in one that is ready.
 */
#include "quillet/speech_options.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

using Options = std::vector<SpeechOption>;

// The flags run built-in, installed, available, preferred. The reason comes last here so that it
// can be left out, though the struct takes it before `preferred`.
SpeechOption option(std::string id, bool builtIn, bool installed, bool available, bool preferred,
                    std::optional<std::string> reason = std::nullopt) {
  return {id, id + " label", id + " detail", 100, builtIn, installed, available, reason, preferred};
}

// The two options this application lists.
const Options kThisMachine{
    option("parakeet_tdt_v2", false, false, false, true, "Needs a Mac with Apple silicon."),
    option("small_streaming", true, true, true, false)};

TEST(SpeechChoiceTest, EmptyList) {
  EXPECT_EQ(SpeechChoice::default_id({}), std::nullopt);
  EXPECT_EQ(SpeechChoice::resolve("x", {}), std::nullopt);
  EXPECT_EQ(SpeechChoice::fallback("x", {}), std::nullopt);
  // With nothing to choose, the "choice" key is absent rather than null, even though an id was
  // saved.
  EXPECT_EQ(Value(SpeechChoice::payload({}, "x", {})), Value(Object{{"models", Array{}}}));
}

TEST(SpeechChoiceTest, DefaultPasses) {
  struct Case {
    Options options;
    std::optional<std::string> expected;
  };
  // The first row skips the preferred option because it is unavailable, so the second pass picks
  // the built-in one. In the last row the option is built in, installed and preferred, yet being
  // unavailable rules it out of all three passes.
  const Case cases[] = {
      {kThisMachine, "small_streaming"},
      // Two preferred, available and installed: the first.
      {{option("a", false, true, true, true), option("b", false, true, true, true)}, "a"},
      // Preferred but not installed falls to the built-in one.
      {{option("a", false, false, true, true), option("b", true, false, true, false)}, "b"},
      // Only the third pass finds one.
      {{option("a", false, false, false, true), option("b", false, false, true, false)}, "b"},
      {{option("a", true, true, false, true)}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SpeechChoice::default_id(c.options), c.expected);
}

TEST(SpeechChoiceTest, ResolveKeepsAnAvailableSavedChoice) {
  const Options options{option("a", false, true, true, true), option("b", false, false, true, false)};
  EXPECT_EQ(SpeechChoice::resolve("b", options), "b") << "not installed yet, still in effect";
  EXPECT_EQ(SpeechChoice::resolve("zzz", options), "a");
  EXPECT_EQ(SpeechChoice::resolve(std::nullopt, options), "a");
  // The saved option is listed but unavailable, so the default replaces it.
  EXPECT_EQ(SpeechChoice::resolve("parakeet_tdt_v2", kThisMachine), "small_streaming");
}

TEST(SpeechChoiceTest, Fallback) {
  // Leaving out small_streaming leaves only an option that is neither available nor installed.
  EXPECT_EQ(SpeechChoice::fallback("small_streaming", kThisMachine), std::nullopt);
  // None is preferred, so the default is "b", the built-in one. Replacing "a" therefore gives "b",
  // while replacing "b" leaves "a" and "c" and takes the first.
  const Options options{option("a", false, true, true, false), option("b", true, true, true, false),
                        option("c", false, true, true, false)};
  EXPECT_EQ(SpeechChoice::fallback("a", options), "b") << "the default when it is a candidate";
  EXPECT_EQ(SpeechChoice::fallback("b", options), "a") << "else the first candidate";
}

TEST(SpeechChoiceTest, PagePayload) {
  // The saved id is unavailable, so "choice" must come out as small_streaming. The progress for
  // "other" matches no option and must leave no trace.
  const Object payload = SpeechChoice::payload(kThisMachine, "parakeet_tdt_v2",
                                               {{"small_streaming", 0.25}, {"other", 0.5}});
  const Object accurate{{"id", "parakeet_tdt_v2"},
                        {"label", "parakeet_tdt_v2 label"},
                        {"detail", "parakeet_tdt_v2 detail"},
                        {"bytes", 100},
                        {"builtIn", false},
                        {"installed", false},
                        {"available", false},
                        {"default", false},
                        {"reason", "Needs a Mac with Apple silicon."}};
  const Object smaller{{"id", "small_streaming"},
                       {"label", "small_streaming label"},
                       {"detail", "small_streaming detail"},
                       {"bytes", 100},
                       {"builtIn", true},
                       {"installed", true},
                       {"available", true},
                       {"default", true},
                       {"downloading", 0.25}};
  EXPECT_EQ(Value(payload),
            Value(Object{{"models", Array{accurate, smaller}}, {"choice", "small_streaming"}}));
  // The preferred flag steers the ranking but is not sent to the page.
  EXPECT_EQ(to_json_text(payload).find("preferred"), std::string::npos);
}

}  // namespace
}  // namespace quillet
