// The page message handlers as the web-process extension receives them: one text of
// "name=cap" items joined by ";", so that both processes agree without a shared library.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/platform/web_view.h"

namespace quillet::platform {

// A handler name is 1 to 64 characters of ASCII letters, digits and "_".
bool isValidHandlerName(std::string_view name);

// "quillet=8388608;quilletPrint=67108864". None when a name is invalid or repeated.
std::optional<std::string> encodeHandlers(const std::vector<MessageHandlerSpec>& handlers);
// The list back; none for any malformed item, a bad name, a repeated name or a cap that is
// not a whole decimal number below 2^48.
std::optional<std::vector<MessageHandlerSpec>> decodeHandlers(std::string_view text);

// Whether a body of `bytes` bytes may travel to a handler of cap `cap`.
inline bool fitsTransport(size_t bytes, size_t cap) { return bytes <= cap; }

}  // namespace quillet::platform
