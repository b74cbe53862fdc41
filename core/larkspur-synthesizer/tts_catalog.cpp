/*
 * Answers from one built-in table which voices a language has and which files it needs. Language
 * lookups go through find_language, so case and surrounding blanks do not matter, and paths are
 * built from the table's spelling, not the caller's. tts_dependencies joins the synthesis files
 * with the list from g2p_files.
 */
#include "larkspur-synthesizer/tts_catalog.h"

#include <nlohmann/json.hpp>

#include "larkspur-synthesizer/speech_synthesizer.h"
#include "larkspur-utils/string_utils.h"

#ifndef LARKSPUR_MODEL_DOWNLOAD_HOST
#define LARKSPUR_MODEL_DOWNLOAD_HOST "https://models.larkspur.invalid"
#endif

namespace larkspur {
namespace {

struct VoiceRow {
  const char* language;
  std::vector<std::string> voices;  // the first is the default
};

// Built once and kept, so row addresses stay valid; find_language hands them out and
// tts_voices_json compares them.
const std::vector<VoiceRow>& voice_table() {
  static const std::vector<VoiceRow> table = {{"en", {"zipvoice_american_female"}}};
  return table;
}

// Only the caller's text is lowercased, so table keys must be lowercase: " EN" finds "en".
const VoiceRow* find_language(const std::string& language) {
  const std::string wanted = to_lowercase(trim(language, " \t"));
  for (const VoiceRow& row : voice_table()) {
    if (wanted == row.language) return &row;
  }
  return nullptr;
}

ModelDependencyGroup group(const std::string& base_url, const std::vector<std::string>& names, const char* role) {
  ModelDependencyGroup out = make_group(base_url, names);
  out.role = role;
  return out;
}

}  // namespace

const std::string& tts_asset_base() {
  static const std::string base = std::string(LARKSPUR_MODEL_DOWNLOAD_HOST) + "/tts";
  return base;
}

std::string tts_voices_json(const std::string& languages) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const std::string trimmed = trim(languages, " \t");
  for (const VoiceRow& row : voice_table()) {
    bool wanted = trimmed.empty();
    // Rows are matched by address, so unknown names add nothing: "EN,xx" yields just the "en"
    // entry.
    for (const std::string& language : split(trimmed, ",")) wanted = wanted || find_language(language) == &row;
    if (wanted) out[row.language] = row.voices;
  }
  return out.dump();
}

std::optional<std::vector<ModelDependencyGroup>> tts_dependencies(const std::string& language,
                                                                  const std::optional<std::string>& voice) {
  const VoiceRow* row = find_language(language);
  if (row == nullptr) return std::nullopt;
  std::vector<std::string> files = {"tts_config.json", "synthesizer.ort"};
  // front() is evaluated even when a voice is given, so a row needs at least one voice.
  const std::string chosen = voice.value_or(row->voices.front());
  if (chosen == kCloneVoice) {
    files.push_back("clone_encoder.ort");
  } else {
    bool known = false;
    // Voice names match exactly, case included, and only a listed one becomes part of a path.
    for (const std::string& v : row->voices) known = known || v == chosen;
    if (!known) return std::nullopt;
    files.push_back("voices/" + chosen + ".bin");
  }
  const std::string set_base = tts_asset_base() + "/" + row->language;
  // g2p_files cannot come back empty here, because the language passed is the table's own key.
  return std::vector<ModelDependencyGroup>{group(set_base, files, "tts"),
                                           group(tts_asset_base(), *g2p_files(row->language), "g2p")};
}

std::optional<std::vector<std::string>> g2p_files(const std::string& language) {
  const VoiceRow* row = find_language(language);
  if (row == nullptr) return std::nullopt;
  const std::string folder = std::string("g2p/") + row->language + "/";
  return std::vector<std::string>{folder + "g2p.ort", folder + "graphemes.bin", folder + "phonemes.bin"};
}

}  // namespace larkspur
