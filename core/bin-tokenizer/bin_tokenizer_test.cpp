/*
 * Builds small vocabularies as tokenizer.bin bytes and checks how a BinTokenizer loads, encodes,
 * decodes and refuses them. Tests list token strings, from_tokens() packs them through
 * vocabulary_bytes() and constructs from memory, and ids follow list order, so expected values can
 * be worked out by hand. rescanning_reference() is a slow second encoder for the merge tests to
 * compare with. Error tests run the failing call through error_of() and compare its message.
 */
#include "bin-tokenizer/bin_tokenizer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <stdexcept>

#include "larkspur-utils/string_utils.h"
#include "larkspur-utils/testing_temp_dir.h"

namespace larkspur {
namespace {

using testing_support::TempDir;
using Ids = std::vector<int32_t>;

constexpr const char* kMarker = "\xE2\x96\x81";  // U+2581
const std::string M = kMarker;

// The bytes of a tokenizer.bin holding `tokens`.
std::string vocabulary_bytes(const std::vector<std::string>& tokens) {
  std::string out;
  for (const std::string& t : tokens) {
    if (t.size() < 128) {
      out += static_cast<char>(t.size());
    } else {
      // Low seven bits first, with the high bit set, then the count of 128s: 144 bytes give 0x90
      // 0x01. The second byte stops at 255, so the longest token that fits is 32767 bytes.
      out += static_cast<char>(128 + t.size() % 128);
      out += static_cast<char>(t.size() / 128);
    }
    out += t;
  }
  return out;
}

// Entry b is the single byte b. The tokenizer recognizes the block by its completeness and order,
// so both matter here.
std::vector<std::string> byte_block() {
  std::vector<std::string> block;
  for (int b = 0; b < 256; ++b) block.emplace_back(1, static_cast<char>(b));
  return block;
}

// Specials, the byte block, then `merged` tokens.
std::vector<std::string> bpe_vocabulary(const std::vector<std::string>& merged,
                                        const std::vector<std::string>& specials = {"<unk>", "<s>", "</s>"}) {
  // With the three default specials, byte b gets id 3 + b and the first merged token gets 3 + 256
  // = 259. With one special these become 1 + b and 257.
  std::vector<std::string> tokens = specials;
  for (const std::string& b : byte_block()) tokens.push_back(b);
  tokens.insert(tokens.end(), merged.begin(), merged.end());
  return tokens;
}

BinTokenizer from_tokens(const std::vector<std::string>& tokens,
                         BinTokenizerEncoding encoding = BinTokenizerEncoding::BytePair) {
  const std::string bytes = vocabulary_bytes(tokens);
  return BinTokenizer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), kMarker, encoding);
}

// A call that succeeds gives a fixed text, so a missing failure shows up as a mismatch. Exceptions
// outside std::exception pass through.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

std::string fixture_path() { return std::string(QUILLET_TEST_MODELS_DIR) + "/tokenizer/tokenizer.bin"; }

