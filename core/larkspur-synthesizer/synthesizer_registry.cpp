/*
 * Builds the one registry on first use and leaves it undestroyed at exit.
 */
#include "larkspur-synthesizer/synthesizer_registry.h"

namespace larkspur {

SynthesizerRegistry& SynthesizerRegistry::instance() {
  static SynthesizerRegistry* const registry = new SynthesizerRegistry();
  return *registry;
}

}  // namespace larkspur
