// One web window: a toolkit window around a web content controller. Keeps what the page last
// reported about itself (state and menu commands), sends the page "command", "navigate" and
// "titlebar", carries out "window.drag" and "window.doubleClick", and follows the bridge: a
// connected page draws its own header at the top of the window, under the window buttons.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillet/payload.h"
#include "quillet/platform/defaults_store.h"
#include "quillet/platform/window.h"
#include "quillet/route.h"
#include "quillet/window/page_state.h"
#include "quillet/window/web_content_controller.h"

namespace quillet {

class MainWindowController;

class MainWindowControllerDelegate {
 public:
  virtual ~MainWindowControllerDelegate() = default;
  virtual bool windowControllerShouldClose(MainWindowController& controller) = 0;
  virtual void windowControllerDidBecomeKey(MainWindowController& controller) = 0;
  virtual void windowControllerDidDisconnect(MainWindowController& controller) = 0;
};

// The "titlebar" event's payload: height 52 / zoom; leading and trailing the widths of the
// button groups on each side plus 12, rounded half away from zero, / zoom (86 on the leading
// side when the buttons cannot be measured); a side without buttons, and both sides in full
// screen, give the integer 0. The zoom counts as at least 0.1.
Object titlebarPayload(double zoom, const std::optional<platform::ButtonInsets>& insets, bool full_screen);

// "x y width height" (or "width height" without a position) and back; none for bad text.
std::string frameText(const platform::WindowFrame& frame);
std::optional<platform::WindowFrame> frameFromText(std::string_view text);

class MainWindowController {
 public:
  static constexpr int kTitlebarHeight = 52;
  static constexpr int kWidth = 1180, kHeight = 820;
  static constexpr int kMinWidth = 560, kMinHeight = 420;
  // The defaults key of the primary window's saved frame.
  static constexpr const char* kFrameKey = "windowFrame.QuilletMain";

  // `frames` keeps the primary window's frame across launches (may be null: not kept).
  // `window` may have been readied (readyWindow) and shown before its content existed.
  MainWindowController(std::unique_ptr<platform::Window> window, std::unique_ptr<WebContentController> content,
                       bool is_primary, platform::DesktopSettings& desktop, platform::DefaultsStore* frames);

  // Titles, sizes and places a window as a web window's: the frame `frames` kept, or the
  // default size centred. A window readied so can show before its content is made; it
  // ignores a close request until a controller takes it.
  static void readyWindow(platform::Window& window, platform::DefaultsStore* frames);
  ~MainWindowController();
  MainWindowController(const MainWindowController&) = delete;
  MainWindowController& operator=(const MainWindowController&) = delete;

  WebContentController& content() { return *content_; }
  platform::Window& window() { return *window_; }
  const platform::Window& window() const { return *window_; }
  bool isPrimary() const { return isPrimary_; }
  MainWindowControllerDelegate* delegate = nullptr;

  void sendCommand(const std::string& id);
  void navigate(const Route& route);
  bool isCommandAvailable(const std::string& id) const;
  // The page's "state": stores it and titles the window ("Quillet" for an empty title).
  void apply(const PageState& state);
  // The page's "commands": kept in order; by id, the later of two with one id wins.
  void applyCommands(std::vector<PageCommand> commands);
  const PageState& state() const { return state_; }
  const std::map<std::string, PageCommand>& commands() const { return commands_; }
  const std::vector<PageCommand>& commandOrder() const { return commandOrder_; }

  void dragWindow();
  void titlebarDoubleClicked();
  // Sends "titlebar" while the page draws the header; none: as the window is now.
  void updateTitlebar(std::optional<bool> full_screen = std::nullopt);
  void connectionChanged(bool connected);
  bool headerInTitlebar() const { return headerInTitlebar_; }

  // The window's minimise button: the primary window (outside full screen) takes the close
  // path, so the application hides it; others minimise.
  void minimize();
  // The close path: asks the delegate; closes the toolkit window when it agrees.
  void closeRequested();

  // Asked after the application changed the menus' inputs (connection, commands).
  std::function<void()> onMenusChanged;

 private:
  bool shouldClose();
  void saveFrame();

  std::unique_ptr<platform::Window> window_;
  std::unique_ptr<WebContentController> content_;
  const bool isPrimary_;
  platform::DesktopSettings& desktop_;
  platform::DefaultsStore* frames_;
  PageState state_;
  std::map<std::string, PageCommand> commands_;
  std::vector<PageCommand> commandOrder_;
  bool headerInTitlebar_ = false;
  bool closed_ = false;
  std::shared_ptr<MainWindowController*> self_;
};

}  // namespace quillet
