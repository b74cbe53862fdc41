// For end-to-end desktop tests: what the X display shows, read through GTK in the test's
// own process, and the application's actions run as the desktop would run them. Main
// thread (the toolkit's) only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quillet::platform::testing {

// One toplevel window of this process that is mapped on the display.
struct ShownWindow {
  std::string title;
  // Texts of its labels that are set to show, in widget order, also where the part that
  // holds them is hidden for now (a header strip while the page draws its own).
  std::vector<std::string> labels;
  int x = 0, y = 0, width = 0, height = 0;
};

// Every mapped toplevel window of this process.
std::vector<ShownWindow> shownWindows();

// Writes the whole display (the root window) as a PNG file; false, with `error`, when it cannot.
bool saveScreenshot(const std::filesystem::path& png, std::string* error = nullptr);

// Activates the action `name` ("quit", ...) of the process's application, as its menu or
// accelerator would; false when there is no application or no such action.
bool activateApplicationAction(const std::string& name);

// A key press on the toplevel GtkWidget `window`, as the window system delivers it: the key
// value `keyval` with the modifier mask `modifiers` (GdkModifierType), at `time` (a press
// that WebKit hands back is told from a new one by its time: give each press its own).
void pressKey(void* window, unsigned keyval, unsigned modifiers, std::uint32_t time);

}  // namespace quillet::platform::testing
