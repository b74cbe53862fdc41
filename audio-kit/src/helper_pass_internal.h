// Hooks of the start pass check for tests and benchmarks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillet::audiokit::HelperPass {

// Replaces the trusted key list with these texts (standard base64 of 65-byte uncompressed
// P-256 points; unusable texts are skipped) and forgets every spent nonce.
void resetForTesting(const std::vector<std::string>& keyTexts);

// Decodes one pass part (base64url, padding optional); false when it does not decode.
bool decodePart(std::string_view part, std::string* bytes);

// The origin as compared: trimmed of spaces and tabs, lower case, without trailing "/".
std::string normalizeOrigin(std::string_view origin);

}  // namespace quillet::audiokit::HelperPass
