// Which transcript events of the speech package become engine lines, and how.
#pragma once

#include <optional>
#include <string>

#include "larkspur/voice/transcript_events.h"
#include "quillet/speech/transcription_engine.h"

namespace quillet {

// The line an event reports: completed lines and speaker changes of completed lines as
// final, text changes of incomplete lines as partial; nothing for other events or for a
// text that is blank once trimmed.
std::optional<EngineLine> engineLineFor(const std::string& stream, const larkspur::voice::TranscriptEvent& event);

}  // namespace quillet
