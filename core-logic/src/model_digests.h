#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quillet {

// Reads a digest list in the form sha256sum writes: one "<64 hex digits>  <path>" a line,
// the path relative to the model download base (a leading "./" and a "*" binary mark are
// allowed). Lines of any other form are skipped. Digests come back in lower case.
std::map<std::string, std::string, std::less<>> parseDigestList(std::string_view text);

// The digest the build was given for a file below the download base, or empty.
std::string builtInDigest(std::string_view serverPath);

}  // namespace quillet
