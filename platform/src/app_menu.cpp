/*
 * Doubles each underscore of a label, so "_Open" becomes "__Open" and mnemonic parsing shows it
 * literally.
 */
#include "quillet/platform/app_menu.h"

namespace quillet::platform {

std::string literalMenuLabel(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    if (c == '_') out.push_back('_');
    out.push_back(c);
  }
  return out;
}

}  // namespace quillet::platform
