// Who records from the sound server right now.
#pragma once

#include <string>
#include <vector>

#include "quillet/platform/status.h"

namespace quillet::platform {

// One PulseAudio source-output: a stream that records from a source.
struct RecordingStream {
  std::string processBinary;  // "application.process.binary", e.g. "zoom"
  std::string applicationId;  // "application.id"
  std::string portalAppId;    // "pipewire.access.portal.app_id" (sandboxed apps)
  std::string applicationName;  // "application.name"
  bool corked = false;        // paused: not taking input now
  bool fromMonitor = false;   // records a sink's monitor (what is played), not a microphone
};

// Lists every recording stream of the sound server. Fails when the server cannot be
// reached within a few seconds. `server` as for makePulseSystemAudio.
Status listRecordingStreams(std::vector<RecordingStream>* streams, const std::string& server = {});

}  // namespace quillet::platform
