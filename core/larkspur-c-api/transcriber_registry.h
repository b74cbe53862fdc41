// The process-wide registry of transcribers behind the flat interface's handles.
#pragma once

#include "larkspur-utils/handle_registry.h"
#include "transcriber/transcriber.h"

namespace larkspur {

class TranscriberRegistry : public HandleRegistry<Transcriber> {
 public:
  static TranscriberRegistry& instance();

 private:
  TranscriberRegistry() : HandleRegistry("transcriber") {}
};

}  // namespace larkspur
