/*
 * Gets a model's file listing from the core and turns it into checked ResolvedFile entries.
 * resolveFiles picks the core call by the kind of model and hands the text to readManifest, or to
 * readPathList for the G2p kind, whose listing is plain comma-separated text. Both readers pass
 * each name through safeRelativePath and each address through acceptableAddress before an entry
 * joins the result. They differ on a bad address: readManifest throws, readPathList leaves the
 * piece out. A throw discards the whole list, so callers never get part of a refused manifest.
 */
#include "asset_manifest.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "file_digest.h"
#include "larkspur/voice/asset_downloader.h"

#ifndef LARKSPUR_TTS_ASSET_BASE
// readPathList appends the path directly to this base, so a value set by the build must end in "/"
// too.
#define LARKSPUR_TTS_ASSET_BASE "https://models.larkspur.invalid/tts/"
#endif

namespace larkspur::voice {
namespace {

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char may hold
  // for bytes from 0x80 up.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Expects a lower-case host without its port, with IPv6 still in brackets, as acceptableAddress
// prepares it.
bool loopbackHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.a.b.c, each part a decimal byte.
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0;
  size_t i = 0;
  while (i <= host.size()) {
    const size_t dot = std::min(host.find('.', i), host.size());
    const std::string part = host.substr(i, dot - i);
    // The length and digit checks come before std::stoi, so it sees one to three digits and can
    // neither throw nor overflow.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(part) > 255)
      return false;
    ++parts;
    i = dot + 1;
  }
  // Short forms such as "127.1" have too few parts and are refused.
  return parts == 4;
}

[[noreturn]] void invalid(const std::string& detail) { throw AssetDownloadError::invalidManifest(detail); }

}  // namespace

// The flag pointer must not be null. It is cleared first, so a refused or https address never
// leaves an earlier true behind.
bool acceptableAddress(const std::string& url, bool* loopbackHttp) {
  *loopbackHttp = false;
  for (unsigned char c : url) {
    // Refuses spaces, tabs, line breaks and other control characters anywhere in the address;
    // bytes from 0x80 up pass.
    if (c <= 0x20 || c == 0x7F) return false;
  }
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return false;
  const std::string scheme = lower(url.substr(0, sep));
  const size_t hostStart = sep + 3;
  const size_t hostEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
  std::string authority = url.substr(hostStart, hostEnd - hostStart);
  // Text before an "@" is user information, not the host, so such addresses are refused instead of
  // being split further.
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  std::string host = authority;
  // An IPv6 host contains colons itself, so it is cut at "]" before a port is looked for:
  // "[::1]:9" gives the host "[::1]" and the rest ":9".
  if (authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(0, close + 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || rest.find_first_not_of("0123456789", 1) != std::string::npos)) return false;
  } else if (const size_t colon = authority.find(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    // Only digits may follow the first colon, which also refuses a second colon. An empty port
    // passes.
    if (authority.find_first_not_of("0123456789", colon + 1) != std::string::npos) return false;
  }
  host = lower(host);
  if (host.empty() || host == "[]") return false;
  if (scheme == "https") return true;
  if (scheme == "http" && loopbackHost(host)) {
    *loopbackHttp = true;
    return true;
  }
  return false;
}

