/*
 * Turns free text into a ranked list of key terms. The text is cut into cleaned words, equal
 * spellings are counted, spellings that differ only in ASCII case are merged under one
 * representative, and the groups are filtered by token count and sorted. No state is kept between
 * calls; the caller supplies the tokenizer as a callback.
 */
#include "transcriber/context_extractor.h"

#include <algorithm>
#include <map>
#include <utility>

#include "larkspur-utils/string_utils.h"

namespace larkspur {

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (0x80 to 0xBF), so the four bytes of
// "Z\xC3\xBCr" count as three characters.
size_t code_points(const std::string& word) {
  size_t count = 0;
  for (unsigned char c : word) {
    if (c < 0x80 || c > 0xBF) ++count;
  }
  return count;
}

// Bytes outside A to Z pass unchanged, so words that differ in the case of a non-ASCII letter stay
// in separate groups.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Always leaves word empty, ready for the next one. Trimming runs twice because removing the
// possessive can expose another mark: "rock-'s" becomes "rock-", then "rock".
void keep_word(std::string& word, std::vector<std::string>& words) {
  if (word.empty()) return;
  std::string cleaned = trim(word, "-'");
  cleaned = trim(ContextExtractor::strip_possessive(cleaned), "-'");
  word.clear();
  if (code_points(cleaned) < 3) return;
  if (std::any_of(cleaned.begin(), cleaned.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return;
  }
  words.push_back(std::move(cleaned));
}

}  // namespace

std::string ContextExtractor::strip_possessive(const std::string& word) {
  if (ends_with(word, "'s") || ends_with(word, "'S")) return word.substr(0, word.size() - 2);
  if (ends_with(word, "'")) return word.substr(0, word.size() - 1);
  return word;
}

std::vector<std::string> ContextExtractor::candidate_words(const std::string& text) {
  // Curly apostrophes become ASCII so that possessives are recognised; the other marks become
  // spaces, since their bytes are 0x80 or above and would otherwise count as letters and glue
  // words together.
  static const std::pair<const char*, const char*> kReplacements[] = {
      {"\xE2\x80\x99", "'"}, {"\xE2\x80\x98", "'"}, {"\xE2\x80\x9C", " "},
      {"\xE2\x80\x9D", " "}, {"\xE2\x80\x93", " "}, {"\xE2\x80\x94", " "},
      {"\xE2\x80\xA6", " "}, {"\xC2\xA0", " "},
  };
  std::string normalised = text;
  for (const auto& [from, to] : kReplacements) normalised = replace_all(normalised, from, to);

  std::vector<std::string> words;
  std::string word;
  for (char ch : normalised) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool letter_or_digit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c >= 0x80 || letter_or_digit) {
      word.push_back(ch);
    } else if (ch == '-' || ch == '\'') {
      if (!word.empty()) word.push_back(ch);
    } else {
      keep_word(word, words);
    }
  }
  // The last word has no separator after it to trigger this call.
  keep_word(word, words);
  return words;
}

std::vector<std::string> ContextExtractor::extract(
    const std::string& text, int max_terms,
    const std::function<size_t(const std::string&)>& count_tokens) {
  if (max_terms <= 0) max_terms = 200;
  if (!count_tokens) return {};

  struct Spelling {
    size_t count = 0;
    size_t first = 0;
  };
  const std::vector<std::string> words = candidate_words(text);
  std::map<std::string, Spelling> spellings;
  for (size_t i = 0; i < words.size(); ++i) {
    auto [it, added] = spellings.try_emplace(words[i]);
    if (added) it->second.first = i;
    ++it->second.count;
  }

  struct Group {
    std::string representative;
    size_t rep_count = 0;
    size_t rep_first = 0;
    size_t total = 0;
    size_t tokens = 0;
  };
  std::map<std::string, Group> groups;
  for (const auto& [spelling, info] : spellings) {
    Group& group = groups[ascii_lower(spelling)];
    group.total += info.count;
    // The map yields spellings in byte order, not text order, so a tie in count needs the explicit
    // comparison of first positions.
    const bool better = group.representative.empty() || info.count > group.rep_count ||
                        (info.count == group.rep_count && info.first < group.rep_first);
    if (better) {
      group.representative = spelling;
      group.rep_count = info.count;
      group.rep_first = info.first;
    }
  }

  std::vector<Group> ranked;
  for (auto& entry : groups) {
    Group& group = entry.second;
    // The leading space makes the tokenizer see the word as it stands inside a sentence.
    group.tokens = count_tokens(" " + group.representative);
    if (group.tokens >= 2) ranked.push_back(std::move(group));
  }
  // Two groups never share a first position, so the order is fully determined although std::sort
  // is not stable.
  std::sort(ranked.begin(), ranked.end(), [](const Group& a, const Group& b) {
    if (a.total != b.total) return a.total > b.total;
    if (a.tokens != b.tokens) return a.tokens > b.tokens;
    return a.rep_first < b.rep_first;
  });
  std::vector<std::string> terms;
  for (size_t i = 0; i < ranked.size() && i < static_cast<size_t>(max_terms); ++i) {
    terms.push_back(ranked[i].representative);
  }
  return terms;
}

}  // namespace larkspur
