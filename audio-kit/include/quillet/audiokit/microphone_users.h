// Which applications take microphone input right now.
#pragma once

#include <string>
#include <vector>

#include "quillet/platform/recording_streams.h"

namespace quillet::audiokit {

class MicrophoneUsers {
 public:
  // The identifiers of the applications whose recording streams run now: streams that are
  // not paused and do not record what is played (a monitor). Known Linux names are mapped
  // onto the meeting table's identifiers ("zoom" -> "us.zoom.xos"); others keep their own
  // name. One entry per stream, in the server's order, duplicates kept. Empty when nobody
  // records and when the sound server cannot be asked.
  static std::vector<std::string> bundleIds();

  // The number of recording streams, 0 when the sound server cannot be asked.
  static int processObjectCount();

  // The rule behind bundleIds(), over a given list of streams.
  static std::vector<std::string> bundleIds(const std::vector<platform::RecordingStream>& streams);

  // The identifier of one stream's application; empty when the stream names none.
  static std::string identifierOf(const platform::RecordingStream& stream);
};

}  // namespace quillet::audiokit
