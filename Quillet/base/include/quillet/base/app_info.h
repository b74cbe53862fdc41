// The rules behind the application's constants, apart from the build's own values.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "quillet/url.h"

namespace quillet {

// The version and build of a build's settings; empty ones take "0.0.0" and "0".
std::pair<std::string, std::string> versionAndBuild(std::string_view version, std::string_view build);

// `server` with the path "/" and `query` as its query, in ascending order of name, every
// character outside the unreserved set percent-encoded; no "?" when `query` is empty.
Url pageUrl(const Url& server, const std::map<std::string, std::string>& query);

}  // namespace quillet
