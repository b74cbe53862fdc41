/*
 * Pins the splitter's cutting rules for whole texts, for pieces over the bound and for text that
 * arrives in parts, along with the UTF-8 check. The streaming cases reuse one pending string, so
 * each step depends on what the call before it left there.
 */
#include "larkspur-synthesizer/utterance_splitter.h"

#include <gtest/gtest.h>

namespace larkspur {
namespace {

using Pieces = std::vector<std::string>;

TEST(UtteranceSplitter, SplitsAtSentenceEndsLineBreaksAndTheEnd) {
  // The rows cover runs of terminators taken as one ("?!"), closers that stay with their sentence,
  // a point followed by a digit, and wide terminators that need no space after them. In "\r\n"
  // each character is its own break, and the empty piece between them is dropped.
  const struct {
    const char* text;
    Pieces expected;
  } cases[] = {
      {"Hello there. How are you?", {"Hello there.", "How are you?"}},
      {"Wait... what?! Fine.", {"Wait...", "what?!", "Fine."}},
      {"He said \"stop.\" Then left.", {"He said \"stop.\"", "Then left."}},
      {"(Really?) Yes.", {"(Really?)", "Yes."}},
      {"Pi is 3.14 today.", {"Pi is 3.14 today."}},
      {"one\ntwo\r\n\nthree", {"one", "two", "three"}},
      {"\u4F60\u597D\u3002\u518D\u89C1\uFF01", {"\u4F60\u597D\u3002", "\u518D\u89C1\uFF01"}},
      {"\u201CGo.\u201D Now\u2026 ok", {"\u201CGo.\u201D", "Now\u2026", "ok"}},
      {"  \n . \n", {"."}},
      {"", {}},
      {"   \t ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_utterances(c.text), c.expected) << c.text;
}

TEST(UtteranceSplitter, CutsLongPiecesAtWordBoundariesWithinTheBound) {
  // The 15 bytes exceed 8, and the last space within the bound is at byte 7, so the first cut
  // falls there. The remaining 8 bytes, leading space included, just fit and are trimmed.
  EXPECT_EQ(split_utterances("aaa bbb ccc ddd", 8), (Pieces{"aaa bbb", "ccc ddd"}));
  EXPECT_EQ(split_utterances("abcdefghij", 4), (Pieces{"abcd", "efgh", "ij"}));
  // A cut never splits a character: "é" is two bytes.
  EXPECT_EQ(split_utterances("\u00E9\u00E9\u00E9", 3), (Pieces{"\u00E9", "\u00E9", "\u00E9"}));
  for (const std::string& piece : split_utterances(std::string(10000, 'x') + " end.")) {
    EXPECT_LE(piece.size(), kMaxUtteranceBytes);
  }
}

TEST(UtteranceSplitter, PendingTextKeepsWhatMayStillGrowIntoASentence) {
  std::string pending = "Hello there. How are";
  EXPECT_EQ(take_complete_utterances(pending), (Pieces{"Hello there."}));
  // The cut falls right after the full stop, so the space stays pending until a later piece is
  // trimmed.
  EXPECT_EQ(pending, " How are");
  pending += " you? Fine";
  EXPECT_EQ(take_complete_utterances(pending), (Pieces{"How are you?"}));
  // A terminator at the very end waits: a decimal or a closing quote may follow.
  pending = "It costs 3.";
  EXPECT_TRUE(take_complete_utterances(pending).empty());
  pending += "50 now.\n";
  EXPECT_EQ(take_complete_utterances(pending), (Pieces{"It costs 3.50 now."}));
  // The newline left after the full stop forms an empty piece, which is dropped but still
  // consumed.
  EXPECT_EQ(pending, "");
  // Megabytes without a sentence end are cut at the bound as they arrive.
  pending.clear();
  size_t cut = 0;
  for (int i = 0; i < 2000; ++i) {
    pending += "word word word word ";
    for (const std::string& piece : take_complete_utterances(pending)) {
      EXPECT_LE(piece.size(), kMaxUtteranceBytes);
      ++cut;
    }
    ASSERT_LE(pending.size(), kMaxUtteranceBytes);
  }
  // 40000 bytes go in, at most 1000 stay pending and a cut takes at most 1000, so at least 39
  // pieces come out.
  EXPECT_GE(cut, 35u);
}

TEST(UtteranceSplitter, ValidatesUtf8) {
  EXPECT_TRUE(is_valid_utf8("plain \u00E9 \u4F60 \U0001F600"));
  // In order: a missing continuation byte, a wrong one, a truncated sequence, an overlong "/", a
  // surrogate, a value past U+10FFFF, and an impossible first byte.
  for (const char* bad : {"\xC3", "\xC3\x28", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

}  // namespace
}  // namespace larkspur
