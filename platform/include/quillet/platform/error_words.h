// What a system error means, in words for a log line a person reads.
#pragma once

#include <string>
#include <string_view>

namespace quillet::platform {

// The common network and file errors of GLib and GIO, given as an engine reports them (the
// error domain's name, such as "g-resolver-error-quark", and its code): "the server's name
// could not be resolved". Empty for an error it does not know.
std::string errorInWords(std::string_view domain, int code);

}  // namespace quillet::platform
