// The badge on the application's launcher entry, as docks and task bars show it.
#pragma once

#include <optional>
#include <string>

namespace quillet::platform {

class DockBadge {
 public:
  virtual ~DockBadge() = default;
  // Shows `text` as the badge; none clears it. A decimal number shows as a count; other
  // text (such as "●") shows only where the dock can draw it.
  virtual void setBadge(const std::optional<std::string>& text) = 0;
};

}  // namespace quillet::platform
