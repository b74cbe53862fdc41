// The process-wide registry of speech synthesizers behind the flat interface's handles. A
// synthesizer (and with it the chunk record kept for its handle) goes when its handle is
// freed and no call uses it any more.
#pragma once

#include "larkspur-utils/handle_registry.h"
#include "larkspur-synthesizer/speech_synthesizer.h"

namespace larkspur {

class SynthesizerRegistry : public HandleRegistry<SpeechSynthesizer> {
 public:
  static SynthesizerRegistry& instance();

 private:
  SynthesizerRegistry() : HandleRegistry("synthesizer") {}
};

}  // namespace larkspur
