// Modal alerts: a message, an informative text, a style and buttons. An alert never runs a
// nested main loop: show() returns at once and the answer arrives later, on the main thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillet::platform {

struct Alert {
  enum class Style { informational, warning, critical };

  struct Button {
    std::string title;
    bool destructive = false;  // drawn as a destructive action
  };

  std::string message;      // the bold first line
  std::string informative;  // the text below it
  Style style = Style::informational;
  std::vector<Button> buttons;  // left to right as read; at least one ("OK" when empty)
  // The button that Return presses; none: no button takes Return.
  std::optional<size_t> returnButton = 0;
  // The button that Escape (or closing the alert) presses; none: the last button.
  std::optional<size_t> escapeButton;

  friend bool operator==(const Alert&, const Alert&) = default;
};

class Alerts {
 public:
  virtual ~Alerts() = default;

  // Shows `alert` modal for `parent` (a GtkWindow*, attached to it like a sheet) or, with no
  // parent, in front of the application after bringing it forward. `done`, when given, gets
  // the index of the button that ended the alert. Main thread only.
  virtual void show(const Alert& alert, void* parent, std::function<void(size_t button)> done) = 0;
};

}  // namespace quillet::platform