TEST(BinTokenizer, GeneratedVocabularyEncodesAndDecodesWords) {
  BinTokenizer tokenizer(fixture_path().c_str(), kMarker, BinTokenizerEncoding::BytePair);
  ASSERT_EQ(tokenizer.tokens.size(), 274u);
  EXPECT_EQ(tokenizer.tokens[273], "<|" + std::string(140, 'x') + "|>");
  EXPECT_EQ(tokenizer.byte_fallback_start, 3);
  EXPECT_EQ(tokenizer.encoding, BinTokenizerEncoding::BytePair);

  EXPECT_EQ(tokenizer.text_to_tokens<int32_t>(" hello world"), (Ids{266, 272}));
  EXPECT_EQ(tokenizer.text_to_tokens<int64_t>(" the"), (std::vector<int64_t>{261}));
  // No marker is added at the start: "the" is not " the".
  EXPECT_EQ(tokenizer.text_to_tokens<int32_t>("the"), (Ids{3 + 't', 262}));
  EXPECT_EQ(tokenizer.text_to_tokens<int32_t>("A"), (Ids{68}));
  EXPECT_EQ(tokenizer.text_to_tokens<int32_t>("\xC3\xA9"), (Ids{267}));
  // The character above has a merged token; this one has none and comes out as its two byte ids,
  // 198 and 191.
  EXPECT_EQ(tokenizer.text_to_tokens<int32_t>("\xC3\xBC"), (Ids{3 + 0xC3, 3 + 0xBC}));
  EXPECT_EQ(tokenizer.text_to_tokens<int32_t>(""), Ids{});

  // Ids 1, 2 and 273 are dropped as specials, and the space from the marker of 266 is trimmed.
  // Below, <s> stays in front, so that space survives.
  EXPECT_EQ(tokenizer.tokens_to_text(Ids{1, 266, 272, 2, 273}, true), "hello world");
  EXPECT_EQ(tokenizer.tokens_to_text(std::vector<int64_t>{1, 266, 2}, false), "<s> hello</s>");
  EXPECT_EQ(tokenizer.tokens_to_text(Ids{3 + 0xC3, 3 + 0xBC}, true), "\xC3\xBC");
  EXPECT_EQ(tokenizer.tokens_to_text(Ids{3 + 0xC3}, true), "\xC3");  // a lone byte stays raw
}

TEST(BinTokenizer, LowerIdMergesFirstThenLeftmost) {
  // "bc" has a lower id than "ab": "abc" merges b+c first.
  EXPECT_EQ(from_tokens(bpe_vocabulary({"bc", "ab"})).text_to_tokens<int32_t>("abc"), (Ids{3 + 'a', 259}));
  // With the order swapped, "ab" is 259 and merges first; c then stays alone because "abc" is not
  // a token.
  EXPECT_EQ(from_tokens(bpe_vocabulary({"ab", "bc"})).text_to_tokens<int32_t>("abc"), (Ids{259, 3 + 'c'}));
  // The same pair found twice: the leftmost merges first.
  EXPECT_EQ(from_tokens(bpe_vocabulary({"aa"})).text_to_tokens<int32_t>("aaa"), (Ids{259, 3 + 'a'}));
  // Tokens before the byte block are never produced by merging.
  EXPECT_EQ(from_tokens(bpe_vocabulary({}, {"ab"})).text_to_tokens<int32_t>("ab"), (Ids{1 + 'a', 1 + 'b'}));
}

// The encoder keeps its candidate pairs in a heap; it must choose exactly as rescanning every
// adjacent pair after each merge does.
Ids rescanning_reference(const BinTokenizer& tokenizer, const std::string& text) {
  std::vector<std::string> pieces;
  for (size_t at = 0; at < text.size();) {
    const auto lead = static_cast<uint8_t>(text[at]);
    // The lead byte alone sets the size, and the bytes taken in are not checked: 0xC3 claims two,
    // 0xE2 three, 0xF0 four, a stray continuation byte one. A character cut off at the end takes
    // what is left.
    size_t n = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
    n = std::min(n, text.size() - at);
    pieces.push_back(text.substr(at, n));
    at += n;
  }
  const auto& tokens = tokenizer.tokens;
  auto id_of = [&](const std::string& s) {
    // Starting after the byte block leaves out specials and the block's single bytes; going upward
    // gives duplicates their lowest id. The tokenizer must have a byte block: a start of -1 would
    // make this begin at the wrong id.
    for (size_t id = static_cast<size_t>(tokenizer.byte_fallback_start) + 256; id < tokens.size(); ++id) {
      if (tokens[id] == s) return static_cast<int32_t>(id);
    }
    return -1;
  };
  // One merge per pass: find the pair whose joined bytes have the lowest id, join it, rescan. The
  // strict comparison keeps the leftmost of equal pairs, and each merge shortens the list, so the
  // loop ends.
  while (pieces.size() >= 2) {
    int32_t best = -1;
    size_t at = 0;
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
      const int32_t id = id_of(pieces[i] + pieces[i + 1]);
      if (id >= 0 && (best < 0 || id < best)) {
        best = id;
        at = i;
      }
    }
    if (best < 0) break;
    pieces[at] += pieces[at + 1];
    pieces.erase(pieces.begin() + static_cast<long>(at) + 1);
  }
  Ids ids;
  // A piece that ends up without a merged token, such as a lone letter, is spelled out as byte
  // ids.
  for (const std::string& p : pieces) {
    const int32_t id = id_of(p);
    if (id >= 0) {
      ids.push_back(id);
    } else {
      for (char c : p) ids.push_back(tokenizer.byte_fallback_start + static_cast<uint8_t>(c));
    }
  }
  return ids;
}

