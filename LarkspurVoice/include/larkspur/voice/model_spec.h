// Downloadable units of model assets, and the cache folders that hold them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "larkspur/voice/larkspur_api.h"

namespace larkspur::voice {

class ModelSpec {
 public:
  struct Stt {
    std::string language;
    std::optional<ModelArch> modelArch;
    bool includeSpelling = false;
    bool includeWordTimestamps = false;
    bool operator==(const Stt&) const = default;
  };
  struct Tts {
    std::string language;
    std::optional<std::string> voice;
    bool operator==(const Tts&) const = default;
  };
  struct Embedding {
    std::string modelName;
    std::optional<std::string> variant;
    bool operator==(const Embedding&) const = default;
  };
  struct G2p {
    std::string language;
    bool operator==(const G2p&) const = default;
  };
  struct Diarization {
    bool operator==(const Diarization&) const = default;
  };
  using Value = std::variant<Stt, Tts, Embedding, G2p, Diarization>;

  static ModelSpec stt(std::string language, std::optional<ModelArch> modelArch = std::nullopt,
                       bool includeSpelling = false, bool includeWordTimestamps = false) {
    return ModelSpec(Stt{std::move(language), modelArch, includeSpelling, includeWordTimestamps});
  }
  static ModelSpec tts(std::string language, std::optional<std::string> voice = std::nullopt) {
    return ModelSpec(Tts{std::move(language), std::move(voice)});
  }
  static ModelSpec embedding(std::string modelName, std::optional<std::string> variant = std::nullopt) {
    return ModelSpec(Embedding{std::move(modelName), std::move(variant)});
  }
  static ModelSpec g2p(std::string language) { return ModelSpec(G2p{std::move(language)}); }
  static ModelSpec diarization() { return ModelSpec(Diarization{}); }

  const Value& value() const { return value_; }
  bool operator==(const ModelSpec&) const = default;
  // Combines the case (0 to 4 in the order above), then each value; an absent optional
  // hashes apart from every present one.
  size_t hash() const;

 private:
  explicit ModelSpec(Value value) : value_(std::move(value)) {}
  Value value_;
};

class ModelCache {
 public:
  // The model's folder name: "stt-en-3-spelling-wt", "tts-pt-br", "intent-m1-default",
  // "g2p-en-us", "diarization-community1". Every Unicode scalar that is not a letter, mark
  // or number, "-", "_" or "." becomes one "-".
  static std::string key(const ModelSpec& modelSpec);
  // $XDG_CACHE_HOME/LarkspurModels, else ~/.cache/LarkspurModels; the cache folder is
  // created when missing, "LarkspurModels" is not.
  static std::filesystem::path defaultRoot();
  // root (or the default root) / key, created with its parents. Throws
  // std::filesystem::filesystem_error when it cannot be made.
  static std::filesystem::path directory(const ModelSpec& modelSpec,
                                         const std::optional<std::filesystem::path>& root = std::nullopt);
};

}  // namespace larkspur::voice

template <>
struct std::hash<larkspur::voice::ModelSpec> {
  size_t operator()(const larkspur::voice::ModelSpec& modelSpec) const { return modelSpec.hash(); }
};
