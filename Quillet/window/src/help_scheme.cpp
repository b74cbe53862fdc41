/*
 * Serves the help videos of a local folder to the app's page under a scheme of their own. The
 * constructor reads topics.json once and builds a map from video id to file; after that the
 * handler does not change. helpBundle() gives the page its topics with the URLs to use, and
 * answer() turns such a URL back into a file and a byte range. A URL supplies only an id to look
 * up in the map, never a path, so what is not in the index cannot be asked for.
 */
#include "quillet/window/help_scheme.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "quillet/platform/content_type.h"
#include "quillet/platform/install_layout.h"
#include "quillet/text.h"
#include "quillet/url.h"

#ifndef QUILLET_HELP_DIR
#define QUILLET_HELP_DIR ""
#endif

namespace quillet {

namespace {

// All or nothing: a missing file, bad JSON, an empty list or a single topic that is no object
// gives none. The other methods rely on this and dereference if_object() on each topic without a
// check.
std::optional<Array> readTopics(const std::filesystem::path& root) {
  std::ifstream in(root / "topics.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto index = parse_json_text(text.str());
  const Object* object = index ? index->if_object() : nullptr;
  const Array* topics = object ? read_array(*object, "topics") : nullptr;
  if (!topics || topics->empty()) return std::nullopt;
  for (const Value& topic : *topics) {
    if (!topic.if_object()) return std::nullopt;
  }
  return *topics;
}

// The next code point of UTF-8 `text` from `i`; none for an ill-formed sequence.
std::optional<char32_t> nextCodePoint(std::string_view text, size_t& i) {
  // The caller must pass an i inside the text. i moves on only when a whole sequence was read.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b = byte(i);
  // The top bits of the first byte give the length; a stray continuation byte gives 0. For EF BC
  // 91, n is 3 and the mask 0xFF >> 4 keeps 0xF; adding six bits twice gives 0x3FC and then
  // 0xFF11, a full-width 1.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > text.size()) return std::nullopt;
  char32_t c = n == 1 ? b : b & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  i += n;
  return c;
}

// Accepts the hyphen and hex digits, in ASCII or full-width form. Slash, dot and underscore are
// out, so an id cannot look like a path.
bool isIdCharacter(char32_t c) {
  auto in = [c](char32_t lo, char32_t hi) { return c >= lo && c <= hi; };
  return c == U'-' || in(U'0', U'9') || in(U'a', U'f') || in(U'A', U'F') || in(0xFF10, 0xFF19) ||
         in(0xFF21, 0xFF26) || in(0xFF41, 0xFF46);
}

// A whole base-10 integer with an optional leading "+" or "-"; none otherwise.
bool startsWithFolder(const std::filesystem::path& path, const std::filesystem::path& folder) {
  std::string prefix = folder.string();
  // The closing slash makes the match end at a folder name; without it /a/help would also match
  // /a/help2/x.mp4.
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return path.string().rfind(prefix, 0) == 0;
}

}  // namespace

// A topic whose video cannot be served stays in topics_ and is only left out of the map, so its
// text still reaches the page. If two topics use the same id, the later file wins.
HelpSchemeHandler::HelpSchemeHandler(std::optional<std::filesystem::path> help_root) : root_(std::move(help_root)) {
  if (!root_ || root_->empty()) return;
  topics_ = readTopics(*root_);
  if (!topics_) return;
  std::filesystem::path folder = std::filesystem::absolute(*root_).lexically_normal();
  for (const Value& topic : *topics_) {
    const Object* video = read_object(*topic.if_object(), "video");
    if (!video) continue;
    auto id = read_string(*video, "id");
    auto file = read_string(*video, "file");
    if (!id || !file || !isVideoId(*id)) continue;
    // Normalising first resolves "..": with folder /a/help, "../x.mp4" becomes /a/x.mp4 and fails
    // the prefix check. An absolute file name replaces the folder when joined and is held to the
    // same check.
    std::filesystem::path location = (folder / *file).lexically_normal();
    if (!startsWithFolder(location, folder) || access(location.c_str(), R_OK) != 0) continue;
    videoFiles_[*id] = location;
  }
}

const HelpSchemeHandler& HelpSchemeHandler::shared() {
  // An installed copy (wherever it was put) carries the help folder in its shared data; a
  // build tree reads it where the build names it.
  static const HelpSchemeHandler handler = [] {
    std::optional<std::filesystem::path> root;
    if (!std::string_view(QUILLET_HELP_DIR).empty()) root = QUILLET_HELP_DIR;
    // The installed folder replaces the build's folder only if the build named one; otherwise root
    // stays unset and the handler has no topics.
    if (const platform::InstallLayout& layout = platform::thisInstallLayout(); !layout.sharedData.empty() && root) {
      root = layout.sharedData / "help";
    }
    return HelpSchemeHandler(root);
  }();
  return handler;
}

// The limit counts code points, not bytes, so 64 full-width digits pass although they take 192
// bytes. Empty and ill-formed ids are refused.
bool HelpSchemeHandler::isVideoId(std::string_view id) {
  size_t count = 0;
  for (size_t i = 0; i < id.size();) {
    auto c = nextCodePoint(id, i);
    if (!c || !isIdCharacter(*c) || ++count > 64) return false;
  }
  return count >= 1;
}

// Each topic is copied and its video entry rebuilt from chosen fields, so the file name stays out
// of what the page sees. A topic without a servable video gets null there, even if it had no such
// entry.
Object HelpSchemeHandler::helpBundle() const {
  if (!topics_) return {};
  Array topics;
  for (const Value& value : *topics_) {
    Object topic = *value.if_object();
    const Object* video = read_object(topic, "video");
    auto id = video ? read_string(*video, "id") : std::nullopt;
    if (id && videoFiles_.count(*id)) {
      Object entry{{"id", *id},
                   {"type", read_string(*video, "type").value_or("video/mp4")},
                   {"url", std::string(kVideoUrlPrefix) + *id}};
      auto seconds = read_int(*video, "seconds");
      if (seconds && *seconds > 0) entry["seconds"] = *seconds;
      topic["video"] = std::move(entry);
    } else {
      topic["video"] = nullptr;
    }
    topics.emplace_back(std::move(topic));
  }
  Object videos;
  for (const auto& [id, file] : videoFiles_) videos[id] = std::string(kVideoUrlPrefix) + id;
  return {{"topics", std::move(topics)}, {"videos", std::move(videos)}};
}

std::optional<std::filesystem::path> HelpSchemeHandler::videoFile(std::string_view text) const {
  auto url = Url::parse(text);
  if (!url || url->scheme() != kScheme || url->host() != "video") return std::nullopt;
  std::string_view path = url->path();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Takes the last path segment: "/aa" gives "aa", and an empty path gives an empty id, which is
  // refused. Decoding comes after the split, so an encoded slash cannot start a new segment and
  // then fails as an id character.
  auto id = percent_decode(path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1));
  if (!id || !isVideoId(*id)) return std::nullopt;
  auto found = videoFiles_.find(*id);
  if (found == videoFiles_.end()) return std::nullopt;
  return found->second;
}

// Both ends of the result are inclusive. For a size of 10, "bytes=6-9", "bytes=6-", "bytes=6-99"
// and "bytes=-4" all give 6 to 9, while "bytes=10-" and lists of ranges give none.
std::optional<HelpSchemeHandler::ByteRange> HelpSchemeHandler::byteRange(std::string_view header, int64_t size) {
  if (size < 1) return std::nullopt;
  constexpr std::string_view prefix = "bytes=";
  if (header.substr(0, prefix.size()) != prefix || header.find(',') != std::string_view::npos) return std::nullopt;
  std::string_view range = header.substr(prefix.size());
  size_t dash = range.find('-');
  if (dash == std::string_view::npos || range.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
  std::string_view first_text = range.substr(0, dash), last_text = range.substr(dash + 1);
  if (!first_text.empty()) {
    auto first = parse_whole_integer(first_text);
    if (!first || *first < 0 || *first >= size) return std::nullopt;
    int64_t last = size - 1;
    // An end that is no number becomes -1, which lies below any valid start, so the next check
    // refuses it.
    if (!last_text.empty()) last = std::min(parse_whole_integer(last_text).value_or(-1), size - 1);
    if (last < *first) return std::nullopt;
    return ByteRange{static_cast<uint64_t>(*first), static_cast<uint64_t>(last)};
  }
  if (last_text.empty()) return std::nullopt;
  auto length = parse_whole_integer(last_text);
  if (!length || *length < 1) return std::nullopt;
  // A suffix longer than the file means the whole file; the test also keeps the start from going
  // negative.
  int64_t first = *length >= size ? 0 : size - *length;
  return ByteRange{static_cast<uint64_t>(first), static_cast<uint64_t>(size - 1)};
}

platform::SchemeResponse HelpSchemeHandler::answer(const platform::SchemeRequest& request) const {
  using Error = platform::SchemeResponse::Error;
  auto file = videoFile(request.url);
  if (!file) return platform::SchemeResponse::failure(Error::fileDoesNotExist);
  std::error_code error;
  // With an error code this does not throw, so a file removed since the index was read ends as a
  // failed load.
  auto size = std::filesystem::file_size(*file, error);
  if (error || size > static_cast<uint64_t>(INT64_MAX)) return platform::SchemeResponse::failure(Error::fileDoesNotExist);

  platform::SchemeResponse response;
  std::string type = platform::mimeTypeForFileName(file->filename().string()).value_or("video/mp4");
  ByteRange range{0, size - 1};  // wraps for an empty file: length 0 below
  bool partial = false;
  if (request.range) {
    // A range that cannot be used is ignored, and the whole file goes out with status 200. For 10
    // bytes and "bytes=6-9" the length is 9 - 6 + 1 = 4, the status 206 and the Content-Range
    // "bytes 6-9/10".
    if (auto asked = byteRange(*request.range, static_cast<int64_t>(size))) {
      range = *asked;
      partial = true;
    }
  }
  uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
  response.status = partial ? 206 : 200;
  response.file = *file;
  response.offset = size == 0 ? 0 : range.first;
  response.length = length;
  response.headers = {{"Content-Type", type},
                      {"Content-Length", std::to_string(length)},
                      {"Accept-Ranges", "bytes"},
                      {"Cache-Control", "no-store"}};
  if (partial) {
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                       std::to_string(range.last) + "/" + std::to_string(size));
  }
  return response;
}

// The callback holds this, so the handler must stay at its address for as long as the engine may
// call it; shared() meets that with a static object.
bool HelpSchemeHandler::registerScheme(platform::WebEngine& engine, const WebOrigin& app_origin) const {
  if (!present()) return false;
  engine.registerScheme(std::string(kScheme), app_origin.description(),
                        [this](const platform::SchemeRequest& request) { return answer(request); });
  return true;
}

}  // namespace quillet