TEST(BinTokenizer, HeapMergingMatchesRescanningEveryPair) {
  std::mt19937 random(1234);
  // Broken lead bytes among them: they take in the bytes that follow, markers included.
  const std::string alphabet[] = {"a", "b", "c", " ", "\xC3\xA9", M, "\xC3", "\xF0"};
  auto random_text = [&](size_t length) {
    std::string s;
    for (size_t i = 0; i < length; ++i) s += alphabet[random() % std::size(alphabet)];
    return s;
  };
  for (int round = 0; round < 80; ++round) {
    // Odd rounds keep the marker at the start of tokens only, so words merge one at a time.
    const bool marker_leads = round % 2 == 1;
    std::vector<std::string> merged;
    while (merged.size() < 30) {
      // Two to four alphabet entries, so tokens may repeat and the lowest id must win. One with a
      // plain space cannot match, since spaces in the text become markers.
      std::string token = random_text(2 + random() % 3);
      if (marker_leads && token.find(M, 1) != std::string::npos) continue;
      merged.push_back(token);
    }
    const BinTokenizer tokenizer = from_tokens(bpe_vocabulary(merged));
    const bool marker_inside = std::any_of(merged.begin(), merged.end(),
                                           [&](const std::string& t) { return t.find(M, 1) != std::string::npos; });
    EXPECT_EQ(tokenizer.marker_starts_tokens, !marker_inside);
    for (int t = 0; t < 20; ++t) {
      std::string text = random_text(random() % 24);
      if (random() % 5 == 0 && !text.empty()) text.pop_back();  // may cut a character short
      // The reference does not replace spaces, so it needs the text with the markers already in
      // place.
      const std::string marked = [&] {
        std::string s;
        for (char c : text) s += c == ' ' ? M : std::string(1, c);
        return s;
      }();
      ASSERT_EQ(tokenizer.text_to_tokens<int32_t>(text), rescanning_reference(tokenizer, marked)) << text;
    }
  }
}

// A lead byte that claims more bytes than follow it takes in the start of the next word's
// marker: that word must then not be merged as if it began at the marker.
TEST(BinTokenizer, BrokenLeadByteBeforeAMarkerKeepsTheWholeTextsPieces) {
  const BinTokenizer tokenizer = from_tokens(bpe_vocabulary({M + "a", "bc"}));
  // The cases below are about merging a word at a time, which happens only while this flag is
  // true.
  ASSERT_TRUE(tokenizer.marker_starts_tokens);
  for (const std::string text : {"\xC3 a", "x\xF0 a bc", "\xE2 a", "\xC3 a \xC3", " a\xE2\x96 a"}) {
    const std::string marked = replace_all(text, " ", M);
    // In "x\xF0 a bc" the 0xF0 takes in the whole first marker, so the a after it must stay a
    // plain byte, while b and c still merge to 260.
    EXPECT_EQ(tokenizer.text_to_tokens<int32_t>(text), rescanning_reference(tokenizer, marked)) << marked;
  }
  // A well-formed word after a marker still merges.
  EXPECT_EQ(tokenizer.text_to_tokens<int32_t>("x a"), (Ids{3 + 'x', 259}));
  // 0xC3 takes in 0xE2, which leaves 0x96, 0x81 and a as separate pieces. M + "a" (259) cannot
  // form, so five byte ids come out.
  EXPECT_EQ(tokenizer.text_to_tokens<int32_t>("\xC3 a"), (Ids{3 + 0xC3, 3 + 0xE2, 3 + 0x96, 3 + 0x81, 3 + 'a'}));
}

