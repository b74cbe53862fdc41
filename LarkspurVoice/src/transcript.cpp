/*
 * Turns transcripts into readable text and hands transcript events to listeners. A transcript's
 * description is built from those of its lines, whose times all pass through formatFloat() so that
 * they read alike. deliverTo() picks the listener method from the event's kind.
 */
#include "larkspur/voice/transcript.h"

#include <charconv>
#include <cmath>

#include "larkspur/voice/larkspur_error.h"
#include "larkspur/voice/transcript_events.h"

namespace larkspur::voice {
namespace {

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string formatFloat(float value) {
  // NaN and the infinities are handled first: their names contain neither "." nor "e", so the
  // suffix step below would turn "inf" into "inf.0".
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same float,
  // which fit easily in 64 characters.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // Keeps whole numbers recognizable as floats: 3 is written "3" and becomes "3.0", while "0.5"
  // and "1e+20" stay as they are.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string TranscriptLine::description() const {
  std::string out = "TranscriptLine(text: " + text + ", startTime: " + formatFloat(startTime) +
                    ", duration: " + formatFloat(duration) + ", lineId: " + std::to_string(lineId) +
                    ", isComplete: " + flag(isComplete) + ", isUpdated: " + flag(isUpdated) + ", isNew: " + flag(isNew) +
                    ", hasTextChanged: " + flag(hasTextChanged) + ", haveSpeakersChanged: " + flag(haveSpeakersChanged) +
                    ", speakerSpans: [";
  for (size_t i = 0; i < speakerSpans.size(); ++i) {
    const SpeakerSpan& s = speakerSpans[i];
    if (i > 0) out += ", ";
    out += "(start: " + formatFloat(s.startTime) + ", duration: " + formatFloat(s.duration) +
           ", speakerId: " + std::to_string(s.speakerId) + ", speakerIndex: " + std::to_string(s.speakerIndex) + ")";
  }
  out += "], lastTranscriptionLatencyMs: " + std::to_string(lastTranscriptionLatencyMs) + ")";
  return out;
}

std::string Transcript::description() const {
  std::string out = "Transcript(lines: ";
  for (size_t i = 0; i < lines.size(); ++i) {
    // The line break goes between lines only; a transcript without lines gives "Transcript(lines:
    // )".
    if (i > 0) out += "\n";
    out += lines[i].description();
  }
  return out + ")";
}

const TranscriptLine& TranscriptError::line() const {
  static const TranscriptLine empty;
  return line_ ? *line_ : empty;
}

std::string TranscriptError::message() const { return describeError(error_); }

void deliverTo(TranscriptEventListener& listener, const TranscriptEvent& event) {
  // The casts are unchecked, so an event's kind must match its actual class. A new kind needs a
  // case here, or its events reach no listener method.
  switch (event.kind()) {
    case TranscriptEventKind::lineStarted:
      listener.onLineStarted(static_cast<const LineStarted&>(event));
      break;
    case TranscriptEventKind::lineUpdated:
      listener.onLineUpdated(static_cast<const LineUpdated&>(event));
      break;
    case TranscriptEventKind::lineTextChanged:
      listener.onLineTextChanged(static_cast<const LineTextChanged&>(event));
      break;
    case TranscriptEventKind::lineSpeakersChanged:
      listener.onLineSpeakersChanged(static_cast<const LineSpeakersChanged&>(event));
      break;
    case TranscriptEventKind::lineCompleted:
      listener.onLineCompleted(static_cast<const LineCompleted&>(event));
      break;
    case TranscriptEventKind::error:
      listener.onError(static_cast<const TranscriptError&>(event));
      break;
  }
}

}  // namespace larkspur::voice
