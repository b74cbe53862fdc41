// The one way JSON text from outside is parsed.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace quillet {

// The JSON value of `text`, or a discarded value (is_discarded()) when the text is not
// JSON. A raw NUL byte is never valid in JSON text; the parser would take it for the end
// of the text and accept whatever came before, so a text holding one is refused.
nlohmann::json json_from_text(std::string_view text);

}  // namespace quillet