TEST(BinTokenizer, VocabularyWithoutACompleteByteBlockFallsBackToLongestMatch) {
  std::vector<std::string> missing = byte_block();
  missing.erase(missing.begin() + 100);
  std::vector<std::string> swapped = byte_block();
  std::swap(swapped[10], swapped[11]);
  const std::vector<std::string> few = {"a", "b"};
  for (const auto& tokens : {missing, swapped, few}) {
    testing::internal::CaptureStderr();
    // from_tokens() asks for BytePair by default, so the LongestMatch seen below is the
    // tokenizer's own switch, made during construction.
    const BinTokenizer tokenizer = from_tokens(tokens);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tokenizer.encoding, BinTokenizerEncoding::LongestMatch);
    EXPECT_EQ(tokenizer.byte_fallback_start, -1);
    EXPECT_NE(err.find("build_merge_index(): No byte fallback block in this vocabulary, so it cannot be byte-pair "
                       "encoded; falling back to longest-match encoding.\n\n"),
              std::string::npos)
        << err;
  }
}

TEST(BinTokenizer, LongestMatchTakesLongestThenLowestId) {
  const BinTokenizer tokenizer =
      from_tokens({"a", "ab", "abc", "b", M + "x", "abc", "c"}, BinTokenizerEncoding::LongestMatch);
  // At the start a, ab and abc match. The longest, abc, has ids 2 and 5, so 2 is taken; the
  // remaining ab gives 1.
  EXPECT_EQ(tokenizer.text_to_tokens<int32_t>("abcab"), (Ids{2, 1}));
  EXPECT_EQ(tokenizer.text_to_tokens<int32_t>("c x"), (Ids{6, 4}));
  EXPECT_EQ(tokenizer.text_to_tokens<int32_t>(""), Ids{});
  // "ab" is matched first and nothing matches at y, so the message shows the unmatched rest, not
  // the whole text.
  testing::internal::CaptureStderr();
  EXPECT_EQ(error_of([&] { tokenizer.text_to_tokens<int32_t>("abyz"); }),
            "No match found for remaining bytes yz (0x79, 0x7A, )");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "No match found for remaining bytes yz (0x79, 0x7A, )\n");
}

TEST(BinTokenizer, DecodingSkipsSpecialsTrimsAndRefusesBadIds) {
  const BinTokenizer tokenizer =
      from_tokens({"<s>", M + "word", "</s>", "<>", "", "\t", M + "two", M}, BinTokenizerEncoding::LongestMatch);
  EXPECT_EQ(tokenizer.tokens_to_text(Ids{0, 1, 2}, true), "word");
  EXPECT_EQ(tokenizer.tokens_to_text(Ids{0, 1, 2}, false), "<s> word</s>");
  EXPECT_EQ(tokenizer.tokens_to_text(Ids{3, 1}, true), "<> word");
  // Joined, this is " \t word two \t": whitespace goes at both ends, while the space between the
  // words stays.
  EXPECT_EQ(tokenizer.tokens_to_text(Ids{7, 5, 1, 6, 7, 5}, true), "word two");
  EXPECT_EQ(tokenizer.tokens_to_text(Ids{}, true), "");

  EXPECT_THROW(tokenizer.tokens_to_text(Ids{8}, true), std::out_of_range);
  EXPECT_THROW(tokenizer.tokens_to_text(std::vector<int64_t>{-1}, true), std::out_of_range);
  EXPECT_EQ(error_of([&] { tokenizer.tokens_to_text(Ids{1, 4}, true); }), "Invalid token 4");
}

