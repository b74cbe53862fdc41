/*
 * Turns a GLib error, given as a domain name and a code, into a short phrase for people. The
 * domain picks a switch and the code picks the words within it. An unknown domain gives an empty
 * string, so a caller can tell that there are no words for it.
 */
#include <gio/gio.h>

#include "quillet/platform/error_words.h"

namespace quillet::platform {

// Domains are compared by their text, not by quark number, because GLib assigns those numbers at
// run time and they can differ between runs.
std::string errorInWords(std::string_view domain, int code) {
  // Each domain's name, as g_quark_to_string gives it to whoever reports the error.
  auto is = [domain](GQuark quark) { return domain == g_quark_to_string(quark); };
  // The domain has to be settled first because codes overlap: 0 is "not found" for the resolver,
  // but a general failure in G_IO_ERROR, which gets no words.
  if (is(G_RESOLVER_ERROR)) {
    switch (code) {
      case G_RESOLVER_ERROR_NOT_FOUND: return "the server's name could not be resolved";
      case G_RESOLVER_ERROR_TEMPORARY_FAILURE: return "the server's name could not be looked up for now";
      default: return "the server's name could not be looked up";
    }
  }
  if (is(G_TLS_ERROR)) {
    switch (code) {
      case G_TLS_ERROR_BAD_CERTIFICATE: return "the server's certificate is not valid";
      case G_TLS_ERROR_NOT_TLS: return "the server does not speak TLS";
      case G_TLS_ERROR_HANDSHAKE: return "the secure connection could not be set up";
      case G_TLS_ERROR_CERTIFICATE_REQUIRED: return "the server asks for a certificate";
      case G_TLS_ERROR_EOF: return "the secure connection was cut off";
      // Any other TLS code still gets a general phrase, since the domain alone says what failed.
      default: return "the secure connection failed";
    }
  }
  if (is(G_IO_ERROR)) {
    switch (code) {
      case G_IO_ERROR_HOST_NOT_FOUND: return "the server's name could not be resolved";
      case G_IO_ERROR_CONNECTION_REFUSED: return "the server refused the connection";
      case G_IO_ERROR_TIMED_OUT: return "the server did not answer in time";
      case G_IO_ERROR_HOST_UNREACHABLE: return "the server cannot be reached";
      case G_IO_ERROR_NETWORK_UNREACHABLE: return "the network cannot be reached";
      case G_IO_ERROR_CONNECTION_CLOSED: return "the connection was closed";  // also BROKEN_PIPE
      case G_IO_ERROR_NOT_CONNECTED: return "there is no connection";
      case G_IO_ERROR_PROXY_FAILED:
      case G_IO_ERROR_PROXY_NOT_ALLOWED: return "the proxy did not connect";
      case G_IO_ERROR_PROXY_AUTH_FAILED:
      case G_IO_ERROR_PROXY_NEED_AUTH: return "the proxy asks for a sign-in";
      case G_IO_ERROR_CANCELLED: return "it was cancelled";
      case G_IO_ERROR_NOT_FOUND: return "it was not found";
      case G_IO_ERROR_PERMISSION_DENIED: return "permission was denied";
      case G_IO_ERROR_NO_SPACE: return "the disk is full";
      // G_IO_ERROR also covers files and much else, so no general network phrase would fit an
      // unlisted code.
      default: return {};
    }
  }
  return {};
}

}  // namespace quillet::platform
