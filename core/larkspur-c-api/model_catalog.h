// The catalogue of downloadable models: which files a language, architecture and set of
// features needs, where they lie on the download server, and their sizes and checksums.
// Everything is static data built once on first use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace larkspur {

struct ModelFileMetadata {
  int64_t size = -1;  // -1 when unknown
  std::string checksum;
  std::string checksum_type;
};

struct ModelFileDependency {
  std::string name;
  std::string url;
  int64_t size = -1;
  std::string checksum;
  std::string checksum_type;
};

struct ModelDependencyGroup {
  std::string base_url;
  std::vector<ModelFileDependency> files;
  std::string role;
};

struct SttCatalogModel {
  int32_t arch = 0;
  std::string base_url;
  bool is_default = false;
};

struct SttCatalogLanguage {
  std::string code;
  std::string name;
  std::vector<SttCatalogModel> models;
};

// The download base: the server address followed by "/model".
const std::string& model_download_base();

// The label of an architecture number in messages: "2 (TINY_STREAMING)", or "7".
std::string model_arch_label(int32_t arch);

const SttCatalogLanguage* find_stt_language(const std::string& language);
std::optional<std::vector<ModelDependencyGroup>> stt_model_dependencies(
    const std::string& language, std::optional<int32_t> model_arch, bool include_spelling,
    bool word_timestamps);
std::string stt_missing_dependencies_message(const std::string& language,
                                             std::optional<int32_t> model_arch);
std::vector<SttCatalogLanguage> stt_catalog_listing();

std::optional<std::vector<ModelDependencyGroup>> embedding_model_dependencies(
    const std::string& model_name, const std::string& variant);
std::string embedding_variant_unsupported_message(const std::string& variant);

std::vector<std::string> diarization_component_files();
std::vector<ModelDependencyGroup> diarization_model_dependencies();

ModelFileMetadata find_model_file_metadata(const std::string& url);

// A group of the files `names` under `base_url` (each file's address is base_url/name), with
// the sizes and checksums the catalogue knows.
ModelDependencyGroup make_group(const std::string& base_url, const std::vector<std::string>& names);

// The manifest text a downloader follows: {"groups":[{"base_url":..,"files":[..]}]}.
std::string dependencies_to_json(const std::vector<ModelDependencyGroup>& groups);

}  // namespace larkspur
