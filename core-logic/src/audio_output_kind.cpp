/*
 * Sorts an output device into a kind from its transport code, and turns kinds into the text and
 * payload that describe them, with one table serving both the writing and the reading of the text.
 */
#include "quillet/audio_output_kind.h"

#include <array>

namespace quillet {

namespace {

// Indexed by the numeric value of the kind, so the order here must match the enumerators of
// AudioOutputKind.
constexpr std::array<std::string_view, 5> kRawValues = {"bluetooth", "headphones", "speakers", "usb", "other"};

}  // namespace

AudioOutputKind classify_audio_output(uint32_t transport, std::optional<uint32_t> data_source) {
  switch (transport) {
    case transport::bluetooth:
    case transport::bluetooth_le:
      return AudioOutputKind::bluetooth;
    case transport::built_in:
      // Only here does the data source count; a built-in output with none, or with any other
      // source, is taken as speakers.
      return data_source == data_source::headphones ? AudioOutputKind::headphones : AudioOutputKind::speakers;
    case transport::hdmi:
    case transport::display_port:
    case transport::airplay:
      return AudioOutputKind::speakers;
    case transport::usb:
      return AudioOutputKind::usb;
    default:
      return AudioOutputKind::other;
  }
}

std::string_view raw_value(AudioOutputKind kind) { return kRawValues[static_cast<size_t>(kind)]; }

std::optional<AudioOutputKind> audio_output_kind_from_raw(std::string_view text) {
  for (size_t i = 0; i < kRawValues.size(); ++i) {
    if (kRawValues[i] == text) return static_cast<AudioOutputKind>(i);
  }
  return std::nullopt;
}

bool is_headphones(AudioOutputKind kind) {
  return kind == AudioOutputKind::bluetooth || kind == AudioOutputKind::headphones;
}

Object audio_output_payload(AudioOutputKind kind) {
  return Object{{"kind", raw_value(kind)}, {"headphones", is_headphones(kind)}};
}

}  // namespace quillet
