// Provider sign-in windows: a modal GTK window with a web view of the shared context (so the
// application's own persistent website data stands in for a browser's), stopping at the
// first navigation to the callback scheme.
#include <gtk/gtk.h>

#include <memory>

#include "quillet/platform/webkit_engine.h"

namespace quillet::platform {
namespace {

bool hasScheme(const std::string& url, const std::string& scheme) {
  return url.size() > scheme.size() && url[scheme.size()] == ':' &&
         g_ascii_strncasecmp(url.c_str(), scheme.c_str(), scheme.size()) == 0;
}

class SignInWindow {
 public:
  SignInWindow(std::unique_ptr<WebView> view, std::string scheme, GtkWindow* parent,
               std::function<void(SignInEnd)> done)
      : view_(std::move(view)), scheme_(std::move(scheme)), done_(std::move(done)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Sign in");
    gtk_window_set_default_size(GTK_WINDOW(window_), 520, 680);
    gtk_window_set_modal(GTK_WINDOW(window_), TRUE);
    if (parent) {
      gtk_window_set_transient_for(GTK_WINDOW(window_), parent);
      gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER_ON_PARENT);
    }
    gtk_container_add(GTK_CONTAINER(window_), static_cast<GtkWidget*>(view_->nativeWidget()));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&SignInWindow::closed), this);
    // Pages in the window may post to the bridge; they get null and nothing else.
    view_->setMessageReceiver("quillet", [](PageMessage, PageAnswer answer) { answer(std::nullopt); });
    WebViewEvents events;
    events.decideNavigation = [this](const NavigationAction& action) { return decide(action); };
    view_->setEvents(std::move(events));
  }

  ~SignInWindow() {
    view_.reset();
    gtk_widget_destroy(window_);
  }

  void show(const std::string& url) {
    gtk_widget_show_all(window_);
    view_->loadUrl(url);
  }

 private:
  NavigationAnswer decide(const NavigationAction& action) {
    if (hasScheme(action.url, scheme_)) {
      end(SignInEnd{SignInEnd::Kind::callback, action.url, {}});
      return NavigationAnswer::cancel;
    }
    if (!hasScheme(action.url, "http") && !hasScheme(action.url, "https")) return NavigationAnswer::cancel;
    if (action.isNewWindow) {
      view_->loadUrl(action.url);  // a pop-up opens in place
      return NavigationAnswer::cancel;
    }
    return NavigationAnswer::allow;
  }

  static gboolean closed(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<SignInWindow*>(data)->end(SignInEnd{SignInEnd::Kind::cancelled, {}, {}});
    return TRUE;  // destroyed with the window object
  }

  // Answers once and lets the window go from the main loop, outside the view's own signal.
  void end(SignInEnd result) {
    if (!done_) return;
    auto done = std::move(done_);
    done_ = nullptr;
    gtk_widget_hide(window_);
    g_idle_add(
        [](gpointer data) -> gboolean {
          delete static_cast<SignInWindow*>(data);
          return G_SOURCE_REMOVE;
        },
        this);
    done(std::move(result));
  }

  std::unique_ptr<WebView> view_;
  std::string scheme_;
  std::function<void(SignInEnd)> done_;
  GtkWidget* window_ = nullptr;
};

GtkWindow* activeWindow() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l && !found; l = l->next) {
    if (gtk_window_is_active(GTK_WINDOW(l->data))) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

class WebKitSignInWindows final : public SignInWindows {
 public:
  explicit WebKitSignInWindows(WebEngine& engine) : engine_(engine) {}

  bool open(const std::string& url, const std::string& callbackScheme, void* parent,
            std::function<void(SignInEnd)> done) override {
    auto view = engine_.createView();
    if (!view || !view->nativeWidget()) return false;
    GtkWindow* over = parent && GTK_IS_WINDOW(parent) ? GTK_WINDOW(parent) : activeWindow();
    // Owned by itself from here: it deletes itself when it ends.
    auto* window = new SignInWindow(std::move(view), callbackScheme, over, std::move(done));
    window->show(url);
    return true;
  }

 private:
  WebEngine& engine_;
};

}  // namespace

std::unique_ptr<SignInWindows> createSignInWindows(WebEngine& engine) {
  return std::make_unique<WebKitSignInWindows>(engine);
}

}  // namespace quillet::platform
