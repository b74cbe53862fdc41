#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quillet {

// Reads a digest list in the form sha256sum writes: one "<64 hex digits>  <path>" a line,
// the path relative to the model download base (a leading "./" and a "*" binary mark are
// allowed). Lines of any other form are skipped. Digests come back in lower case.
std::map<std::string, std::string, std::less<>> parse_digest_list(std::string_view text);

// The digest the build was given for a file below the download base, or empty.
std::string built_in_digest(std::string_view serverPath);

}  // namespace quillet
