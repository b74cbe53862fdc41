// The help shipped with the application: the topics of "topics.json" handed to the page in
// the reply to "help.bundle", and the help videos served on the "quillet-help" scheme with
// single byte ranges.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/payload.h"
#include "quillet/platform/web_engine.h"
#include "quillet/web_origin.h"

namespace quillet {

class HelpSchemeHandler {
 public:
  static constexpr std::string_view kScheme = "quillet-help";
  static constexpr std::string_view kVideoUrlPrefix = "quillet-help://video/";

  // Reads "topics.json" of `help_root` (the help folder) once; no folder: help is absent.
  explicit HelpSchemeHandler(std::optional<std::filesystem::path> help_root);

  // The application's help, from the folder the build names (absent when it names none);
  // made on first use.
  static const HelpSchemeHandler& shared();

  // The topics; present exactly when help is present: "topics.json" is a JSON object whose
  // "topics" is a non-empty array of objects.
  const std::optional<Array>& topics() const { return topics_; }
  bool present() const { return topics_.has_value(); }

  // Video id to file, for each topic video with a valid id and a readable file inside the
  // help folder; a later topic with the same id wins.
  const std::map<std::string, std::filesystem::path, std::less<>>& videoFiles() const { return videoFiles_; }

  // The payload of the reply to "help.bundle": {"topics", "videos"}; empty without help.
  Object helpBundle() const;

  // The file of a scheme URL "quillet-help://video/<id>", or none.
  std::optional<std::filesystem::path> videoFile(std::string_view url) const;

  // 1 to 64 characters, each a hexadecimal digit (ASCII or full-width) or "-".
  static bool isVideoId(std::string_view id);

  struct ByteRange {
    uint64_t first = 0;
    uint64_t last = 0;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
  };
  // A "Range" header for a file of `size` bytes; none means the whole file (never 416).
  static std::optional<ByteRange> byteRange(std::string_view header, int64_t size);

  // The answer to a scheme request: the file range with status and headers, or an error.
  platform::SchemeResponse answer(const platform::SchemeRequest& request) const;

  // Serves "quillet-help" on `engine` to pages of `app_origin`, only when help is present;
  // answers whether it did. The handler must outlive the engine.
  bool registerScheme(platform::WebEngine& engine, const WebOrigin& app_origin) const;

 private:
  std::optional<std::filesystem::path> root_;
  std::optional<Array> topics_;
  std::map<std::string, std::filesystem::path, std::less<>> videoFiles_;
};

}  // namespace quillet
