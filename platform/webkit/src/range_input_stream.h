// A GInputStream over one byte range of a file, read in chunks of at most kSchemeChunkBytes.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <filesystem>

namespace quillet::platform {

// Opens `file` and positions it at `offset`; the stream ends after `length` bytes (or at
// the end of the file, when that comes first). None, with `error` set, when the file cannot
// be opened or positioned. Reads block, so the engine reads it off the main thread.
GInputStream* openRangeStream(const std::filesystem::path& file, uint64_t offset, uint64_t length, GError** error);

}  // namespace quillet::platform
