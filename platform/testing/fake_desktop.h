// Doubles of the desktop services and of a window, for unit tests: each records what it was
// asked and lets the test answer.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "quillet/platform/desktop.h"
#include "quillet/platform/web_engine.h"
#include "quillet/platform/window.h"
#include "fake_web_view.h"

namespace quillet::platform::testing {

class FakeNetworkMonitor final : public NetworkMonitor {
 public:
  bool available = true;
  std::function<void(bool)> onChange;
  bool networkAvailable() const override { return available; }
  void setOnChange(std::function<void(bool)> f) override { onChange = std::move(f); }
  // The system reports the network; false when nobody watches.
  bool report(bool up) {
    available = up;
    if (!onChange) return false;
    onChange(up);
    return true;
  }
};

class FakeUriOpener final : public UriOpener {
 public:
  using UriOpener::open;
  std::vector<std::string> opened;
  // The failure callback of each open, in the same order (empty when none was given).
  std::vector<std::function<void(const std::string&)>> failures;
  void open(const std::string& uri, std::function<void(const std::string&)> failed) override {
    opened.push_back(uri);
    failures.push_back(std::move(failed));
  }
  // The handler of the `index`th address failed with `reason`; false when nobody listens.
  bool fail(size_t index, const std::string& reason) {
    if (index >= failures.size() || !failures[index]) return false;
    failures[index](reason);
    return true;
  }
};

class FakeDesktopSettings final : public DesktopSettings {
 public:
  TitlebarDoubleClick doubleClick = TitlebarDoubleClick::toggleMaximize;
  bool animations = true;
  bool contrast = false;
  std::function<void()> onAppearanceChange;
  std::optional<std::filesystem::path> downloads;
  TitlebarDoubleClick titlebarDoubleClick() const override { return doubleClick; }
  bool animationsEnabled() const override { return animations; }
  bool increasedContrast() const override { return contrast; }
  void setOnAppearanceChange(std::function<void()> onChange) override { onAppearanceChange = std::move(onChange); }
  std::optional<std::filesystem::path> downloadsFolder() const override { return downloads; }
};

class FakeDialogs final : public Dialogs {
 public:
  struct SaveCall {
    Save request;
    std::function<void(std::optional<std::filesystem::path>)> done;
  };
  struct OpenCall {
    Open request;
    std::function<void(std::optional<std::vector<std::filesystem::path>>)> done;
  };
  struct PromptCall {
    std::string message, defaultText;
    std::function<void(std::optional<std::string>)> done;
  };
  std::deque<SaveCall> saves;
  std::deque<OpenCall> opens;
  std::deque<PromptCall> prompts;
  void chooseSaveFile(void*, const Save& r, std::function<void(std::optional<std::filesystem::path>)> d) override {
    saves.push_back({r, std::move(d)});
  }
  void chooseOpenFiles(void*, const Open& r,
                       std::function<void(std::optional<std::vector<std::filesystem::path>>)> d) override {
    opens.push_back({r, std::move(d)});
  }
  void prompt(void*, const std::string& m, const std::string& t, std::function<void(std::optional<std::string>)> d) override {
    prompts.push_back({m, t, std::move(d)});
  }
};

// An engine whose views are FakeWebViews; `views` keeps a pointer to each (owned by the caller).
class FakeWebEngine final : public WebEngine {
 public:
  std::vector<FakeWebView*> views;
  std::unique_ptr<WebView> createView() override {
    auto view = std::make_unique<FakeWebView>();
    views.push_back(view.get());
    return view;
  }
  void registerScheme(const std::string&, const std::string&, SchemeHandler) override {}
  const std::string& userAgent() const override { return agent_; }

 private:
  std::string agent_ = "fake";
};

class FakeWindow final : public Window {
 public:
  WindowEvents events;
  std::string windowTitle, subtitle;
  bool headerShown = false;
  int headerHeight = 0;
  std::optional<ButtonInsets> insets = ButtonInsets{0, 40};
  bool fullScreen = false, maximized = false, visible = false, buttonHeld = false, closed = false;
  // Focus follows show(), as a window manager gives it; a test takes it away to put the
  // window behind another application.
  bool active = false, minimized = false;
  int minimizes = 0, maximizeToggles = 0, centers = 0, menusOpened = 0;
  std::vector<ButtonPress> drags;
  WindowFrame windowFrame{WindowFrame::Position{10, 20}, 1180, 820};
  int minWidth = 0, minHeight = 0;

  void setEvents(WindowEvents e) override { events = std::move(e); }
  void setContent(void*) override {}
  void setTitle(const std::string& t) override { windowTitle = t; }
  std::string title() const override { return windowTitle; }
  void setSubtitle(const std::string& s) override { subtitle = s; }
  void setHeaderShown(bool shown, int height) override {
    headerShown = shown;
    headerHeight = height;
  }
  std::optional<ButtonInsets> buttonInsets() const override { return insets; }
  bool isFullScreen() const override { return fullScreen; }
  bool isMaximized() const override { return maximized; }
  bool isVisible() const override { return visible; }
  bool isActive() const override { return visible && active; }
  bool isMinimized() const override { return minimized; }
  bool primaryButtonHeld() const override { return buttonHeld; }
  void beginMoveDrag(const ButtonPress& p) override { drags.push_back(p); }
  void minimize() override { ++minimizes; }
  // As a window manager does: the state changes and the window tells.
  void toggleMaximize() override {
    ++maximizeToggles;
    maximized = !maximized;
    if (events.maximizedChanged) events.maximizedChanged(maximized);
  }
  void openMenu() override { ++menusOpened; }
  void setFullScreen(bool full) override {
    if (full == fullScreen) return;
    fullScreen = full;
    if (events.fullScreenChanged) events.fullScreenChanged(full);
  }
  void show() override {
    visible = true;
    active = true;
    minimized = false;
  }
  void hide() override {
    visible = false;
    active = false;
  }
  void close() override { closed = true; }
  // What waits for the first frame runs when the test draws it (drawFirstFrame).
  std::vector<std::function<void()>> firstFrameWaiters;
  void whenFirstDrawn(std::function<void()> done) override { firstFrameWaiters.push_back(std::move(done)); }
  void drawFirstFrame() {
    auto waiting = std::move(firstFrameWaiters);
    firstFrameWaiters.clear();
    for (auto& done : waiting) done();
  }
  WindowFrame frame() const override { return windowFrame; }
  std::optional<ScreenRect> pointerArea;
  std::optional<ScreenRect> pointerWorkArea() const override { return pointerArea; }
  void setFrame(const WindowFrame& f) override { windowFrame = f; }
  void setMinimumSize(int w, int h) override {
    minWidth = w;
    minHeight = h;
  }
  void center() override { ++centers; }
  void* nativeHandle() override { return nullptr; }
};

}  // namespace quillet::platform::testing
