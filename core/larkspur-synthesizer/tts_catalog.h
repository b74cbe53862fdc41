// The speech-synthesis catalogue: voices per language, and where a language's synthesis set
// and its grapheme-to-phoneme files lie under the download server's "/tts".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "larkspur-c-api/model_catalog.h"

namespace larkspur {

// The server address followed by "/tts".
const std::string& tts_asset_base();

// {"<language>": ["<voice>", ...]} for the comma-separated `languages` (empty: all); a
// language the catalogue lacks is left out.
std::string tts_voices_json(const std::string& languages);

// The set of `language` (its settings, synthesizer and the voice's file, or the clone
// encoder for the clone voice), then its grapheme-to-phoneme group. None for a language or
// voice the catalogue lacks. File names are paths inside the set's folder.
std::optional<std::vector<ModelDependencyGroup>> tts_dependencies(const std::string& language,
                                                                  const std::optional<std::string>& voice);

// The grapheme-to-phoneme files of `language`, as paths below the asset base; none when
// the catalogue lacks the language.
std::optional<std::vector<std::string>> g2p_files(const std::string& language);

}  // namespace larkspur
