// Sizes of files as the desktop writes them ("1.2 GB", "800 bytes"): decimal units.
#pragma once

#include <cstdint>
#include <string>

namespace quillet::platform {

// A negative size reads as 0.
std::string formatFileSize(int64_t bytes);

}  // namespace quillet::platform
