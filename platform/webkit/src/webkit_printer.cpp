// PagePrinter on WebKitGTK. A window counts as busy while one of our jobs for it runs (its
// markup loads, its dialog is up or its pages are being printed) or while it shows another
// modal dialog; a busy window prints nothing more, so it never shows two print dialogs and
// a burst of requests loads one hidden view, not one each.
#include "quillet/platform/webkit_printer.h"

#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "quillet/platform/modal_dialogs.h"

namespace quillet::platform {

namespace {

// The world the resource wait runs in: page scripts cannot see or disturb it.
constexpr char kWaitWorld[] = "quillet-print";
// Waits for the document's images (load or error) and fonts. It has no limit of its own: the
// job's resource clock (kResourceLimitSeconds) cancels it.
constexpr char kWaitScript[] = R"JS(
const images = Array.from(document.images).filter((image) => !image.complete).map((image) =>
  new Promise((resolve) => {
    image.addEventListener("load", resolve, {once: true});
    image.addEventListener("error", resolve, {once: true});
  }));
// The fonts' own promise belongs to the page's world; their status is read from here.
const fonts = new Promise((resolve) => {
  const check = () => (!document.fonts || document.fonts.status === "loaded" ? resolve() : setTimeout(check, 50));
  check();
});
await Promise.all([...images, fonts]);
return true;
)JS";
// How long printed markup may take to load with its images and fonts, counted from the start
// of its load: WebKit ends a load only once every eager image has arrived, so an image from a
// server that never answers would otherwise keep the window busy for good. What has arrived
// by then is printed.
constexpr guint kResourceLimitSeconds = 10;

// Left, right and top margins of printed markup, and its bottom margin.
constexpr double kSideMarginMm = 16;
constexpr double kBottomMarginMm = 18;

GtkWindow* windowOf(WebView& view) {
  auto* widget = static_cast<GtkWidget*>(view.nativeWidget());
  if (!widget) return nullptr;
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  return top && gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}


void dialogResponse(GtkDialog* dialog, int response, gpointer data) {
  std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
  auto* op = static_cast<WebKitPrintOperation*>(g_object_get_data(G_OBJECT(dialog), "quillet-operation"));
  bool print = false;
  if (response == GTK_RESPONSE_OK && op) {
    auto* unix = GTK_PRINT_UNIX_DIALOG(dialog);
    GtkPrintSettings* settings = gtk_print_unix_dialog_get_settings(unix);  // a new object
    if (GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(unix)) {
      gtk_print_settings_set_printer(settings, gtk_printer_get_name(printer));
    }
    webkit_print_operation_set_print_settings(op, settings);
    webkit_print_operation_set_page_setup(op, gtk_print_unix_dialog_get_page_setup(unix));
    g_object_unref(settings);
    print = true;
  }
  g_signal_handlers_disconnect_by_func(dialog, reinterpret_cast<gpointer>(dialogResponse), data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  (*done)(print);
}

}  // namespace

PrintChoices printDialogChoices() {
  return [](void* parent, void* operation, std::function<void(bool)> done) {
    auto* op = static_cast<WebKitPrintOperation*>(operation);
    GtkWidget* dialog = gtk_print_unix_dialog_new(nullptr, static_cast<GtkWindow*>(parent));
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    auto* unix = GTK_PRINT_UNIX_DIALOG(dialog);
    gtk_print_unix_dialog_set_manual_capabilities(
        unix, static_cast<GtkPrintCapabilities>(GTK_PRINT_CAPABILITY_PAGE_SET | GTK_PRINT_CAPABILITY_COPIES |
                                                GTK_PRINT_CAPABILITY_COLLATE | GTK_PRINT_CAPABILITY_REVERSE |
                                                GTK_PRINT_CAPABILITY_SCALE | GTK_PRINT_CAPABILITY_GENERATE_PDF |
                                                GTK_PRINT_CAPABILITY_GENERATE_PS |
                                                GTK_PRINT_CAPABILITY_NUMBER_UP |
                                                GTK_PRINT_CAPABILITY_NUMBER_UP_LAYOUT));
    gtk_print_unix_dialog_set_embed_page_setup(unix, TRUE);
    if (GtkPrintSettings* settings = webkit_print_operation_get_print_settings(op)) {
      gtk_print_unix_dialog_set_settings(unix, settings);
    }
    if (GtkPageSetup* setup = webkit_print_operation_get_page_setup(op)) {
      gtk_print_unix_dialog_set_page_setup(unix, setup);
    }
    g_object_set_data_full(G_OBJECT(dialog), "quillet-operation", g_object_ref(op), g_object_unref);
    g_signal_connect(dialog, "response", G_CALLBACK(dialogResponse), new std::function<void(bool)>(std::move(done)));
    gtk_widget_show(dialog);
  };
}

namespace {

class WebKitPrinter;

// One print operation from the choices to its end.
struct Print {
  WebKitPrinter* owner = nullptr;
  GtkWindow* window = nullptr;
  WebKitPrintOperation* op = nullptr;
  std::function<void()> ended;
  bool over = false;
};

// Markup printed from a hidden view: lives from the request until its print has ended.
struct Hidden {
  WebKitPrinter* owner = nullptr;
  GtkWidget* holder = nullptr;
  WebKitWebView* web = nullptr;
  GWeakRef parent;
  GtkWindow* window = nullptr;  // the parent as it was asked for: busy while loading
  std::optional<std::string> title;
  std::function<void()> done;
  GCancellable* wait = nullptr;
  guint clock = 0;        // the resource limit's timeout source, until printing starts
  bool loaded = false;    // the markup's load finished or ran out of time; nothing navigates after it
  bool answered = false;  // `done` ran
  bool printing = false;  // a print operation of `web` runs
};

class WebKitPrinter final : public PagePrinter {
 public:
  explicit WebKitPrinter(PrintChoices choices) : choices_(std::move(choices)) {}

