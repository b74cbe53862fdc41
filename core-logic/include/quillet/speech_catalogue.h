#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quillet/url.h"

namespace quillet {

// One file of a speech model set.
struct ModelFile {
  std::string name;       // path inside the set's folder, may hold "/"
  std::int64_t bytes = 0;  // exact size
  std::string sha256;     // 64 lower-case hex digits; empty when the build knows no digest

  // True when `digest` is this file's known digest. An empty (unknown) digest matches
  // nothing, so a file that cannot be verified is never accepted.
  bool matches(std::string_view digest) const { return !sha256.empty() && digest == sha256; }
  bool operator==(const ModelFile&) const = default;
};

// A set of the Smaller engine.
struct ModelSet {
  std::string id;
  std::string label;
  std::string dir;  // relative, ends in "/"
  std::vector<ModelFile> files;
  std::uint32_t arch = 0;

  std::int64_t total_bytes() const;
  bool operator==(const ModelSet&) const = default;
};

// A set of the More Accurate engine.
struct AccurateModelSet {
  std::string id;
  std::string folder;     // no trailing "/"
  std::string remote_dir;  // ends in "/"
  std::vector<ModelFile> files;
  std::optional<std::string> revision_marker;

  std::int64_t total_bytes() const;
  // The download address of one file: base, remote_dir, file name. None when the base is
  // not https (or http on localhost or 127.0.0.1), has no host, or names a user.
  std::optional<Url> url(std::string_view base, const ModelFile& file) const;
  bool operator==(const AccurateModelSet&) const = default;
};

// One variant of the More Accurate recogniser.
struct ParakeetVariant {
  std::string id;
  std::string folder;
  bool v3_int4 = false;
  std::string encoder;
  std::string joint;
  std::string detail;

  static const ParakeetVariant& v2();
  static const ParakeetVariant& v3_int4_variant();

  // Five paths that identify an installed variant.
  std::vector<std::string> asr_files() const;
  bool operator==(const ParakeetVariant&) const = default;
};

namespace SpeechModels {
const ModelSet& small();
const ModelSet& speakers();
const std::vector<ModelSet>& all();
// Every id, and no id, gives `small`, the only set of `all`.
const ModelSet& model(std::optional<std::string_view> id);
// The download address of one file: base, "larkspur/", the set's dir, the file name.
// The base must be https, or http on localhost or 127.0.0.1, with a host and no user.
std::optional<Url> url(std::string_view base, const ModelSet& set, const ModelFile& file);
// SHA-256 of a file on disk, read in 1 MiB pieces; none with `error` set on failure.
std::optional<std::string> sha256_hex(const std::filesystem::path& file, std::error_code& error);
}  // namespace SpeechModels

namespace AccurateModels {
const AccurateModelSet& parakeet_v2();
const AccurateModelSet& parakeet_v3();
const AccurateModelSet& speakers();
const std::vector<AccurateModelSet>& parakeet_download();
const std::vector<AccurateModelSet>& mac_parakeet_download();
inline constexpr std::string_view marker = ".accurate-revision";
}  // namespace AccurateModels

namespace ParakeetModels {
inline constexpr std::string_view label = "More Accurate";
inline constexpr std::string_view speakersFolder = "speaker-diarization";
const std::vector<ParakeetVariant>& variants();
const std::vector<std::string>& speaker_files();
const ParakeetVariant* variant(std::optional<std::string_view> id);
bool is_parakeet(std::optional<std::string_view> id);
}  // namespace ParakeetModels

}  // namespace quillet
