#include "testing/desktop_view_host.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "quillet/platform/webkit_engine.h"

namespace quillet::platform::testing {

namespace {

pid_t gXvfb = 0;

void stopXvfb() {
  if (gXvfb > 0) {
    kill(gXvfb, SIGTERM);
    waitpid(gXvfb, nullptr, 0);
    gXvfb = 0;
  }
}

// Without a display, starts a private Xvfb (stopped by its process id at exit) and points
// DISPLAY at it.
bool ensureDisplay() {
  const char* display = getenv("DISPLAY");
  if (display && *display) return true;
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return false;
  }
  gXvfb = pid;
  std::atexit(stopXvfb);
  setenv("DISPLAY", (":" + number).c_str(), 1);
  return true;
}

}  // namespace

bool startToolkit() {
  static const bool started = [] {
    setenv("NO_AT_BRIDGE", "1", 0);
    return ensureDisplay() && gtk_init_check(nullptr, nullptr);
  }();
  return started;
}

std::unique_ptr<WebEngine> createTestEngine(const std::filesystem::path& folder,
                                            std::vector<MessageHandlerSpec> handlers, std::string version) {
  WebEngineConfig config;
  config.dataFolder = folder / "data";
  config.cacheFolder = folder / "cache";
  config.applicationVersion = std::move(version);
  config.handlers = std::move(handlers);
  return createWebEngine(std::move(config));
}

OffscreenViewHost::OffscreenViewHost(WebView& view) : window_(gtk_offscreen_window_new()), widget_(view.nativeWidget()) {
  gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(widget_));
  gtk_widget_show_all(GTK_WIDGET(window_));
}

OffscreenViewHost::~OffscreenViewHost() {
  gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(widget_));
  gtk_widget_destroy(GTK_WIDGET(window_));
}

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A tick wakes the blocking iteration now and then, so that the limit is checked.
  guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      met = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return met;
}

}  // namespace quillet::platform::testing
