/*
 * Gives each model spec a hash and a folder name, and turns that name into a folder on disk. The
 * key is built from the spec's fields, cleaned of characters outside a small set, and joined to
 * the caller's root or to the default one. The hash lets specs serve as keys in unordered maps and
 * has no part in the folder name.
 */
#include "larkspur/voice/model_spec.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <functional>

#include "quillet/platform/paths.h"

namespace larkspur::voice {
namespace {

// The shifted seed makes the result depend on order, so swapping two different fields generally
// changes the hash.
void combine(size_t& seed, size_t value) { seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); }
void combine(size_t& seed, const std::string& s) { combine(seed, std::hash<std::string>{}(s)); }
template <typename T>
void combine(size_t& seed, const std::optional<T>& value) {
  // Presence is mixed in first, so a missing value and a present but empty one take different
  // paths.
  combine(seed, size_t(value.has_value()));
  if (!value) return;
  if constexpr (std::is_same_v<T, ModelArch>) {
    combine(seed, size_t(rawValue(*value)));
  } else {
    combine(seed, *value);
  }
}

// Keeps letters, marks and numbers of any script, not just ASCII, plus the three punctuation
// signs.
bool keeps(UChar32 c) {
  if (c == '-' || c == '_' || c == '.') return true;
  const uint32_t mask = U_GET_GC_MASK(c);
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// Replaces every other character with a dash, so "en/US v2" becomes "en-US-v2". Different inputs
// can therefore give the same result.
std::string sanitise(const std::string& raw) {
  std::string out;
  const auto* s = reinterpret_cast<const uint8_t*>(raw.data());
  const int32_t length = static_cast<int32_t>(raw.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    // Moves i past one whole character, and sets c negative for malformed UTF-8, which also ends
    // up as a dash. Kept characters are copied with all their bytes.
    U8_NEXT(s, i, length, c);
    if (c >= 0 && keeps(c)) {
      out.append(raw, size_t(start), size_t(i - start));
    } else {
      out += '-';
    }
  }
  return out;
}

}  // namespace

size_t ModelSpec::hash() const {
  size_t seed = 0;
  // The kind goes in first, so that two kinds with the same language do not start from the same
  // seed. Diarization adds nothing more.
  combine(seed, value_.index());
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Stt>) {
          combine(seed, v.language);
          combine(seed, v.modelArch);
          combine(seed, size_t(v.includeSpelling));
          combine(seed, size_t(v.includeWordTimestamps));
        } else if constexpr (std::is_same_v<T, Tts>) {
          combine(seed, v.language);
          combine(seed, v.voice);
        } else if constexpr (std::is_same_v<T, Embedding>) {
          combine(seed, v.modelName);
          combine(seed, v.variant);
        } else if constexpr (std::is_same_v<T, G2p>) {
          combine(seed, v.language);
        }
      },
      value_);
  return seed;
}

// A speech model for "en" with raw value 4 gives "stt-en-4", or "stt-en-4-spelling-wt" with both
// flags. The voice of a Tts spec is not part of the key, so voices of one language share a folder.
std::string ModelCache::key(const ModelSpec& modelSpec) {
  const ModelSpec::Value& v = modelSpec.value();
  if (std::holds_alternative<ModelSpec::Diarization>(v)) return "diarization-community1";
  std::string raw;
  if (const auto* s = std::get_if<ModelSpec::Stt>(&v)) {
    raw = "stt-" + s->language + "-" + (s->modelArch ? std::to_string(rawValue(*s->modelArch)) : "default");
    if (s->includeSpelling) raw += "-spelling";
    if (s->includeWordTimestamps) raw += "-wt";
  } else if (const auto* t = std::get_if<ModelSpec::Tts>(&v)) {
    raw = "tts-" + t->language;
  } else if (const auto* e = std::get_if<ModelSpec::Embedding>(&v)) {
    raw = "intent-" + e->modelName + "-" + e->variant.value_or("default");
  } else if (const auto* g = std::get_if<ModelSpec::G2p>(&v)) {
    raw = "g2p-" + g->language;
  }
  // Language and model names come from the caller; a slash in them becomes a dash, so the key
  // stays one folder name.
  return sanitise(raw);
}

std::filesystem::path ModelCache::defaultRoot() {
  std::filesystem::path caches = quillet::platform::cacheFolder();
  // Falls back to the system's temporary folder when there is no cache folder.
  if (caches.empty()) caches = std::filesystem::temp_directory_path();
  // A failure here is not reported; directory() creates the full path afterwards and throws if it
  // cannot.
  std::error_code ignored;
  std::filesystem::create_directories(caches, ignored);
  return caches / "LarkspurModels";
}

std::filesystem::path ModelCache::directory(const ModelSpec& modelSpec, const std::optional<std::filesystem::path>& root) {
  // The default root is worked out even when a root is given, because value_or() evaluates its
  // argument first.
  const std::filesystem::path folder = root.value_or(defaultRoot()) / key(modelSpec);
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace larkspur::voice
