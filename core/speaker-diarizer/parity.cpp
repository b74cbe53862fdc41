/*
 * Reads the environment variable afresh on every call, so a change takes effect at the next one,
 * and hashes float arrays into short text that can be compared across runs. The logger tests the
 * variable itself and treats both levels alike.
 */
#include "speaker-diarizer/parity.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zezizirad::parity {
namespace {

const char* parity_value() { return std::getenv("PYANNOTE_CPP_PARITY"); }

}  // namespace

int env_parity_level() {
  const char* value = parity_value();
  if (value == nullptr || value[0] == '\0' || std::strcmp(value, "0") == 0) return 0;
  if (value[0] == '2') return 2;
  if (value[0] == '1') return 1;
  return 0;
}

void log_light(const std::string& message) {
  const char* value = parity_value();
  if (value == nullptr || (value[0] != '1' && value[0] != '2')) return;
  std::fprintf(stderr, "[PYANNOTE_CPP_PARITY] %s\n", message.c_str());
}

std::string fingerprint_float32(const float* data, std::size_t count, std::size_t stride) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  const std::size_t step = stride == 0 ? 1 : stride;
  for (std::size_t i = 0; i < count; i += step) {
    std::uint32_t bits = 0;
    // Hashes the bit pattern, so 0.0 and -0.0 count as different values.
    std::memcpy(&bits, &data[i], sizeof bits);
    h = (h ^ bits) * 0x100000001b3ULL;
  }
  // Tells arrays apart whose sampled values agree but whose lengths differ.
  h ^= static_cast<std::uint64_t>(count);
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, h);
  return text;
}

}  // namespace zezizirad::parity
