// Small services of the desktop session: whether the network is usable, opening an address
// with the user's default handler, the desktop's own settings, and file dialogs.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillet::platform {

// Tells whether a network is usable, and each later report of the system about it. The
// system gives no report when watching starts: the first call of the handler is a change.
class NetworkMonitor {
 public:
  virtual ~NetworkMonitor() = default;
  virtual bool networkAvailable() const = 0;
  // Every report of the system, with whether a network is usable then; empty stops.
  virtual void setOnChange(std::function<void(bool available)> onChange) = 0;
};

// Opens an address with the user's default handler (browser, mail client, ...), asynchronously.
class UriOpener {
 public:
  virtual ~UriOpener() = default;
  // `failed`, when given, is told later on the main thread why the address did not open (no
  // application handles it, or the one that does failed to start); it is never told otherwise.
  virtual void open(const std::string& uri, std::function<void(const std::string& reason)> failed) = 0;
  // Opens `uri`; a failure is only logged.
  void open(const std::string& uri) { open(uri, nullptr); }
};

// What a double click on a window's title bar does in this desktop.
enum class TitlebarDoubleClick { toggleMaximize, minimize, none };

class DesktopSettings {
 public:
  virtual ~DesktopSettings() = default;
  virtual TitlebarDoubleClick titlebarDoubleClick() const = 0;
  // False when the user asked for reduced motion.
  virtual bool animationsEnabled() const = 0;
  // The user chose a high-contrast theme.
  virtual bool increasedContrast() const { return false; }
  // Told (on the main thread) after the animation or contrast setting changed; empty stops.
  virtual void setOnAppearanceChange(std::function<void()> onChange) { (void)onChange; }
  // The user's downloads folder; none when the desktop names none.
  virtual std::optional<std::filesystem::path> downloadsFolder() const = 0;
};

// File dialogs and the text prompt, modal for `parent` (a GtkWindow*, may be null); the answer arrives later on
// the main thread, none when the user cancels.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  struct Save {
    std::string suggestedName;
    std::optional<std::filesystem::path> folder;
  };
  virtual void chooseSaveFile(void* parent, const Save& request,
                              std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  struct Open {
    std::string message;
    bool multiple = false;
    bool folders = false;
  };
  virtual void chooseOpenFiles(void* parent, const Open& request,
                               std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) = 0;
  // A question with a text field ("OK" answers the text, "Cancel" none).
  virtual void prompt(void* parent, const std::string& message, const std::string& defaultText,
                      std::function<void(std::optional<std::string>)> done) = 0;
};

}  // namespace quillet::platform
