/*
 * Serves one byte range of a file as a GInputStream: openRangeStream positions the file's own
 * stream at the offset, and the wrapper's reads pass through to it until the range's byte count is
 * used up.
 */
#include "range_input_stream.h"

#include <algorithm>

#include "quillet/platform/web_engine.h"

namespace {

struct RangeStream {
  // Must stay the first member, since GObject and the casts below treat a pointer to either struct
  // as the same address.
  GInputStream parent;
  GInputStream* base;
  guint64 remaining;
};

struct RangeStreamClass {
  GInputStreamClass parent;
};

G_DEFINE_TYPE(RangeStream, range_stream, G_TYPE_INPUT_STREAM)

gssize rangeRead(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  auto* self = reinterpret_cast<RangeStream*>(stream);
  // With 10 bytes left and a count of 4, reads ask for 4, 4 and 2; the next gets 0, which means
  // end of stream.
  gsize n = std::min<guint64>({count, self->remaining, quillet::platform::kSchemeChunkBytes});
  if (n == 0) return 0;
  gssize read = g_input_stream_read(self->base, buffer, n, cancellable, error);
  if (read > 0) self->remaining -= static_cast<guint64>(read);
  return read;
}

gboolean rangeClose(GInputStream* stream, GCancellable* cancellable, GError** error) {
  return g_input_stream_close(reinterpret_cast<RangeStream*>(stream)->base, cancellable, error);
}

void rangeFinalize(GObject* object) {
  // Released here and not in dispose, because GInputStream's dispose closes a still open stream,
  // and rangeClose needs base then.
  g_clear_object(&reinterpret_cast<RangeStream*>(object)->base);
  G_OBJECT_CLASS(range_stream_parent_class)->finalize(object);
}

void range_stream_class_init(RangeStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = rangeFinalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = rangeRead;
  G_INPUT_STREAM_CLASS(klass)->close_fn = rangeClose;
}

void range_stream_init(RangeStream* self) {
  self->base = nullptr;
  self->remaining = 0;
}

}  // namespace

namespace quillet::platform {

GInputStream* openRangeStream(const std::filesystem::path& file, uint64_t offset, uint64_t length, GError** error) {
  GFile* gfile = g_file_new_for_path(file.c_str());
  GFileInputStream* in = g_file_read(gfile, nullptr, error);
  g_object_unref(gfile);
  if (!in) return nullptr;
  if (offset > 0 && !g_seekable_seek(G_SEEKABLE(in), static_cast<goffset>(offset), G_SEEK_SET, nullptr, error)) {
    g_object_unref(in);
    return nullptr;
  }
  auto* stream = reinterpret_cast<RangeStream*>(g_object_new(range_stream_get_type(), nullptr));
  // Takes over the reference from g_file_read, so no unref follows.
  stream->base = G_INPUT_STREAM(in);
  stream->remaining = length;
  return G_INPUT_STREAM(stream);
}

}  // namespace quillet::platform
