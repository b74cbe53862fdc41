// GLib's network errors in words, looked up by the domain names GLib itself gives them.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "quillet/platform/error_words.h"

namespace quillet::platform {
namespace {

TEST(ErrorWords, CommonNetworkErrorsReadAsWords) {
  struct Case {
    GQuark domain;
    int code;
    const char* words;
  } cases[] = {
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, "the server's name could not be resolved"},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, "the server's name could not be looked up for now"},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, "the server refused the connection"},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "the server did not answer in time"},
      {G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, "the network cannot be reached"},
      {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, "the server's certificate is not valid"},
      {G_IO_ERROR, G_IO_ERROR_WOULD_MERGE, ""},  // known domain, a code it does not say
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorInWords(g_quark_to_string(c.domain), c.code), c.words) << g_quark_to_string(c.domain) << " " << c.code;
  }
  // The name the log used to show, and domains it does not know.
  EXPECT_EQ(errorInWords("g-resolver-error-quark", 0), "the server's name could not be resolved");
  EXPECT_EQ(errorInWords("WebKitNetworkError", 399), "");
  EXPECT_EQ(errorInWords("", 0), "");
}

}  // namespace
}  // namespace quillet::platform
