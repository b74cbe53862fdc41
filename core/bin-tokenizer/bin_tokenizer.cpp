#include "bin-tokenizer/bin_tokenizer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <algorithm>
#include <stdexcept>

#include "larkspur-utils/diagnostics.h"
#include "larkspur-utils/file_information.h"
#include "larkspur-utils/string_utils.h"

namespace larkspur {
namespace {

// Entry lengths: one byte below 128, else (a - 128) + 128 * b from a second byte.
constexpr unsigned kTwoByteLength = 128;

}  // namespace

BinTokenizer::BinTokenizer(const char* path, const char* space_marker, BinTokenizerEncoding encoding)
    : space_marker(space_marker), encoding(encoding) {
  const std::string where = path ? path : "";
  std::vector<uint8_t> bytes;
  try {
    bytes = read_model_file(where, kMaxTokenizerFileBytes, "Failed to open tokenizer file at");
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    throw;
  }
  if (bytes.empty()) throw std::runtime_error("No tokens found in tokenizer file '" + where + "'");
  read_tokens(bytes.data(), bytes.size());
  finish_construction();
}

BinTokenizer::BinTokenizer(const uint8_t* data, uint64_t size, const char* space_marker,
                           BinTokenizerEncoding encoding)
    : space_marker(space_marker), encoding(encoding) {
  if (data == nullptr || size == 0) throw std::runtime_error("Tokenizer data is nullptr or empty");
  read_tokens(data, size);
  finish_construction();
}

void BinTokenizer::read_tokens(const uint8_t* data, uint64_t size) {
  uint64_t offset = 0;
  while (offset < size) {
    uint64_t length = data[offset++];
    if (length >= kTwoByteLength) {
      if (offset >= size) {
        throw std::runtime_error("Truncated tokenizer data: missing length byte at offset " + std::to_string(offset));
      }
      length = (length - kTwoByteLength) + kTwoByteLength * data[offset++];
    }
    if (length > size - offset) {
      throw std::runtime_error("Truncated tokenizer data: token of " + std::to_string(length) + " bytes at offset " +
                               std::to_string(offset) + " exceeds input size " + std::to_string(size));
    }
    tokens.emplace_back(reinterpret_cast<const char*>(data + offset), static_cast<size_t>(length));
    offset += length;
  }
}

void BinTokenizer::finish_construction() {
  build_first_byte_index();
  if (encoding == BinTokenizerEncoding::BytePair) build_merge_index();
}

void BinTokenizer::build_first_byte_index() {
  for (auto& ids : first_byte_index) ids.clear();
  for (size_t id = 0; id < tokens.size(); ++id) {
    if (!tokens[id].empty()) {
      first_byte_index[static_cast<uint8_t>(tokens[id][0])].push_back(static_cast<int32_t>(id));
    }
  }
}

void BinTokenizer::build_merge_index() {
  byte_fallback_start = -1;
  // Candidates are the tokens that are the single byte 0x00.
  for (int32_t start : first_byte_index[0]) {
    if (static_cast<size_t>(start) + 256 > tokens.size()) break;
    bool block = true;
    for (size_t j = 0; j < 256 && block; ++j) {
      const std::string& token = tokens[static_cast<size_t>(start) + j];
      block = token.size() == 1 && static_cast<uint8_t>(token[0]) == j;
    }
    if (block) {
      byte_fallback_start = start;
      break;
    }
  }
  if (byte_fallback_start < 0) {
    LARKSPUR_LOG(
        "No byte fallback block in this vocabulary, so it cannot be byte-pair encoded; falling back to "
        "longest-match encoding.\n");
    encoding = BinTokenizerEncoding::LongestMatch;
    return;
  }
  const size_t first = static_cast<size_t>(byte_fallback_start) + 256;
  merge_index.reserve(tokens.size() - first);
  const std::string_view marker = space_marker ? space_marker : "";
  marker_starts_tokens = !marker.empty();
  for (size_t id = first; id < tokens.size(); ++id) {
    if (tokens[id].empty()) continue;
    merge_index.emplace(tokens[id], static_cast<int32_t>(id));
    if (!marker.empty() && tokens[id].find(marker, 1) != std::string::npos) marker_starts_tokens = false;
  }
}

int32_t BinTokenizer::merged_id(std::string_view piece) const {
  const auto it = merge_index.find(piece);
  return it == merge_index.end() ? -1 : it->second;
}

namespace {

// Length of the UTF-8 character that starts with `lead`; 1 for anything that is not a lead.
size_t utf8_piece_length(uint8_t lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

// Merges the adjacent pair with the lowest merged id (leftmost among equals) until no pair
// merges, within text[begin, end), appending the ids to `ids`. A heap of candidate pairs,
// checked for staleness when taken, gives the same result as rescanning every pair after
// each merge, without its quadratic cost.
//
// Pieces are kept by the byte offset where they start: `length[at]` is the length of the
// piece starting at `at` (0 inside a piece) and `previous[at]` where its left neighbour
// starts. A piece only ever grows by taking in its whole right neighbour, so a candidate is
// still current exactly when its left piece is alive and the two pieces there still add up
// to its length.
void BinTokenizer::byte_pair_encode_range(std::string_view all, size_t begin, size_t end, MergeScratch& scratch,
                                          std::vector<int32_t>& ids) const {
  std::vector<uint32_t>& length = scratch.length;
  std::vector<uint64_t>& previous = scratch.previous;
  length.assign(end - begin, 0);
  previous.assign(end - begin, 0);
  const std::string_view text = all.substr(begin, end - begin);
  const size_t n = text.size();
  for (size_t at = 0, last = 0; at < n;) {
    const size_t l = std::min(utf8_piece_length(static_cast<uint8_t>(text[at])), n - at);
    length[at] = static_cast<uint32_t>(l);
    previous[at] = last;
    last = at;
    at += l;
  }

  auto& heap = scratch.heap;
  heap.clear();
  auto push = [&heap](Candidate c) {
    heap.push_back(c);
    std::push_heap(heap.begin(), heap.end(), std::greater<>{});
  };
  // Tokens are at most 32767 bytes, so longer concatenations never merge.
  auto consider = [&](size_t left) {
    const size_t right = left + length[left];
    if (right >= n) return;
    const size_t merged = length[left] + length[right];
    if (merged > 32767) return;
    const int32_t id = merged_id(text.substr(left, merged));
    if (id >= 0) push({id, static_cast<uint32_t>(merged), left});
  };
  for (size_t at = 0; at < n; at += length[at]) consider(at);

  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>{});
    const Candidate c = heap.back();
    heap.pop_back();
    const size_t left = static_cast<size_t>(c.left);
    const size_t right = left + length[left];
    if (length[left] == 0 || right >= n || length[left] + length[right] != c.length) continue;
    const size_t after = right + length[right];
    length[left] = c.length;
    length[right] = 0;
    if (after < n) previous[after] = left;
    if (left > 0) consider(static_cast<size_t>(previous[left]));
    consider(left);
  }

