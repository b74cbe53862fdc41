// The kind of device that plays the machine's sound, as the page is told it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "quillet/payload.h"

namespace quillet {

enum class AudioOutputKind { bluetooth, headphones, speakers, usb, other };

// Four-character codes of device transports and data sources: the text's bytes,
// most significant first.
constexpr uint32_t four_cc(std::string_view code) {
  uint32_t value = 0;
  for (char c : code) value = (value << 8) + static_cast<unsigned char>(c);
  return value;
}

namespace transport {
inline constexpr uint32_t bluetooth = four_cc("blue");
inline constexpr uint32_t bluetooth_le = four_cc("blea");
inline constexpr uint32_t built_in = four_cc("bltn");
inline constexpr uint32_t hdmi = four_cc("hdmi");
inline constexpr uint32_t display_port = four_cc("dprt");
inline constexpr uint32_t airplay = four_cc("airp");
inline constexpr uint32_t usb = four_cc("usb ");
}  // namespace transport

namespace data_source {
inline constexpr uint32_t headphones = four_cc("hdpn");
}  // namespace data_source

// Sorts a device by its transport; the data source matters only for the built-in
// transport, where "hdpn" means headphones.
AudioOutputKind classify_audio_output(uint32_t transport, std::optional<uint32_t> data_source);

// "bluetooth", "headphones", "speakers", "usb", "other".
std::string_view raw_value(AudioOutputKind kind);
// Exactly one of the five raw values (case-sensitive), else none.
std::optional<AudioOutputKind> audio_output_kind_from_raw(std::string_view text);

// Bluetooth and headphones count as headphones.
bool is_headphones(AudioOutputKind kind);

// {"kind": raw value, "headphones": is_headphones}.
Object audio_output_payload(AudioOutputKind kind);

}  // namespace quillet
