// A vocabulary of graphemes or phonemes in the "tokenizer.bin" format (position = id), read
// by longest match. Tokens written "<...>" (such as the blank, id 0) are never matched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bin-tokenizer/bin_tokenizer.h"

namespace larkspur {

class SymbolVocabulary {
 public:
  // Throws std::runtime_error naming `what` for an empty or cut vocabulary.
  SymbolVocabulary(const uint8_t* data, uint64_t size, const std::string& what);

  size_t size() const { return size_; }

  // The ids of `text`, longest match first. White space becomes the word-gap symbol ("▁")
  // when the vocabulary has one, else it only separates. A character that starts no symbol
  // is skipped when `skip_unknown`; otherwise the call returns false and sets `unknown` to it.
  bool encode(std::string_view text, bool skip_unknown, std::vector<int64_t>& ids, std::string* unknown) const;

 private:
  std::unordered_map<std::string, int64_t, BinTokenizer::StringHash, std::equal_to<>> ids_;
  size_t longest_ = 0;
  size_t size_ = 0;
  int64_t gap_id_ = -1;
};

}  // namespace larkspur