TEST(BinTokenizer, EntryLengthsInOneAndTwoBytes) {
  // 0x85 0x01 reads as 5 + 1 * 128 = 133. An empty token can be written as 0x80 0x00 or as 0x00;
  // the explicit counts keep those zero bytes in the string.
  std::string bytes = "\x85\x01" + std::string(133, 'q');
  bytes += std::string("\x80\x00", 2);
  bytes += std::string("\x00", 1);
  const BinTokenizer tokenizer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), kMarker,
                               BinTokenizerEncoding::LongestMatch);
  ASSERT_EQ(tokenizer.tokens.size(), 3u);
  EXPECT_EQ(tokenizer.tokens[0], std::string(133, 'q'));
  EXPECT_EQ(tokenizer.tokens[1], "");
  EXPECT_EQ(tokenizer.tokens[2], "");
}

TEST(BinTokenizer, TruncatedOrEmptyMemoryIsRefused) {
  // Token offsets point past the length bytes: after 0x05 at offset 0 the token starts at 1, and 5
  // bytes do not fit in an input of 4. 0xFF 0xFF reads as 127 + 255 * 128 = 32767. The literals
  // are split because a hex escape would take in a following a, b or c.
  struct Case {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"\x05" "abc", "Truncated tokenizer data: token of 5 bytes at offset 1 exceeds input size 4"},
      {"\x01" "a\x90", "Truncated tokenizer data: missing length byte at offset 3"},
      {"\xff\xff" "abc", "Truncated tokenizer data: token of 32767 bytes at offset 2 exceeds input size 5"},
      {"", "Tokenizer data is nullptr or empty"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] {
                BinTokenizer(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), kMarker,
                             BinTokenizerEncoding::BytePair);
              }),
              c.message);
  }
  EXPECT_EQ(error_of([] { BinTokenizer(nullptr, 4, kMarker, BinTokenizerEncoding::BytePair); }),
            "Tokenizer data is nullptr or empty");
}

TEST(BinTokenizer, BadFilesAreRefusedWithTheirCause) {
  TempDir dir;
  const std::string empty = dir.write("empty.bin", "");
  const std::string missing = dir.path() + "/missing.bin";
  const std::string fifo = dir.path() + "/fifo.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string endless = dir.path() + "/endless.bin";
  ASSERT_EQ(::symlink("/dev/zero", endless.c_str()), 0);
  struct Case {
    std::string path;
    std::string message;  // the error starts or ends with this
  } cases[] = {
      {empty, "No tokens found in tokenizer file '" + empty + "'"},
      {missing, "Failed to open tokenizer file at " + missing + ": No such file or directory"},
      {dir.path(), "Failed to open tokenizer file at " + dir.path() + ": not a regular file"},
      // Regression: a FIFO blocked the load for ever and a link to an endless device was
      // read until memory ran out; only regular files are read.
      {fifo, "Failed to open tokenizer file at " + fifo + ": not a regular file"},
      {endless, "Failed to open tokenizer file at " + endless + ": not a regular file"},
      {dir.write("cut-length.bin", "\x01z\x85"), "Truncated tokenizer data: missing length byte at offset 3"},
      {dir.write("cut-token.bin", "\x01z\x04" "ab"),
       "Truncated tokenizer data: token of 4 bytes at offset 3 exceeds input size 5"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const std::string error =
        error_of([&] { BinTokenizer(c.path.c_str(), kMarker, BinTokenizerEncoding::BytePair); });
    testing::internal::GetCapturedStderr();
    // A message may carry a prefix that ends in " - ", so a match at the end passes as well as an
    // exact one.
    EXPECT_TRUE(error == c.message || error.ends_with(" - " + c.message)) << error;
  }
  // A single zero byte is a vocabulary of one empty token, unlike the empty file above, which
  // holds none and is refused.
  const BinTokenizer one_empty(dir.write("zero.bin", std::string(1, '\0')).c_str(), kMarker,
                               BinTokenizerEncoding::LongestMatch);
  EXPECT_EQ(one_empty.tokens, std::vector<std::string>{""});
}

}  // namespace
}  // namespace larkspur
