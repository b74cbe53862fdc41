// Finds key terms in free text (an agenda, an invitation, notes): candidate words, grouped
// by ASCII case, without the words the tokenizer writes as one token, ranked by frequency.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace larkspur {

class ContextExtractor {
 public:
  static std::string strip_possessive(const std::string& word);
  static std::vector<std::string> candidate_words(const std::string& text);
  static std::vector<std::string> extract(
      const std::string& text, int max_terms,
      const std::function<size_t(const std::string&)>& count_tokens);
};

}  // namespace larkspur
