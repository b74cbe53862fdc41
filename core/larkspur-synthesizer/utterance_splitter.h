// Cutting text into utterances (sentences), for one-shot splitting and for a streaming reply
// whose text arrives piece by piece.
//
// An utterance ends after a run of . ! ? … 。！？ and any closing quotes or brackets that
// follow it, when white space comes next (after 。！？ anything may come next, since those
// scripts put no space between sentences); it also ends at a line break. A piece longer
// than the bound is cut at its last white space within the bound (or, with none, at the
// last character boundary). Utterances are trimmed of white space; empty ones are dropped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// Most bytes of one utterance.
inline constexpr size_t kMaxUtteranceBytes = 1000;

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// All utterances of `text`; its end also ends an utterance.
std::vector<std::string> split_utterances(std::string_view text, size_t bound = kMaxUtteranceBytes);

// The complete utterances at the front of `pending`, removed from it; what stays may still
// grow into a sentence. Pieces past the bound are cut off as utterances too, so `pending`
// stays shorter than the bound.
std::vector<std::string> take_complete_utterances(std::string& pending, size_t bound = kMaxUtteranceBytes);

}  // namespace larkspur
