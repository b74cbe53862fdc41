/*
 * Turns timed speech tokens into text lines that carry a start, an end and a speaker. lines()
 * drops turns without length, finds a speaker for each token by its time, gathers tokens into
 * groups and has join() make readable text of a group's pieces. If no usable turn is left, the
 * whole input becomes one line under the fallback speaker. Text that comes out empty yields no
 * line.
 */
#include "quillet/phrase_lines.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "quillet/text.h"

namespace quillet {
namespace SpeechText {
namespace {

// Gives null for a pattern that ICU rejects, so a caller must test the pointer before using it.
std::unique_ptr<icu::RegexPattern> compile(const char16_t* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(icu::UnicodeString(pattern), 0, parseError, status));
  return U_SUCCESS(status) ? std::move(compiled) : nullptr;
}

// An ICU failure hands the text back unchanged: a failed step leaves extra spaces but loses no
// words.
icu::UnicodeString replace_all(const icu::RegexPattern& pattern, const icu::UnicodeString& text,
                              const icu::UnicodeString& replacement) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
  if (U_FAILURE(status)) return text;
  icu::UnicodeString out = matcher->replaceAll(replacement, status);
  return U_SUCCESS(status) ? out : text;
}

}  // namespace

std::string join(const std::vector<std::string>& pieces) {
  // Compiled patterns are immutable and may be shared by matchers on any thread.
  static const auto whiteRun = compile(u"\\s+");
  // The lookahead leaves the mark unmatched, so only the space goes: "5 %" becomes "5%". Opening
  // brackets are not in the set, so "( yes" keeps its space.
  static const auto beforeClosing = compile(u" (?=[.,!?;:%)\\]}\u2026])");

  std::string joined;
  // Decoding waits until the bytes are joined, so a UTF-8 character split over two pieces is still
  // read whole.
  for (const std::string& piece : pieces) joined += piece;
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(joined);
  text.findAndReplace(icu::UnicodeString(u"\u2581"), icu::UnicodeString(u" "));
  // Runs must shrink to one space first, because the next pattern removes just a single space
  // before a mark.
  if (whiteRun) text = replace_all(*whiteRun, text, u" ");
  if (beforeClosing) text = replace_all(*beforeClosing, text, u"");

  std::string out;
  text.toUTF8String(out);
  return std::string(trim_spaces(out));
}

}  // namespace SpeechText

namespace PhraseSplit {
namespace {

// The speaker of the first turn that holds t, else of the nearest turn (first on ties).
int speaker_at(double t, const std::vector<SpeakerTurn>& sorted) {
  for (const SpeakerTurn& turn : sorted) {
    // The end is exclusive: with turns 0 to 2 and 2 to 4, a token at 2.0 belongs to the second.
    if (turn.start <= t && t < turn.end) return turn.speaker;
  }
  // The list must not be empty, or nearest would still be null at the return.
  const SpeakerTurn* nearest = nullptr;
  double best = 0;
  for (const SpeakerTurn& turn : sorted) {
    const double distance = turn.start > t ? turn.start - t : t - turn.end;
    if (!nearest || distance < best) {
      nearest = &turn;
      best = distance;
    }
  }
  return nearest->speaker;
}

bool begins_word(const std::string& text) {
  return text.rfind(" ", 0) == 0 || text.rfind("\u2581", 0) == 0;
}

}  // namespace

std::vector<PhraseLine> lines(const std::vector<SpeechToken>& tokens,
                              const std::vector<SpeakerTurn>& turns, double duration,
                              std::optional<int> fallbackSpeaker) {
  if (tokens.empty()) return {};
  std::vector<SpeakerTurn> sorted;
  for (const SpeakerTurn& turn : turns) {
    if (turn.end > turn.start) sorted.push_back(turn);
  }
  // Turns with equal starts keep the caller's order, which decides who gets a token where they
  // overlap.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SpeakerTurn& a, const SpeakerTurn& b) { return a.start < b.start; });

  if (sorted.empty()) {
    std::vector<std::string> texts;
    texts.reserve(tokens.size());
    for (const SpeechToken& token : tokens) texts.push_back(token.text);
    std::string text = SpeechText::join(texts);
    if (text.empty()) return {};
    return {PhraseLine{std::move(text), 0, duration, fallbackSpeaker}};
  }

  struct Group {
    int speaker;
    std::size_t first;
    std::vector<std::string> texts;
  };
  std::vector<Group> groups;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const int speaker = speaker_at(tokens[i].time, sorted);
    // A change of speaker inside a word waits for the next word start, so a group keeps the
    // speaker of its first token.
    if (groups.empty() ||
        (speaker != groups.back().speaker && begins_word(tokens[i].text))) {
      groups.push_back({speaker, i, {}});
    }
    groups.back().texts.push_back(tokens[i].text);
  }

  std::vector<PhraseLine> out;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::string text = SpeechText::join(groups[g].texts);
    if (text.empty()) continue;
    // The first line starts at 0 even if its token comes later. A line ends where the next group
    // starts, also when that group's text is empty and skipped.
    const double start = g == 0 ? 0.0 : tokens[groups[g].first].time;
    double end = g + 1 < groups.size() ? tokens[groups[g + 1].first].time : duration;
    // A group that starts at 7 with a duration of 5 becomes a line from 7 to 7, not one that runs
    // backwards.
    if (!(end > start)) end = start;
    out.push_back({std::move(text), start, end, groups[g].speaker});
  }
  return out;
}

}  // namespace PhraseSplit
}  // namespace quillet
