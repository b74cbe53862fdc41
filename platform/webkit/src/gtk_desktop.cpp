// Desktop services on GIO and GTK: network reports, the default URI handler, the desktop's
// settings and file dialogs.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "quillet/platform/gtk_desktop.h"

namespace quillet::platform {

namespace {

class GioNetworkMonitor final : public NetworkMonitor {
 public:
  // The default monitor is borrowed from GIO, so a reference is taken here to balance the unref in
  // the destructor.
  GioNetworkMonitor() : monitor_(G_NETWORK_MONITOR(g_object_ref(g_network_monitor_get_default()))) {}
  ~GioNetworkMonitor() override {
    // The shared monitor can outlive this object; a handler left connected would be called with a
    // dangling pointer to it.
    setOnChange({});
    g_object_unref(monitor_);
  }
  bool networkAvailable() const override { return g_network_monitor_get_network_available(monitor_); }
  void setOnChange(std::function<void(bool)> onChange) override {
    // The old handler goes before the callback is replaced, so at most one is connected. An id of
    // 0 means none, and an empty callback stops here with nothing connected.
    if (handler_) g_signal_handler_disconnect(monitor_, handler_);
    handler_ = 0;
    onChange_ = std::move(onChange);
    if (!onChange_) return;
    // GIO may emit this whenever the network configuration changes, so the callback can get the
    // same value twice in a row.
    handler_ = g_signal_connect(monitor_, "network-changed",
                                G_CALLBACK(+[](GNetworkMonitor*, gboolean available, gpointer data) {
                                  auto* self = static_cast<GioNetworkMonitor*>(data);
                                  if (self->onChange_) self->onChange_(available);
                                }),
                                this);
  }

 private:
  GNetworkMonitor* monitor_;
  gulong handler_ = 0;
  std::function<void(bool)> onChange_;
};

class GioUriOpener final : public UriOpener {
 public:
  using UriOpener::open;
  void open(const std::string& uri, std::function<void(const std::string&)> failed) override {
    // Carries the address and the callback to the completion handler, which runs after open() has
    // returned and its arguments may be gone.
    struct Request {
      std::string uri;
      std::function<void(const std::string&)> failed;
    };
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          // Takes back the request allocated for the launch, so it is freed on the success return
          // as well as after a failure.
          std::unique_ptr<Request> request(static_cast<Request*>(data));
          GError* error = nullptr;
          // Success is silent: the callback hears about failures alone.
          if (g_app_info_launch_default_for_uri_finish(result, &error)) return;
          std::string reason = error && error->message ? error->message : "unknown error";
          g_warning("Could not open an address: %s", reason.c_str());
          // GIO says only "Operation not supported" when no application takes the scheme.
          if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)) {
            // Names the scheme in the reason: "foo:bar" gives No application on this computer
            // opens "foo:" addresses. Without a parsable scheme, GIO's own text stays.
            gchar* scheme = g_uri_parse_scheme(request->uri.c_str());
            if (scheme) reason = std::string("No application on this computer opens \"") + scheme + ":\" addresses";
            g_free(scheme);
          }
          // Cleared after the last use of the error: the message was copied into reason, and the
          // match above still needed the code.
          g_clear_error(&error);
          if (request->failed) request->failed(reason);
        },
        new Request{uri, std::move(failed)});
  }
};

