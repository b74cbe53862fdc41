// Configuration texts of the diarization pipeline compiled into the core library,
// and the small readers that pick single values out of them.
#pragma once

#include <cstddef>
#include <string>

namespace zezizirad {

namespace embedded_community1 {
extern const char segmentation_json[];
extern const std::size_t segmentation_json_size;
extern const char embedding_json[];
extern const std::size_t embedding_json_size;
extern const char receptive_field_json[];
extern const std::size_t receptive_field_json_size;
extern const char pipeline_snapshot_json[];
extern const std::size_t pipeline_snapshot_json_size;
extern const char golden_speaker_bounds_json[];
extern const std::size_t golden_speaker_bounds_json_size;
}  // namespace embedded_community1

// `key` is written into a regular expression as it stands (a literal dot as "\\.").
// The required reader throws "json missing \"<key>\"" when the key is absent.
double json_number(const std::string& text, const std::string& key);
bool json_number_if_present(const std::string& text, const std::string& key, double& value);
// Throws "json missing bool \"<key>\"" when absent.
bool json_bool(const std::string& text, const std::string& key);
bool json_bool_if_present(const std::string& text, const std::string& key, bool& value);
bool json_int_if_present(const std::string& text, const std::string& key, long long& value);

}  // namespace zezizirad
