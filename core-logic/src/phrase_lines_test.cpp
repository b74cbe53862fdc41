/*
 * Checks how token pieces are joined into text and how tokens are divided into lines by speaker.
 * The split tests compare whole lines, so text, times and speaker must all match, and they cover
 * missing turns, words that cross a turn, gaps between turns and groups without text.
 */
#include "quillet/phrase_lines.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(SpeechTextTest, Join) {
  struct Case {
    std::vector<std::string> pieces;
    std::string joined;
  };
  // The wide space and the no-break space in one case count as whitespace for ICU's \s, so they
  // become plain spaces and are trimmed away.
  const Case cases[] = {
      {{"\u2581Hello", ",", "\u2581world", "!"}, "Hello, world!"},
      {{"\u2581It", "\u2581costs", "\u25815", "\u2581%"}, "It costs 5%"},
      {{"\u2581(", "\u2581yes", "\u2581)"}, "( yes)"},
      {{"\u2581wait", "\u2581\u2026"}, "wait\u2026"},
      {{"\u2581a\t", "\u2581\u2581b", " \n c  ;"}, "a b c;"},
      {{"\u2581x", "\u2581]", "\u2581}", "\u2581?", "\u2581:"}, "x]}?:"},
      {{"\u3000\u2581edge\u00a0"}, "edge"},
      {{}, ""},
      {{"\u2581"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SpeechText::join(c.pieces), c.joined) << c.joined;
}

TEST(PhraseSplitTest, WithoutUsableTurnsOneLineCarriesTheFallback) {
  const std::vector<SpeechToken> tokens{{"\u2581Hi", 0.2}, {"\u2581there", 0.6}};
  // Without tokens the result is empty, even though a usable turn and a fallback speaker are
  // given.
  EXPECT_TRUE(PhraseSplit::lines({}, {{0, 1, 0}}, 3, 1).empty());
  // One turn has no length and the other ends before it starts. Both are dropped, so the line
  // carries speaker 4, not 0 or 1.
  const std::vector<SpeakerTurn> degenerate{{1, 1, 0}, {2, 1.5, 1}};
  EXPECT_EQ(PhraseSplit::lines(tokens, degenerate, 3, 4),
            (std::vector<PhraseLine>{{"Hi there", 0, 3, 4}}));
  EXPECT_EQ(PhraseSplit::lines(tokens, {}, 3, std::nullopt),
            (std::vector<PhraseLine>{{"Hi there", 0, 3, std::nullopt}}));
  // A lone word mark joins to empty text, and the fallback speaker alone does not make a line.
  EXPECT_TRUE(PhraseSplit::lines({{"\u2581", 0.1}}, {}, 3, 0).empty());
}

TEST(PhraseSplitTest, SplitsAtChangesOfSpeaker) {
  const std::vector<SpeakerTurn> turns{{2, 4, 1}, {0, 2, 0}};  // any order
  const std::vector<SpeechToken> tokens{
      {"\u2581Hi", 0.5}, {"\u2581there", 1.0}, {"\u2581yes", 2.5}};
  // The cut lies at 2.5, the time of the first token of the new speaker, not at 2 where the turns
  // meet.
  EXPECT_EQ(PhraseSplit::lines(tokens, turns, 4, std::nullopt),
            (std::vector<PhraseLine>{{"Hi there", 0, 2.5, 0}, {"yes", 2.5, 4, 1}}));

  // A word is never split between speakers; an empty token continues the group too.
  const std::vector<SpeechToken> word{
      {"\u2581hel", 1.9}, {"lo", 2.1}, {"", 2.2}, {" you", 3.0}};
  // "lo" at 2.1 lies in the turn of speaker 1 but begins no word, so it stays with speaker 0. The
  // plain space in " you" marks a word start as well.
  EXPECT_EQ(PhraseSplit::lines(word, turns, 4, std::nullopt),
            (std::vector<PhraseLine>{{"hello", 0, 3.0, 0}, {"you", 3.0, 4, 1}}));
}

TEST(PhraseSplitTest, TokensOutsideEveryTurnTakeTheNearest) {
  const std::vector<SpeakerTurn> turns{{0, 2, 0}, {3, 4, 1}};
  // One token gives one line, so at(0) reads the speaker chosen for time t and throws if no line
  // came back.
  auto speakerOf = [&](double t) {
    auto lines = PhraseSplit::lines({{"\u2581w", t}}, turns, 6, std::nullopt);
    return lines.at(0).speaker;
  };
  EXPECT_EQ(speakerOf(5), 1);    // distances 3 and 1
  EXPECT_EQ(speakerOf(2.5), 0);  // equal distances: the first turn
  EXPECT_EQ(speakerOf(2.0), 0);  // at a turn's end the distance is 0
}

TEST(PhraseSplitTest, EmptyGroupsAreSkippedAndLateGroupsEndAtTheirStart) {
  const std::vector<SpeakerTurn> turns{{0, 1, 0}, {1, 2, 1}, {2, 9, 2}};
  // The mark at 1.5 forms a group for speaker 1 that yields no line, yet it still ends "one" at
  // 1.5.
  const std::vector<SpeechToken> tokens{
      {"\u2581one", 0.1}, {"\u2581", 1.5}, {"\u2581late", 7.0}};
  EXPECT_EQ(PhraseSplit::lines(tokens, turns, 5, std::nullopt),
            (std::vector<PhraseLine>{{"one", 0, 1.5, 0}, {"late", 7.0, 7.0, 2}}));
}

}  // namespace
}  // namespace quillet