class GtkDesktopSettings final : public DesktopSettings {
 public:
  // GtkSettings is shared and outlives this object, so its handlers must be disconnected before
  // the object goes.
  ~GtkDesktopSettings() override { setOnAppearanceChange(nullptr); }
  TitlebarDoubleClick titlebarDoubleClick() const override {
    constexpr const char* kSchema = "org.gnome.desktop.wm.preferences";
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    // g_settings_new aborts the process when a schema is not installed, so the schema is looked up
    // first. TRUE extends the search to the parent sources. Desktops without this schema get
    // toggleMaximize.
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
    if (!schema) return TitlebarDoubleClick::toggleMaximize;
    // Reading a key the schema lacks is fatal too, so an installed schema without this key also
    // takes the default.
    const bool hasKey = g_settings_schema_has_key(schema, "action-double-click-titlebar");
    g_settings_schema_unref(schema);
    if (!hasKey) return TitlebarDoubleClick::toggleMaximize;
    GSettings* settings = g_settings_new(kSchema);
    gchar* action = g_settings_get_string(settings, "action-double-click-titlebar");
    const std::string value = action ? action : "";
    g_free(action);
    g_object_unref(settings);
    // Only these two values are told apart; any other, such as "lower" or an empty string, falls
    // through to toggleMaximize.
    if (value == "minimize") return TitlebarDoubleClick::minimize;
    if (value == "none") return TitlebarDoubleClick::none;
    return TitlebarDoubleClick::toggleMaximize;
  }
  bool animationsEnabled() const override {
    // A gboolean, not a bool, because g_object_get writes a whole int through the pointer. It
    // stays TRUE when there are no default settings.
    gboolean enabled = TRUE;
    if (GtkSettings* settings = gtk_settings_get_default()) g_object_get(settings, "gtk-enable-animations", &enabled, nullptr);
    return enabled;
  }
  // GNOME's and most themes' high-contrast variants carry "HighContrast" in their name.
  bool increasedContrast() const override {
    gchar* theme = nullptr;
    if (GtkSettings* settings = gtk_settings_get_default()) g_object_get(settings, "gtk-theme-name", &theme, nullptr);
    // A case-sensitive search anywhere in the name: "HighContrastInverse" matches, "highcontrast"
    // does not. No theme name counts as normal contrast.
    const bool high = theme && g_strstr_len(theme, -1, "HighContrast") != nullptr;
    g_free(theme);
    return high;
  }
  void setOnAppearanceChange(std::function<void()> onChange) override {
    GtkSettings* settings = gtk_settings_get_default();
    // Matching by this object removes both handlers connected below at once, so calling again does
    // not make a change report twice.
    if (settings) g_signal_handlers_disconnect_by_data(settings, this);
    onChange_ = std::move(onChange);
    if (!settings || !onChange_) return;
    // Both properties lead to the same callback, which is not told what changed; its owner has to
    // ask animationsEnabled() and increasedContrast() again.
    for (const char* signal : {"notify::gtk-enable-animations", "notify::gtk-theme-name"}) {
      g_signal_connect(settings, signal, G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                         auto* s = static_cast<GtkDesktopSettings*>(self);
                         if (s->onChange_) s->onChange_();
                       }),
                       this);
    }
  }
  std::optional<std::filesystem::path> downloadsFolder() const override {
    // GLib owns this string, so it is copied into the path and not freed. Null means no downloads
    // folder is configured.
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (!folder) return std::nullopt;
    return std::filesystem::path(folder);
  }

 private:
  std::function<void()> onChange_;
};

// The methods return while their dialog is still open; the answer comes later from a "response"
// handler on the main loop. An empty optional stands for a dialog that was not accepted.
class GtkDialogs final : public Dialogs {
 public:
  void chooseSaveFile(void* parent, const Save& request,
                      std::function<void(std::optional<std::filesystem::path>)> done) override {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(nullptr, static_cast<GtkWindow*>(parent),
                                                                GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_create_folders(fc, TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (request.folder) gtk_file_chooser_set_current_folder(fc, request.folder->c_str());
    gtk_file_chooser_set_current_name(fc, request.suggestedName.c_str());
    run(chooser, [done = std::move(done)](GtkFileChooser* c, bool accepted) {
      if (!accepted) return done(std::nullopt);
      gchar* name = gtk_file_chooser_get_filename(c);
      std::optional<std::filesystem::path> path;
      // GTK gives no filename for a choice without a local path; the caller then gets an empty
      // optional, just as after a cancel.
      if (name) path = name;
      g_free(name);
      done(path);
    });
  }

  void chooseOpenFiles(void* parent, const Open& request,
                       std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) override {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        request.message.c_str(), static_cast<GtkWindow*>(parent),
        request.folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), request.multiple);
    run(chooser, [done = std::move(done)](GtkFileChooser* c, bool accepted) {
      if (!accepted) return done(std::nullopt);
      std::vector<std::filesystem::path> paths;
      GSList* names = gtk_file_chooser_get_filenames(c);
      // Copies the names into paths before the list and its strings are freed below.
      for (GSList* l = names; l; l = l->next) paths.emplace_back(static_cast<char*>(l->data));
      g_slist_free_full(names, g_free);
      done(std::move(paths));
    });
  }

