// What a Dialog needs of its flow: speaking, waiting for an answer, and the phrase matcher
// in use.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "larkspur/voice/dialog.h"
#include "larkspur/voice/phrase_matcher.h"

namespace larkspur::voice {

class DialogHost {
 public:
  virtual ~DialogHost() = default;
  virtual void say(const std::string& text) = 0;
  // Blocks until an answer is delivered (returned) or the question fails (thrown).
  virtual std::string waitForAnswer(const Dialog& dialog, std::optional<double> timeout) = 0;
  virtual std::shared_ptr<const PhraseMatcher> matcher() const = 0;
};

}  // namespace larkspur::voice
