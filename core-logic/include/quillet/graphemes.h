// Text lengths as the user sees them: extended grapheme clusters of UTF-8 text.
//
// Every limit on user-visible text ("at most 64 characters", "cut to its first 300
// characters") counts and cuts with these helpers, so that all callers agree. A cut
// never splits a character. Ill-formed UTF-8 is read as U+FFFD per bad sequence.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace quillet {

// The number of characters in `text`.
size_t grapheme_count(std::string_view text);

// True when `text` holds at most `limit` characters; stops reading once the
// limit is passed, so a huge text costs no more than `limit` characters.
bool graphemes_at_most(std::string_view text, size_t limit);

// The first `count` characters of `text` (all of it when shorter).
std::string_view grapheme_prefix(std::string_view text, size_t count);

// `text` cut into its characters, in order.
std::vector<std::string_view> split_graphemes(std::string_view text);

}  // namespace quillet
