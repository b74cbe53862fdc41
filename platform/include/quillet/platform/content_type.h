// MIME types of files, as the desktop's shared MIME database names them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillet::platform {

// The MIME type that the file name's extension stands for ("clip.mp4" gives "video/mp4");
// none when the name says nothing certain.
std::optional<std::string> mimeTypeForFileName(std::string_view name);

}  // namespace quillet::platform
