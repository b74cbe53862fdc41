// Which of several labelled lists of phrases a text means.
//
// With an embedding model the best-scoring phrase at or above a threshold wins (cosine
// similarity of the text's and the phrase's vectors; among equal scores the earliest
// phrase). Without one, a phrase matches when it occurs in the lower-cased text as whole
// words, bounded by the text's ends or by characters that are not letters or digits, and
// the first such phrase wins; the threshold is not used. Matching never throws: a failing
// text embedding gives no match and a failing phrase is skipped.
//
// Each distinct phrase is embedded once per matcher and kept; the cache only grows. Safe to
// use from several threads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "larkspur/voice/embedding_model.h"

namespace larkspur::voice {

// One labelled list of phrases.
struct PhraseOption {
  std::string key;
  std::vector<std::string> phrases;
};

class PhraseMatcher {
 public:
  explicit PhraseMatcher(std::shared_ptr<EmbeddingModel> model = nullptr) : model_(std::move(model)) {}

  // The key of the best option; none for an empty text or no options.
  std::optional<std::string> bestMatch(const std::string& text, const std::vector<PhraseOption>& options,
                                       float threshold) const;
  // The best phrase itself: each phrase is its own option.
  std::optional<std::string> bestMatch(const std::string& text, const std::vector<std::string>& phrases,
                                       float threshold) const;

  const std::shared_ptr<EmbeddingModel>& model() const { return model_; }

 private:
  std::optional<std::vector<float>> phraseEmbedding(const std::string& phrase) const;

  const std::shared_ptr<EmbeddingModel> model_;
  mutable std::mutex lock_;
  mutable std::map<std::string, std::vector<float>> cache_;
};

// Whether `phrase` occurs in `text` as whole words: case-insensitive, bounded on each side
// by the text's end or a character that is neither a letter nor a digit. An empty phrase
// never does.
bool containsWholeWords(const std::string& text, const std::string& phrase);

}  // namespace larkspur::voice
