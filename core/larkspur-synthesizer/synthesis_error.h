// The failures of speech synthesis, by the result code each becomes at the flat interface.
#pragma once

#include <stdexcept>
#include <string>

namespace larkspur {

// Input that the caller must change: text that is not UTF-8 or too long, an unknown
// phoneme or voice, unusable clone audio, a bad option value (-3).
struct SynthesisInputError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A one-shot request while a streaming reply is in flight (-4).
struct SynthesisBusyError : std::runtime_error {
  SynthesisBusyError() : std::runtime_error("a streaming reply is in flight") {}
};

// Every other failure (a missing or broken file of the set, a model run that fails or gives
// an unusable output) is a std::runtime_error (-1).

}  // namespace larkspur
