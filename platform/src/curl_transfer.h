// One request through libcurl, redirects included, run to its end on the calling thread.
#pragma once

#include <stop_token>

#include "quillet/platform/http_client.h"

namespace quillet::platform::curl {

// Makes libcurl ready for use from any thread; safe to call more than once.
void initializeOnce();

// Runs `request` on the calling thread: the handlers run here too. Returns when the request
// has succeeded, failed or been stopped through `stop`.
HttpResult runTransfer(const HttpRequest& request, const HttpHandlers& handlers,
                       std::stop_token stop);

}  // namespace quillet::platform::curl
