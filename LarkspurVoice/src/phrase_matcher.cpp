/*
 * Picks the option whose phrase best fits a text. Without a model, options are tried in order and
 * the first phrase found as whole words wins, ignoring case and the threshold. With a model, the
 * text is embedded once per call, phrase embeddings come from a cache guarded by a mutex, and the
 * highest score wins if it reaches the threshold. Model failures end in no match or a skipped
 * phrase, not in an exception.
 */
#include "larkspur/voice/phrase_matcher.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace larkspur::voice {
namespace {

// The text lower-cased (as Unicode defines it, for no language in particular), one element
// per code point.
std::u32string lowered(const std::string& text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  u.toLower(icu::Locale::getRoot());
  std::u32string out;
  // The length counts UTF-16 units, so it is an upper bound on the code points.
  out.reserve(size_t(u.length()));
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    out.push_back(char32_t(c));
    // A code point beyond U+FFFF takes two units, and stepping by one would read half of it again.
    i += U16_LENGTH(c);
  }
  return out;
}

// Letters, the marks that belong to them, and decimal digits.
bool isWordCharacter(char32_t c) {
  return (U_GET_GC_MASK(UChar32(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) != 0;
}

// An edge is clean unless word characters stand on both sides of it. "no" in "i know" is found at
// 3 with 'k' before it, so it is rejected. A phrase edge that is punctuation needs no boundary.
bool containsLowered(const std::u32string& text, const std::u32string& phrase) {
  if (phrase.empty()) return false;
  // The search resumes one character on, not past the hit, so an overlapping occurrence still gets
  // its turn.
  for (size_t at = text.find(phrase); at != std::u32string::npos; at = text.find(phrase, at + 1)) {
    const size_t end = at + phrase.size();
    const bool startsClean = at == 0 || !isWordCharacter(text[at - 1]) || !isWordCharacter(phrase.front());
    const bool endsClean = end == text.size() || !isWordCharacter(text[end]) || !isWordCharacter(phrase.back());
    if (startsClean && endsClean) return true;
  }
  return false;
}

}  // namespace

bool containsWholeWords(const std::string& text, const std::string& phrase) {
  return containsLowered(lowered(text), lowered(phrase));
}

// The lock is not held while the model runs, so two threads may embed the same new phrase, and the
// later store replaces the earlier. A failure is not cached, so the next call tries again.
std::optional<std::vector<float>> PhraseMatcher::phraseEmbedding(const std::string& phrase) const {
  {
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = cache_.find(phrase);
    if (it != cache_.end()) return it->second;
  }
  try {
    std::vector<float> embedding = model_->calculateEmbedding(phrase);
    std::lock_guard<std::mutex> hold(lock_);
    cache_[phrase] = embedding;
    return embedding;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> PhraseMatcher::bestMatch(const std::string& text, const std::vector<PhraseOption>& options,
                                                    float threshold) const {
  if (text.empty() || options.empty()) return std::nullopt;
  if (!model_) {
    const std::u32string lowerText = lowered(text);
    for (const PhraseOption& option : options) {
      for (const std::string& phrase : option.phrases) {
        if (containsLowered(lowerText, lowered(phrase))) return option.key;
      }
    }
    return std::nullopt;
  }
  std::vector<float> textEmbedding;
  try {
    textEmbedding = model_->calculateEmbedding(text);
  } catch (...) {
    return std::nullopt;
  }
  float bestScore = -1.0f;
  const std::string* bestKey = nullptr;
  for (const PhraseOption& option : options) {
    for (const std::string& phrase : option.phrases) {
      if (phrase.empty()) continue;
      const std::optional<std::vector<float>> embedding = phraseEmbedding(phrase);
      if (!embedding || embedding->size() != textEmbedding.size() || embedding->empty()) continue;
      float score;
      try {
        score = model_->distance(textEmbedding, *embedding);
      } catch (...) {
        continue;
      }
      // The strict comparison keeps the earlier option on a tie; a score of -1 or NaN can't win.
      if (score > bestScore) {
        bestScore = score;
        // Points into the caller's options, which outlive the call; the key is copied on return.
        bestKey = &option.key;
      }
    }
  }
  if (bestKey != nullptr && bestScore >= threshold) return *bestKey;
  return std::nullopt;
}

std::optional<std::string> PhraseMatcher::bestMatch(const std::string& text, const std::vector<std::string>& phrases,
                                                    float threshold) const {
  std::vector<PhraseOption> options;
  options.reserve(phrases.size());
  for (const std::string& phrase : phrases) options.push_back({phrase, {phrase}});
  return bestMatch(text, options, threshold);
}

}  // namespace larkspur::voice