  void prompt(void* parent, const std::string& message, const std::string& defaultText,
              std::function<void(std::optional<std::string>)> done) override {
    // The message goes through "%s" so that a percent sign in it is not read as a format
    // directive.
    GtkWidget* dialog = gtk_message_dialog_new(static_cast<GtkWindow*>(parent), GTK_DIALOG_MODAL,
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL, "OK", GTK_RESPONSE_OK, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), defaultText.c_str());
    // Together with the default response set above, this makes Enter in the entry answer OK.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_widget_set_size_request(entry, 260, 24);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), entry);
    // The callback moves to the heap to outlive this call; the response handler takes ownership
    // and frees it.
    auto* call = new std::function<void(std::optional<std::string>)>(std::move(done));
    g_object_set_data(G_OBJECT(dialog), "quillet-entry", entry);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       std::unique_ptr<std::function<void(std::optional<std::string>)>> f(
                           static_cast<std::function<void(std::optional<std::string>)>*>(data));
                       std::optional<std::string> text;
                       // Cancel and closing the dialog both leave text empty. OK with nothing
                       // typed gives an empty string, which is a different answer.
                       if (response == GTK_RESPONSE_OK) {
                         auto* e = GTK_ENTRY(g_object_get_data(G_OBJECT(d), "quillet-entry"));
                         // The entry owns its text, so it must be copied before the dialog is
                         // destroyed.
                         text = gtk_entry_get_text(e);
                       }
                       // The dialog goes before the callback runs, so a callback that opens
                       // another dialog does not stack it on this one.
                       gtk_widget_destroy(GTK_WIDGET(d));
                       (*f)(std::move(text));
                     }),
                     call);
    gtk_widget_show_all(dialog);
  }

 private:
  using Finish = std::function<void(GtkFileChooser*, bool accepted)>;
  // Shared by both file choosers. It takes over the caller's reference to the chooser, which is
  // not a widget and is kept alive by that reference until the response.
  static void run(GtkFileChooserNative* chooser, Finish finish) {
    auto* f = new Finish(std::move(finish));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       std::unique_ptr<Finish> call(static_cast<Finish*>(data));
                       (*call)(GTK_FILE_CHOOSER(d), response == GTK_RESPONSE_ACCEPT);
                       // Released after the callback, which still reads the chosen names from the
                       // chooser.
                       g_object_unref(d);
                     }),
                     f);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }
};

}  // namespace

std::unique_ptr<NetworkMonitor> createGioNetworkMonitor() { return std::make_unique<GioNetworkMonitor>(); }
std::unique_ptr<UriOpener> createGioUriOpener() { return std::make_unique<GioUriOpener>(); }
std::unique_ptr<DesktopSettings> createGtkDesktopSettings() { return std::make_unique<GtkDesktopSettings>(); }
std::unique_ptr<Dialogs> createGtkDialogs() { return std::make_unique<GtkDialogs>(); }

}  // namespace quillet::platform

namespace quillet::platform {

namespace {
// One running fade, owned by its tick callback: the destroy notify given to GTK deletes it. start
// is in the frame clock's microseconds, 0 until the first frame.
struct Fade {
  GtkWidget* widget;
  double from, to, seconds;
  std::function<void()> done;
  gint64 start = 0;
  guint tick = 0;
};
// The widget's data under this key points to its running fade, which is how a later call finds the
// one to replace.
constexpr const char* kFadeKey = "quillet-fade";
}  // namespace

// Replacing a running fade drops that fade's done callback without calling it.
void fadeWidget(void* widgetPointer, double opacity, double seconds, std::function<void()> done) {
  GtkWidget* widget = static_cast<GtkWidget*>(widgetPointer);
  if (auto* running = static_cast<Fade*>(g_object_get_data(G_OBJECT(widget), kFadeKey))) {
    gtk_widget_remove_tick_callback(widget, running->tick);  // frees it
  }
  // An unmapped widget gets no frames to animate on, so the opacity is set at once and done runs
  // before this returns. This also keeps a zero duration out of the division below.
  if (seconds <= 0 || !gtk_widget_get_mapped(widget)) {
    gtk_widget_set_opacity(widget, opacity);
    if (done) done();
    return;
  }
  // Starts from the current opacity, so a fade that interrupts another continues without a jump.
  auto* fade = new Fade{widget, gtk_widget_get_opacity(widget), opacity, seconds, std::move(done)};
  g_object_set_data(G_OBJECT(widget), kFadeKey, fade);
  fade->tick = gtk_widget_add_tick_callback(
      widget,
      [](GtkWidget* w, GdkFrameClock* clock, gpointer data) -> gboolean {
        auto* f = static_cast<Fade*>(data);
        const gint64 now = gdk_frame_clock_get_frame_time(clock);
        // Time counts from the first frame, not from the call, so a delay before it does not skip
        // part of the fade.
        if (!f->start) f->start = now;
        // For 0.2 seconds from 1 to 0, a frame 50000 microseconds after the first gives t = 0.25
        // and opacity 0.75. The clamp stops a late frame from overshooting the target.
        const double t = std::min(1.0, static_cast<double>(now - f->start) / (f->seconds * 1e6));
        gtk_widget_set_opacity(w, f->from + (f->to - f->from) * t);
        if (t < 1.0) return G_SOURCE_CONTINUE;
        // Moved to a local because done may start a new fade on this widget, which removes this
        // tick callback and gives up the Fade.
        auto done = std::move(f->done);
        f->done = nullptr;
        if (done) done();
        return G_SOURCE_REMOVE;
      },
      fade, [](gpointer data) {
        auto* f = static_cast<Fade*>(data);
        // A fade started from done may already be stored under the key; clearing it then would
        // hide the new fade from the next call.
        if (g_object_get_data(G_OBJECT(f->widget), kFadeKey) == f) g_object_set_data(G_OBJECT(f->widget), kFadeKey, nullptr);
        delete f;
      });
}

}  // namespace quillet::platform
