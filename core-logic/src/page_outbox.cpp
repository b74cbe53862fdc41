/*
 * Estimates audio length from Base64 text without decoding it, and builds a user agent suffix.
 */
#include "quillet/page_outbox.h"

namespace quillet {

double outbox_audio_seconds(std::string_view b64) {
  // Four characters carry 3 bytes and a sample takes 4, so 64000 characters are 0.75 s.
  return static_cast<double>(b64.size()) * 3 * 0.25 * 0.25 / 16000;
}

std::string AppLabel::ios_user_agent_suffix(std::string_view version, bool is_pad) {
  return "QuilletDesktop/" + std::string(version) + " (ios; " + (is_pad ? "iPad" : "iPhone") + ")";
}

}  // namespace quillet