bool safeRelativePath(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  // The bound includes size(), so a trailing slash counts as an empty component: "a/" yields "a",
  // then "" at start = 2, and is refused.
  while (start <= name.size()) {
    const size_t slash = std::min(name.find('/', start), name.size());
    const std::string component = name.substr(start, slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    start = slash + 1;
  }
  return true;
}

// Takes a single component: a "/" would come out as %2F, so callers split the path first. A "%"
// becomes %25, so text that is already encoded gets encoded twice.
std::string encodePathComponent(const std::string& component) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep c >> 4 within 0 to 15 as an index into kHex. A space (0x20) becomes %20,
  // and each byte of a multi-byte character is encoded on its own.
  for (unsigned char c : component) {
    if (std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@").find(char(c)) != std::string_view::npos) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::vector<ResolvedFile> readManifest(const std::string& text) {
  // With exceptions off, bad JSON gives a discarded value. That is not an object, so it ends in
  // the same refusal as a wrong top level.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.contains("groups") || !doc["groups"].is_array())
    invalid("expected {\"groups\": [...]}: " + text);
  // A separate pass, so a group that is not an object is reported before any file of an earlier
  // group is read.
  for (const auto& group : doc["groups"]) {
    if (!group.is_object()) invalid("expected {\"groups\": [...]}: " + text);
  }
  std::vector<ResolvedFile> files;
  for (const auto& group : doc["groups"]) {
    if (group.empty() || !group.contains("base_url") || !group["base_url"].is_string() || !group.contains("files") ||
        !group["files"].is_array())
      invalid("malformed group in " + text);
    const std::string base = group["base_url"].get<std::string>();
    for (const auto& file : group["files"]) {
      if (!file.is_object() || file.empty() || !file.contains("name") || !file["name"].is_string())
        invalid("file without a name in " + text);
      ResolvedFile r;
      r.relativePath = file["name"].get<std::string>();
      if (!safeRelativePath(r.relativePath)) invalid("unsafe file name " + nlohmann::json(r.relativePath).dump());
      // Treats an explicit null like a missing member, so "size": null leaves the size at -1,
      // unknown. The pointer refers into doc and is valid only while doc lives.
      const auto member = [&](const char* key) -> const nlohmann::json* {
        const auto it = file.find(key);
        return it == file.end() || it->is_null() ? nullptr : &*it;
      };
      if (const auto* url = member("url")) {
        if (!url->is_string()) invalid("bad URL for " + r.relativePath);
        r.url = url->get<std::string>();
      } else {
        // The name is not percent-encoded here, unlike in readPathList, so a name with a space and
        // no url of its own is refused as a bad URL.
        r.url = base + "/" + r.relativePath;
      }
      if (!acceptableAddress(r.url, &r.loopbackHttp)) invalid("bad URL for " + r.relativePath);
      if (const auto* size = member("size")) {
        // 1.5 and "12" are no integers. An unsigned value above the int64_t range turns negative
        // in the conversion and is refused as well.
        if (!size->is_number_integer() || size->get<int64_t>() < 0) invalid("bad size for " + r.relativePath);
        r.expectedSize = size->get<int64_t>();
      }
      const auto* checksum = member("checksum");
      const auto* type = member("checksum_type");
      if ((checksum && !checksum->is_string()) || (type && !type->is_string()))
        invalid("bad checksum for " + r.relativePath);
      if (checksum) r.checksum = checksum->get<std::string>();
      if (type) r.checksumType = lower(type->get<std::string>());
      // A checksum of a kind this reader cannot compute would let every file through
      // unchecked. A file listed with neither (one the catalogue does not know) has nothing
      // to check.
      if ((!r.checksum.empty() || !r.checksumType.empty()) && !FileDigest::supports(r.checksumType))
        invalid("unknown checksum type " + nlohmann::json(r.checksumType).dump() + " for " + r.relativePath);
      files.push_back(std::move(r));
    }
  }
  return files;
}

std::vector<ResolvedFile> readPathList(const std::string& text, const std::string& base) {
  std::vector<ResolvedFile> files;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    std::string piece = text.substr(start, comma - start);
    // Advanced before the checks below, so their continue statements cannot repeat the same piece.
    start = comma + 1;
    const size_t first = piece.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) continue;
    piece = piece.substr(first, piece.find_last_not_of(" \t\r\n\v\f") - first + 1);
    if (piece.find('/') == std::string::npos) continue;
    if (!safeRelativePath(piece)) invalid("unsafe file name " + nlohmann::json(piece).dump());
    std::string encoded;
    size_t s = 0;
    // Encodes component by component and puts the slashes back between them, so they stay
    // separators in the address.
    while (s <= piece.size()) {
      const size_t slash = std::min(piece.find('/', s), piece.size());
      if (s > 0) encoded += "/";
      encoded += encodePathComponent(piece.substr(s, slash - s));
      s = slash + 1;
    }
    ResolvedFile r;
    r.url = base + encoded;
    if (!acceptableAddress(r.url, &r.loopbackHttp)) continue;
    // The name on disk keeps its plain spelling; only the address is encoded. Size and checksum
    // stay unset, as a path list gives neither.
    r.relativePath = piece;
    files.push_back(std::move(r));
  }
  return files;
}

const std::string& ttsAssetBase() {
  static const std::string base = LARKSPUR_TTS_ASSET_BASE;
  return base;
}

// Options are passed only when the spec sets them, which leaves the rest to the core. The final
// return serves every kind not tested above it, so a new ModelSpec alternative needs its own
// branch or it would get the diarization manifest.
std::vector<ResolvedFile> resolveFiles(const LarkspurAPI& api, const std::string& root, const ModelSpec& modelSpec) {
  const ModelSpec::Value& v = modelSpec.value();
  if (const auto* s = std::get_if<ModelSpec::Stt>(&v)) {
    std::vector<TranscriberOption> options;
    if (s->modelArch) options.push_back({"model_arch", std::to_string(rawValue(*s->modelArch))});
    if (s->includeSpelling) options.push_back({"include_spelling", "true"});
    if (s->includeWordTimestamps) options.push_back({"word_timestamps", "true"});
    return readManifest(api.sttDependencies(s->language, options, "{}"));
  }
  if (const auto* t = std::get_if<ModelSpec::Tts>(&v)) {
    std::vector<TranscriberOption> options{{"g2p_root", root}};
    if (t->voice) options.push_back({"voice", *t->voice});
    return readManifest(api.ttsDependencies(t->language, options));
  }
  if (const auto* e = std::get_if<ModelSpec::Embedding>(&v)) {
    std::vector<TranscriberOption> options;
    if (e->variant) options.push_back({"variant", *e->variant});
    return readManifest(api.embeddingDependencies(e->modelName, options, "{}"));
  }
  if (const auto* g = std::get_if<ModelSpec::G2p>(&v)) {
    return readPathList(api.g2pDependencies(g->language, {{"g2p_root", root}}, ""), ttsAssetBase());
  }
  return readManifest(api.diarizationDependencies());
}

}  // namespace larkspur::voice
