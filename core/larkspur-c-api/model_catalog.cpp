/*
 * Works out which files a speech, embedding or diarization model needs and where to fetch them,
 * from tables compiled into the program. A query picks a table row, joins its folder to the
 * download base, and make_group turns the file names into full addresses. Each address is also the
 * key for a binary search in the metadata table, so the addresses built for the query and for that
 * table must agree character for character. The resulting groups can then be written out as a JSON
 * manifest.
 */
#include "larkspur-c-api/model_catalog.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "larkspur-utils/string_utils.h"

#ifndef LARKSPUR_MODEL_DOWNLOAD_HOST
// Used only when the build defines no host. It has no trailing slash because "/model" is appended
// directly.
#define LARKSPUR_MODEL_DOWNLOAD_HOST "https://models.larkspur.invalid"
#endif

namespace larkspur {

namespace {

// The order of models carries meaning: the first entry is the language's default, whatever its
// architecture number.
struct LanguageRow {
  const char* code;
  const char* name;
  std::vector<std::pair<int32_t, std::string>> models;  // architecture, folder path
};

// Indexed by architecture number, so a new name must go at the end and the upper bound in
// model_arch_label must grow with it.
const char* const kArchNames[] = {"TINY", "BASE", "TINY_STREAMING", "BASE_STREAMING",
                                  "SMALL_STREAMING", "MEDIUM_STREAMING"};

// Codes must be in lower case, because the lookup lowers the caller's text but compares it with
// the code as stored. Folders start with a slash, since they are appended directly to the base.
const std::vector<LanguageRow>& language_table() {
  static const std::vector<LanguageRow> table = {
      {"ar", "Arabic", {{2, "/tiny-streaming-ar/quantized_26_08_24"}, {1, "/base-ar/quantized/base-ar"}}},
      {"es", "Spanish",
       {{4, "/small-streaming-es/quantized_26_08_24"},
        {2, "/tiny-streaming-es/quantized_26_08_24"},
        {1, "/base-es/quantized/base-es"}}},
      {"de", "German",
       {{4, "/small-streaming-de/quantized_26_08_24"}, {2, "/tiny-streaming-de/quantized_26_08_24"}}},
      {"en", "English",
       {{5, "/medium-streaming-en/quantized_26_08_21"},
        {4, "/small-streaming-en/quantized_26_08_21"},
        {1, "/base-en/quantized/base-en"},
        {2, "/tiny-streaming-en/quantized_26_08_21"},
        {0, "/tiny-en/quantized/tiny-en"}}},
      {"ja", "Japanese",
       {{4, "/small-streaming-ja/quantized_26_08_23"},
        {2, "/tiny-streaming-ja/quantized_26_08_23"},
        {1, "/base-ja/quantized/base-ja"},
        {0, "/tiny-ja/quantized/tiny-ja"}}},
      {"ko", "Korean", {{0, "/tiny-ko/quantized/tiny-ko"}}},
      {"vi", "Vietnamese",
       {{2, "/tiny-streaming-vi/quantized_26_08_24"}, {1, "/base-vi/quantized/base-vi"}}},
      {"uk", "Ukrainian", {{1, "/base-uk/quantized/base-uk"}}},
      {"zh", "Chinese",
       {{2, "/tiny-streaming-zh/quantized_26_08_24"}, {1, "/base-zh/quantized/base-zh"}}},
      {"tl", "Tagalog", {{2, "/tiny-streaming-tl/quantized_26_08_24"}}},
  };
  return table;
}

// Turns the raw rows into public records with full addresses. find_stt_language returns pointers
// into this vector, so it must stay unchanged once built.
const std::vector<SttCatalogLanguage>& stt_languages() {
  static const std::vector<SttCatalogLanguage> languages = [] {
    std::vector<SttCatalogLanguage> out;
    for (const LanguageRow& row : language_table()) {
      SttCatalogLanguage language{row.code, row.name, {}};
      for (size_t i = 0; i < row.models.size(); ++i) {
        // For "de", index 0 is architecture 4 and becomes the default, while index 1, architecture
        // 2, does not.
        language.models.push_back(
            {row.models[i].first, model_download_base() + row.models[i].second, i == 0});
      }
      out.push_back(std::move(language));
    }
    return out;
  }();
  return languages;
}

// Unlike the tables inside functions, this list and the next are filled during static
// initialisation, so stt_model_dependencies must not be called before that is done.
const std::vector<std::string> kStreamingFiles = {
    "adapter.ort",        "cross_kv.ort",          "decoder_kv.ort",        "encoder.ort",
    "frontend.model.ort", "frontend.weights.ort", "streaming_config.json", "tokenizer.bin"};
const std::vector<std::string> kBatchFiles = {"encoder_model.ort", "decoder_model_merged.ort",
                                              "tokenizer.bin"};

struct SpellingRow {
  const char* language;
  const char* folder;
  std::vector<std::string> files;
};
const std::vector<SpellingRow>& spelling_table() {
  static const std::vector<SpellingRow> table = {
      {"en", "/spelling-en", {"spelling_cnn.ort", "spelling_cnn_meta.json"}}};
  return table;
}

// default_variant must name an entry of variants; otherwise a request with an empty variant would
// find nothing.
struct EmbeddingRow {
  const char* name;
  const char* display_name;
  const char* folder;
  std::vector<std::pair<std::string, std::string>> variants;  // variant, model file
  const char* default_variant;
};
const std::vector<EmbeddingRow>& embedding_table() {
  static const std::vector<EmbeddingRow> table = {
      {"embeddinggemma-300m", "Embedding Gemma 300M", "/embeddinggemma-300m",
       {{"q4", "model_q4.ort"}, {"q8", "model_quantized.ort"}}, "q4"}};
  return table;
}

const char* const kDiarizationFolder = "/diarization-community1";

struct MetadataRow {
  std::string key;
  ModelFileMetadata metadata;
};

// The rows whose sizes and checksums are known; every other file is listed as unknown.
const std::vector<MetadataRow>& metadata_table() {
  // Rows may be added in any order, as they are sorted at the end. A file without a row still
  // appears in a group, with size -1 and empty checksum fields.
  static const std::vector<MetadataRow> table = [] {
    const std::string& base = model_download_base();
    std::vector<MetadataRow> rows;
    auto add = [&](const std::string& path, int64_t size, const char* checksum) {
      rows.push_back({base + path, {size, checksum, "crc32c"}});
    };
    // The tokenizers in these folders share one size and checksum. Folders absent from the list,
    // such as the streaming Arabic one, report their tokenizer's size as unknown.
    for (const char* folder :
         {"/base-ar/quantized/base-ar", "/base-en/quantized/base-en", "/base-ja/quantized/base-ja",
          "/base-vi/quantized/base-vi", "/base-uk/quantized/base-uk", "/base-zh/quantized/base-zh",
          "/tiny-en/quantized/tiny-en", "/tiny-ja/quantized/tiny-ja", "/tiny-ko/quantized/tiny-ko",
          "/medium-streaming-en/quantized_26_08_21", "/small-streaming-en/quantized_26_08_21",
          "/tiny-streaming-en/quantized_26_08_21"}) {
      add(std::string(folder) + "/tokenizer.bin", 249974, "B7s10Q==");
    }
    add("/tiny-streaming-en/quantized_26_08_21/frontend.model.ort", 23344, "aM/+wQ==");
    add("/tiny-streaming-en/quantized_26_08_21/streaming_config.json", 509, "HGL0Ug==");
    add("/medium-streaming-en/quantized_26_08_21/encoder.ort", 94705376, "yWvDwA==");
    add("/spelling-en/spelling_cnn_meta.json", 622, "/G7lyg==");
    add("/diarization-community1/segmentation.ort", 1594080, "hcqhEA==");
    add("/embeddinggemma-300m/model_quantized.ort", 309797160, "aQOaDQ==");
    // find_model_file_metadata searches by halves, so it needs this order and the same string
    // comparison; without the sort it could miss rows that exist.
    std::sort(rows.begin(), rows.end(),
              [](const MetadataRow& a, const MetadataRow& b) { return a.key < b.key; });
    return rows;
  }();
  return table;
}

}  // namespace

// Built inside the function so that the other tables can use it while they are being built
// themselves, in whatever order they are first needed.
const std::string& model_download_base() {
  static const std::string base = std::string(LARKSPUR_MODEL_DOWNLOAD_HOST) + "/model";
  return base;
}

std::string model_arch_label(int32_t arch) {
  if (arch >= 0 && arch <= 5) return std::to_string(arch) + " (" + kArchNames[arch] + ")";
  return std::to_string(arch);
}

ModelDependencyGroup make_group(const std::string& base_url, const std::vector<std::string>& names) {
  ModelDependencyGroup group;
  group.base_url = base_url;
  for (const std::string& name : names) {
    ModelFileDependency file;
    file.name = name;
    file.url = base_url + "/" + name;
    // This is a copy of the table row, so moving its strings out below leaves the table intact.
    ModelFileMetadata metadata = find_model_file_metadata(file.url);
    file.size = metadata.size;
    file.checksum = std::move(metadata.checksum);
    file.checksum_type = std::move(metadata.checksum_type);
    group.files.push_back(std::move(file));
  }
  return group;
}

// All codes are tried before any name, so a code match takes precedence. "EN" matches in the first
// pass and "german" in the second; the result is null when neither matches.
const SttCatalogLanguage* find_stt_language(const std::string& language) {
  const std::string wanted = to_lowercase(language);
  for (const SttCatalogLanguage& row : stt_languages()) {
    if (row.code == wanted) return &row;
  }
  for (const SttCatalogLanguage& row : stt_languages()) {
    if (to_lowercase(row.name) == wanted) return &row;
  }
  return nullptr;
}

// The first group holds the model itself, and a second one is added only for spelling. An unknown
// language, or an architecture the language does not offer, gives no value at all.
std::optional<std::vector<ModelDependencyGroup>> stt_model_dependencies(
    const std::string& language, std::optional<int32_t> model_arch, bool include_spelling,
    bool word_timestamps) {
  const SttCatalogLanguage* row = find_stt_language(language);
  if (row == nullptr || row->models.empty()) return std::nullopt;
  const SttCatalogModel* model = &row->models.front();
  // A requested architecture is never replaced by the default: "ko" with 2 fails, because only 0
  // is listed for it.
  if (model_arch) {
    auto it = std::find_if(row->models.begin(), row->models.end(),
                           [&](const SttCatalogModel& m) { return m.arch == *model_arch; });
    if (it == row->models.end()) return std::nullopt;
    model = &*it;
  }
  const bool english = row->code == "en";
  const bool streaming = model->arch >= 2 && model->arch <= 5;
  // A copy, because the next step may append to it and the shared lists must not change.
  std::vector<std::string> files = streaming ? kStreamingFiles : kBatchFiles;
  // For other languages the request for word timestamps is ignored without an error. English with
  // architecture 5 gets the eight streaming files plus the attention decoder, nine in all.
  if (word_timestamps && english) {
    files.push_back(streaming ? "decoder_kv_with_attention.ort" : "decoder_with_attention.ort");
  }
  std::vector<ModelDependencyGroup> groups{make_group(model->base_url, files)};
  if (include_spelling) {
    for (const SpellingRow& spelling : spelling_table()) {
      if (row->code == spelling.language) {
        groups.push_back(make_group(model_download_base() + spelling.folder, spelling.files));
        break;
      }
    }
  }
  return groups;
}

// An empty result means that stt_model_dependencies would succeed for the same language and
// architecture, so the two must keep the same lookup rules. For "ko" and 2 the text names 2
// (TINY_STREAMING) as absent and lists 0 (TINY) as supported.
std::string stt_missing_dependencies_message(const std::string& language,
                                             std::optional<int32_t> model_arch) {
  const SttCatalogLanguage* row = find_stt_language(language);
  if (row == nullptr || row->models.empty()) return "unknown language \"" + language + "\"";
  if (!model_arch) return "";
  std::string supported;
  for (const SttCatalogModel& m : row->models) {
    if (m.arch == *model_arch) return "";
    if (!supported.empty()) supported += ", ";
    supported += model_arch_label(m.arch);
  }
  return "language \"" + language + "\" has no model_arch " + model_arch_label(*model_arch) +
         "; supported architectures: " + supported;
}

// Returns a copy, so a caller may change it without disturbing the records that find_stt_language
// points to.
std::vector<SttCatalogLanguage> stt_catalog_listing() { return stt_languages(); }

// Model and variant names must match exactly, including case, unlike languages. An empty variant
// selects the row's default, and an unknown model and an unknown variant both give no value.
std::optional<std::vector<ModelDependencyGroup>> embedding_model_dependencies(
    const std::string& model_name, const std::string& variant) {
  for (const EmbeddingRow& row : embedding_table()) {
    if (model_name != row.name) continue;
    const std::string wanted = variant.empty() ? row.default_variant : variant;
    for (const auto& [name, file] : row.variants) {
      if (name == wanted) {
        return std::vector<ModelDependencyGroup>{
            make_group(model_download_base() + row.folder, {file, "tokenizer.bin"})};
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Only these three variants get a message. Any other unknown one, say "q5", returns empty text
// although no dependencies exist for it, so empty text does not prove that a variant is available.
std::string embedding_variant_unsupported_message(const std::string& variant) {
  if (variant != "fp32" && variant != "fp16" && variant != "q4f16") return "";
  return "The \"" + variant +
         "\" embedding model variant is no longer supported. Use \"q4\" (the default) or "
         "\"q8\".";
}

std::vector<std::string> diarization_component_files() {
  return {"segmentation.ort", "embedding.ort"};
}

std::vector<ModelDependencyGroup> diarization_model_dependencies() {
  return {make_group(model_download_base() + kDiarizationFolder, diarization_component_files())};
}

ModelFileMetadata find_model_file_metadata(const std::string& url) {
  const std::vector<MetadataRow>& table = metadata_table();
  auto it = std::lower_bound(table.begin(), table.end(), url,
                             [](const MetadataRow& row, const std::string& key) { return row.key < key; });
  // lower_bound stops at the first key not less than url, which may belong to a different file or
  // be the end, so equality has to be checked before the row is used.
  if (it != table.end() && it->key == url) return it->metadata;
  return {};
}

std::string dependencies_to_json(const std::vector<ModelDependencyGroup>& groups) {
  // Keys in the order the manifest has always listed them.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ModelDependencyGroup& group : groups) {
    nlohmann::ordered_json entry;
    entry["base_url"] = group.base_url;
    if (!group.role.empty()) entry["role"] = group.role;
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const ModelFileDependency& file : group.files) {
      nlohmann::ordered_json item;
      item["name"] = file.name;
      item["url"] = file.url;
      // An unknown size is written as null, so a reader of the manifest never sees -1; a size of 0
      // would stay 0.
      item["size"] = file.size < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(file.size);
      item["checksum"] = file.checksum;
      item["checksum_type"] = file.checksum_type;
      files.push_back(std::move(item));
    }
    entry["files"] = std::move(files);
    list.push_back(std::move(entry));
  }
  nlohmann::ordered_json manifest;
  manifest["groups"] = std::move(list);
  // The -1 puts everything on one line and false leaves non-ASCII text unescaped. The replace
  // handler substitutes invalid UTF-8, where the default would throw.
  return manifest.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace larkspur
