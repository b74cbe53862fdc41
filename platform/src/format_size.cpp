/*
 * Formats a byte count with g_format_size, taking negative counts as zero and freeing GLib's
 * string once copied.
 */
#include "quillet/platform/format_size.h"

#include <glib.h>

namespace quillet::platform {

std::string formatFileSize(int64_t bytes) {
  char* text = g_format_size(static_cast<guint64>(bytes < 0 ? 0 : bytes));
  std::string out = text;
  g_free(text);
  return out;
}

}  // namespace quillet::platform