  for (size_t at = 0; at < n; at += length[at]) {
    const std::string_view bytes = text.substr(at, length[at]);
    const int32_t id = merged_id(bytes);
    if (id >= 0) {
      ids.push_back(id);
    } else {
      for (char byte : bytes) ids.push_back(byte_fallback_start + static_cast<uint8_t>(byte));
    }
  }
}

std::vector<int32_t> BinTokenizer::byte_pair_encode(const std::string& text) const {
  std::vector<int32_t> ids;
  ids.reserve(text.size() / 2);
  MergeScratch scratch;
  const std::string_view all(text);
  const std::string_view marker = space_marker ? space_marker : "";
  if (!marker_starts_tokens || marker.empty()) {
    byte_pair_encode_range(all, 0, all.size(), scratch, ids);
    return ids;
  }
  // No merged token holds the marker past its first byte, so no merge ever reaches across
  // a marker that starts a piece: each stretch from one such marker to the next merges on
  // its own, with the same result as the whole text and a small, cache-friendly heap. A
  // marker that a broken lead byte before it has partly taken in starts no piece, so the
  // text is only cut where a piece starts.
  const size_t n = all.size();
  size_t begin = 0;
  size_t piece = 0;  // start of the piece that the walk has reached
  while (begin < n) {
    size_t cut = n;
    for (size_t next = all.find(marker, begin + 1); next != std::string_view::npos; next = all.find(marker, piece)) {
      while (piece < next) piece += std::min(utf8_piece_length(static_cast<uint8_t>(all[piece])), n - piece);
      if (piece == next) {
        cut = next;
        break;
      }
    }
    byte_pair_encode_range(all, begin, cut, scratch, ids);
    begin = cut;
  }
  return ids;
}

std::vector<int32_t> BinTokenizer::longest_match_encode(const std::string& text) const {
  std::vector<int32_t> ids;
  const std::string_view all(text);
  for (size_t at = 0; at < all.size();) {
    const std::string_view rest = all.substr(at);
    int32_t best = -1;
    size_t best_length = 0;
    for (int32_t id : first_byte_index[static_cast<uint8_t>(rest[0])]) {
      const std::string& token = tokens[static_cast<size_t>(id)];
      if (token.size() > best_length && rest.starts_with(token)) {
        best = id;
        best_length = token.size();
      }
    }
    if (best < 0) {
      std::string message = "No match found for remaining bytes " + std::string(rest) + " (";
      char hex[8];
      for (char byte : rest) {
        std::snprintf(hex, sizeof hex, "0x%02X", static_cast<uint8_t>(byte));
        message += hex;
        message += ", ";
      }
      message += ")";
      std::fprintf(stderr, "%s\n", message.c_str());
      throw std::runtime_error(message);
    }
    ids.push_back(best);
    at += best_length;
  }
  return ids;
}

template <typename T>
std::vector<T> BinTokenizer::text_to_tokens(const std::string& text) const {
  const std::string marked = replace_all(text, " ", space_marker ? space_marker : " ");
  const std::vector<int32_t> ids =
      encoding == BinTokenizerEncoding::BytePair ? byte_pair_encode(marked) : longest_match_encode(marked);
  return std::vector<T>(ids.begin(), ids.end());
}

template <typename T>
std::string BinTokenizer::tokens_to_text(const std::vector<T>& ids, bool skip_special) const {
  std::string text;
  for (T id : ids) {
    if (id < 0 || static_cast<uint64_t>(id) >= tokens.size()) throw std::out_of_range("vector");
    const std::string& token = tokens[static_cast<size_t>(id)];
    if (token.empty()) throw std::runtime_error("Invalid token " + std::to_string(id));
    if (skip_special && token.size() >= 3 && token.front() == '<' && token.back() == '>') continue;
    text += token;
  }
  if (space_marker != nullptr && space_marker[0] != '\0') text = replace_all(text, space_marker, " ");
  return trim(text, " \t");
}

template std::vector<int32_t> BinTokenizer::text_to_tokens<int32_t>(const std::string&) const;
template std::vector<int64_t> BinTokenizer::text_to_tokens<int64_t>(const std::string&) const;
template std::string BinTokenizer::tokens_to_text<int32_t>(const std::vector<int32_t>&, bool) const;
template std::string BinTokenizer::tokens_to_text<int64_t>(const std::vector<int64_t>&, bool) const;

}  // namespace larkspur