  ~WebKitPrinter() override {
    while (!hidden_.empty()) destroy(hidden_.begin()->second);
    for (auto* print : prints_) print->owner = nullptr;
  }

  bool canPrint(WebView& view) override { return windowOf(view) != nullptr; }
  bool isBusy(WebView& view) override {
    GtkWindow* window = windowOf(view);
    return window && busy(window);
  }

  void printView(WebView& view, std::function<void()> done) override {
    GtkWindow* window = windowOf(view);
    if (!window || busy(window)) return done();
    run(window, webkit_print_operation_new(WEBKIT_WEB_VIEW(view.nativeWidget())), std::move(done));
  }

  void printHtml(WebView& view, const std::string& html, const std::string& baseUrl,
                 const std::optional<std::string>& title, std::function<void()> done) override {
    auto* sender = WEBKIT_WEB_VIEW(view.nativeWidget());
    GtkWindow* window = windowOf(view);
    if (!sender || !window || busy(window)) return done();
    auto hidden = std::make_shared<Hidden>();
    hidden->window = window;
    loading_.insert(window);
    hidden->owner = this;
    hidden->title = title;
    hidden->done = std::move(done);
    g_weak_ref_init(&hidden->parent, window);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_user_agent(settings, webkit_settings_get_user_agent(webkit_web_view_get_settings(sender)));
    webkit_settings_set_enable_javascript_markup(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Same web context (website data, cookies), its own empty set of user scripts.
    hidden->web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_view_get_context(sender),
                                               "settings", settings, nullptr));
    g_object_unref(settings);
    gtk_widget_set_size_request(GTK_WIDGET(hidden->web), 800, 1100);
    hidden->holder = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(hidden->holder), GTK_WIDGET(hidden->web));
    gtk_widget_show_all(hidden->holder);
    g_signal_connect(hidden->web, "decide-policy", G_CALLBACK(decidePolicy), hidden.get());
    g_signal_connect(hidden->web, "load-changed", G_CALLBACK(loadChanged), hidden.get());
    g_signal_connect(hidden->web, "load-failed", G_CALLBACK(loadFailed), hidden.get());
    hidden_[hidden.get()] = hidden;
    hidden->clock = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kResourceLimitSeconds, resourceLimitReached,
                                               new std::weak_ptr<Hidden>(hidden), [](gpointer data) {
                                                 delete static_cast<std::weak_ptr<Hidden>*>(data);
                                               });
    webkit_web_view_load_html(hidden->web, html.c_str(), baseUrl.c_str());
  }

  size_t hiddenViews() const override { return hidden_.size(); }

 private:
  bool busy(GtkWindow* window) const {
    return busy_.count(window) > 0 || loading_.count(window) > 0 || showsModalDialog(window);
  }
  void loaded(Hidden* hidden) {
    if (auto it = loading_.find(hidden->window); it != loading_.end()) loading_.erase(it);
    hidden->window = nullptr;
  }

  // Runs the choices and then the operation `op` (owned) for `window`; `ended` once at its end.
  void run(GtkWindow* window, WebKitPrintOperation* op, std::function<void()> ended) {
    auto* print = new Print{this, window, op, std::move(ended)};
    prints_.insert(print);
    busy_.insert(window);
    choices_(window, op, [print](bool go) {
      if (!go || !print->owner) return end(print);
      g_signal_connect(print->op, "finished", G_CALLBACK(+[](WebKitPrintOperation*, gpointer data) {
                         end(static_cast<Print*>(data));
                       }),
                       print);
      g_signal_connect(print->op, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer) {
                         g_warning("Printing failed: %s", error ? error->message : "");
                       }),
                       print);
      webkit_print_operation_print(print->op);
    });
  }

  static void end(Print* print) {
    if (print->over) return;
    print->over = true;
    g_signal_handlers_disconnect_by_data(print->op, print);
    if (WebKitPrinter* owner = print->owner) {
      owner->prints_.erase(print);
      bool other = false;
      for (auto* p : owner->prints_) other = other || p->window == print->window;
      if (!other) owner->busy_.erase(print->window);
    }
    auto ended = std::move(print->ended);
    // The operation is let go on a later turn: "finished" is still being emitted on it.
    g_idle_add(
        +[](gpointer data) -> gboolean {
          g_object_unref(data);
          return G_SOURCE_REMOVE;
        },
        print->op);
    delete print;
    if (ended) ended();
  }

  static void stopClock(Hidden* hidden) {
    if (hidden->clock) g_source_remove(hidden->clock);
    hidden->clock = 0;
  }

  // The markup has had its time: whatever is still loading or awaited is given up (the load
  // counts as finished, so nothing more navigates), and the page is printed as it stands.
  static gboolean resourceLimitReached(gpointer data) {
    auto hidden = static_cast<std::weak_ptr<Hidden>*>(data)->lock();
    if (!hidden) return G_SOURCE_REMOVE;
    hidden->clock = 0;  // removed by returning
    if (!hidden->owner || hidden->answered || hidden->printing) return G_SOURCE_REMOVE;
    hidden->loaded = true;
    if (hidden->wait) g_cancellable_cancel(hidden->wait);
    webkit_web_view_stop_loading(hidden->web);
    hidden->owner->printHidden(hidden);
    return G_SOURCE_REMOVE;
  }

  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer data) {
    auto* hidden = static_cast<Hidden*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    bool allow = false;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !hidden->loaded) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      allow = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER;
    }
    if (allow) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static void loadChanged(WebKitWebView* web, WebKitLoadEvent event, gpointer data) {
    auto* hidden = static_cast<Hidden*>(data);
    if (event != WEBKIT_LOAD_FINISHED || hidden->loaded || hidden->answered) return;
    hidden->loaded = true;
    hidden->wait = g_cancellable_new();
    auto* weak = new std::weak_ptr<Hidden>(hidden->owner->hidden_[hidden]);
    webkit_web_view_call_async_javascript_function(web, kWaitScript, -1, nullptr, kWaitWorld, nullptr, hidden->wait,
                                                   waited, weak);
  }

  static void waited(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<Hidden>> weak(static_cast<std::weak_ptr<Hidden>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    g_clear_object(&value);
    const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&error);
    auto hidden = weak->lock();
    if (cancelled || !hidden || !hidden->owner) return;
    hidden->owner->printHidden(hidden);
  }

  // Only the markup's own load can fail the job: a later navigation is refused, and its
  // failure must not end a job that is printing.
  static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    auto* hidden = static_cast<Hidden*>(data);
    if (!hidden->loaded) hidden->owner->finish(hidden->owner->hidden_[hidden]);
    return TRUE;  // no error page
  }

  void printHidden(const std::shared_ptr<Hidden>& hidden) {
    stopClock(hidden.get());
    loaded(hidden.get());
    auto* parent = static_cast<GtkWindow*>(g_weak_ref_get(&hidden->parent));
    const bool shown = parent && gtk_widget_get_visible(GTK_WIDGET(parent));
    if (!shown || busy(parent)) {
      if (parent) g_object_unref(parent);
      return finish(hidden);
    }
    WebKitPrintOperation* op = webkit_print_operation_new(hidden->web);
    GtkPageSetup* setup = gtk_page_setup_new();
    gtk_page_setup_set_left_margin(setup, kSideMarginMm, GTK_UNIT_MM);
    gtk_page_setup_set_right_margin(setup, kSideMarginMm, GTK_UNIT_MM);
    gtk_page_setup_set_top_margin(setup, kSideMarginMm, GTK_UNIT_MM);
    gtk_page_setup_set_bottom_margin(setup, kBottomMarginMm, GTK_UNIT_MM);
    webkit_print_operation_set_page_setup(op, setup);
    g_object_unref(setup);
    if (hidden->title) {
      GtkPrintSettings* settings = gtk_print_settings_new();
      gtk_print_settings_set(settings, "job-name", hidden->title->c_str());
      webkit_print_operation_set_print_settings(op, settings);
      g_object_unref(settings);
    }
    hidden->printing = true;
    std::weak_ptr<Hidden> weak = hidden;
    run(parent, op, [this, weak] {
      auto job = weak.lock();
      if (!job) return;
      job->printing = false;
      finish(job);
    });
    g_object_unref(parent);
  }

  // Answers the page once; the hidden view goes once no print of it runs.
  void finish(const std::shared_ptr<Hidden>& hidden) {
    if (!hidden) return;
    stopClock(hidden.get());
    loaded(hidden.get());
    if (!hidden->answered) {
      hidden->answered = true;
      if (auto done = std::move(hidden->done)) done();
    }
    if (hidden->printing) return;
    std::weak_ptr<Hidden> weak = hidden;
    // Not while one of its signals is being emitted.
    g_idle_add(
        +[](gpointer data) -> gboolean {
          std::unique_ptr<std::weak_ptr<Hidden>> weak(static_cast<std::weak_ptr<Hidden>*>(data));
          if (auto job = weak->lock(); job && job->owner) job->owner->destroy(job);
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<Hidden>(weak));
  }

  void destroy(std::shared_ptr<Hidden> hidden) {
    if (hidden_.erase(hidden.get()) == 0) return;
    stopClock(hidden.get());
    loaded(hidden.get());
    if (hidden->wait) {
      g_cancellable_cancel(hidden->wait);
      g_clear_object(&hidden->wait);
    }
    g_signal_handlers_disconnect_by_data(hidden->web, hidden.get());
    webkit_web_view_stop_loading(hidden->web);
    gtk_widget_destroy(hidden->holder);
    g_weak_ref_clear(&hidden->parent);
    hidden->owner = nullptr;
    if (!hidden->answered) {
      hidden->answered = true;
      if (auto done = std::move(hidden->done)) done();
    }
  }

  PrintChoices choices_;
  std::set<Print*> prints_;
  std::set<GtkWindow*> busy_;
  std::multiset<GtkWindow*> loading_;  // by the hidden views whose markup loads
  std::map<Hidden*, std::shared_ptr<Hidden>> hidden_;
};

}  // namespace

std::unique_ptr<PagePrinter> createWebKitPrinter(PrintChoices choices) {
  return std::make_unique<WebKitPrinter>(std::move(choices));
}

}  // namespace quillet::platform
