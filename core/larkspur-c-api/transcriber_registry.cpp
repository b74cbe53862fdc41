/*
 * Creates the one registry on first use and leaves it allocated until the process ends.
 */
#include "larkspur-c-api/transcriber_registry.h"

namespace larkspur {

TranscriberRegistry& TranscriberRegistry::instance() {
  static TranscriberRegistry* const registry = new TranscriberRegistry();
  return *registry;
}

}  // namespace larkspur
