// The decoder's vocabulary ("tokenizer.bin": length-prefixed byte strings, position = id):
// text to token ids by byte-pair merging or longest match, and ids back to text.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace larkspur {

enum class BinTokenizerEncoding : int32_t { LongestMatch = 0, BytePair = 1 };

class BinTokenizer {
 public:
  // Both throw std::runtime_error for an unreadable, empty or truncated vocabulary.
  // `space_marker` is referenced, not copied: pass a string constant.
  BinTokenizer(const char* path, const char* space_marker, BinTokenizerEncoding encoding);
  BinTokenizer(const uint8_t* data, uint64_t size, const char* space_marker, BinTokenizerEncoding encoding);

  // Spaces become the marker; then byte-pair merging (never fails) or longest match
  // (throws when no token matches).
  template <typename T>
  std::vector<T> text_to_tokens(const std::string& text) const;

  // Throws std::out_of_range for an unknown id and std::runtime_error for an empty token;
  // with `skip_special`, tokens written as "<...>" (3 bytes or more) are left out.
  template <typename T>
  std::string tokens_to_text(const std::vector<T>& ids, bool skip_special) const;

  // Construction steps, run by both constructors (the second only for BytePair).
  void build_first_byte_index();
  void build_merge_index();

  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::vector<std::string> tokens;  // by id; an entry may be empty
  const char* space_marker;         // referenced, not copied
  // For each byte value, the ids of the non-empty tokens that begin with it, ascending.
  std::array<std::vector<int32_t>, 256> first_byte_index;
  // As requested; LongestMatch when the vocabulary has no byte-fallback block.
  BinTokenizerEncoding encoding;
  // Id of the token for byte 0x00 in the 256-token byte block; -1 when there is none.
  int32_t byte_fallback_start = -1;
  // Every non-empty token after the byte block, by its bytes (the lowest id is kept).
  std::unordered_map<std::string, int32_t, StringHash, std::equal_to<>> merge_index;
  // True when no token of `merge_index` holds the space marker past its first byte: then
  // no merge crosses the start of a marker, and text is merged a word at a time.
  bool marker_starts_tokens = false;

 private:
  // One pair of adjacent pieces that merges into token `id`: the left piece starts at
  // byte `left` of its stretch, and the two together are `length` bytes long.
  struct Candidate {
    int32_t id;
    uint32_t length;
    uint64_t left;
    // Lower ids first; among equal ids the leftmost pair.
    bool operator>(const Candidate& other) const { return id != other.id ? id > other.id : left > other.left; }
  };
  // Buffers reused across the stretches of one text.
  struct MergeScratch {
    std::vector<uint32_t> length;
    std::vector<uint64_t> previous;
    std::vector<Candidate> heap;
  };

  // Appends the tokens of the file format in `data`; throws on a cut token.
  void read_tokens(const uint8_t* data, uint64_t size);
  void finish_construction();
  std::vector<int32_t> byte_pair_encode(const std::string& text) const;
  void byte_pair_encode_range(std::string_view all, size_t begin, size_t end, MergeScratch& scratch,
                              std::vector<int32_t>& ids) const;
  std::vector<int32_t> longest_match_encode(const std::string& text) const;
  int32_t merged_id(std::string_view piece) const;
};

}  // namespace larkspur
