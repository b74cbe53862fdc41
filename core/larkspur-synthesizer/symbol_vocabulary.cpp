/*
 * Maps text to token ids by greedy longest match. The constructor turns a token table into a
 * lookup from string to id, and encode walks the text with it, treating a run of blanks as one
 * word gap.
 */
#include "larkspur-synthesizer/symbol_vocabulary.h"

#include <stdexcept>

#include "bin-tokenizer/bin_tokenizer.h"

namespace larkspur {
namespace {

const char* const kWordGap = "\xE2\x96\x81";  // U+2581

size_t sequence_length(unsigned char lead) {
  return lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

SymbolVocabulary::SymbolVocabulary(const uint8_t* data, uint64_t size, const std::string& what) {
  std::vector<std::string> tokens;
  try {
    tokens = BinTokenizer(data, size, kWordGap, BinTokenizerEncoding::LongestMatch).tokens;
  } catch (const std::exception& e) {
    throw std::runtime_error(what + ": " + e.what());
  }
  size_ = tokens.size();
  for (size_t id = 0; id < tokens.size(); ++id) {
    const std::string& token = tokens[id];
    // Skipped tokens still count in size_ and keep their ids, so ids remain positions in the
    // table.
    if (token.empty() || (token.size() >= 3 && token.front() == '<' && token.back() == '>')) continue;
    // The first of duplicate tokens keeps its id.
    if (ids_.emplace(token, static_cast<int64_t>(id)).second && token.size() > longest_) longest_ = token.size();
    if (token == kWordGap && gap_id_ < 0) gap_id_ = static_cast<int64_t>(id);
  }
}

bool SymbolVocabulary::encode(std::string_view text, bool skip_unknown, std::vector<int64_t>& ids,
                              std::string* unknown) const {
  size_t i = 0;
  while (i < text.size()) {
    if (is_blank(text[i])) {
      // Ids are appended, so a gap already at the end of `ids` also suppresses a new one.
      if (gap_id_ >= 0 && (ids.empty() || ids.back() != gap_id_)) ids.push_back(gap_id_);
      ++i;
      continue;
    }
    size_t length = std::min(longest_, text.size() - i);
    for (; length > 0; --length) {
      const auto it = ids_.find(text.substr(i, length));
      if (it != ids_.end()) {
        ids.push_back(it->second);
        break;
      }
    }
    if (length > 0) {
      i += length;
      continue;
    }
    // Steps over a whole UTF-8 character, cut to the text's end.
    const size_t skip = std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    if (!skip_unknown) {
      if (unknown) *unknown = std::string(text.substr(i, skip));
      return false;
    }
    i += skip;
  }
  return true;
}

}  // namespace larkspur
