/*
 * Guesses a MIME type from a file name alone, without reading any content, and returns nothing
 * when GLib is unsure or offers just application/octet-stream.
 */
#include "quillet/platform/content_type.h"

#include <gio/gio.h>

namespace quillet::platform {

std::optional<std::string> mimeTypeForFileName(std::string_view name) {
  std::string file(name);
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(file.c_str(), nullptr, 0, &uncertain);
  gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
  std::optional<std::string> result;
  if (mime && !uncertain && g_strcmp0(mime, "application/octet-stream") != 0) result = mime;
  g_free(mime);
  g_free(type);
  return result;
}

}  // namespace quillet::platform
