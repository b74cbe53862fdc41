// Turning a model's manifest into the list of files to make present, with every name and
// address checked before anything touches the disk or the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "larkspur/voice/larkspur_api.h"
#include "larkspur/voice/model_spec.h"

namespace larkspur::voice {

struct ResolvedFile {
  std::string url;
  std::string relativePath;
  int64_t expectedSize = -1;
  std::string checksum;      // as the manifest gives it
  std::string checksumType;  // "sha256", "crc32c", or another the downloader does not verify
  bool loopbackHttp = false;  // a plain-http address of this machine
};

// A URL the downloader may fetch: https, or http to a loopback host (localhost,
// 127.0.0.0/8, [::1]). Sets `loopbackHttp` for the latter.
bool acceptableAddress(const std::string& url, bool* loopbackHttp);

// A manifest name that stays below the target folder: not empty, not absolute, no empty,
// "." or ".." component, no NUL.
bool safeRelativePath(const std::string& name);

// Percent-encodes one path component (everything but unreserved characters and sub-delims,
// ":" and "@").
std::string encodePathComponent(const std::string& component);

// Reads a manifest ({"groups": [...]}); throws AssetDownloadError::invalidManifest.
std::vector<ResolvedFile> readManifest(const std::string& text);
// Reads a comma-separated path list below `base`; skips pieces without "/"; throws
// invalidManifest for a piece that would leave the target folder.
std::vector<ResolvedFile> readPathList(const std::string& text, const std::string& base);

// Asks the core for the model's manifest and reads it.
std::vector<ResolvedFile> resolveFiles(const LarkspurAPI& api, const std::string& root, const ModelSpec& modelSpec);

// The speech-synthesis asset base address, a build setting.
const std::string& ttsAssetBase();

}  // namespace larkspur::voice
