// The page's requests of a WebKitView that need an answer from its owner: microphone and
// camera, script dialogs, the file chooser and downloads; and stopping, fading and
// snapshotting the view.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "webkit_web_view.h"

namespace quillet::platform {

namespace {

// Holds a GObject until the owner answers; an answer that never comes is dropped with it.
template <typename T>
struct Held {
  explicit Held(T* object) : object(object) { g_object_ref(object); }
  ~Held() { g_object_unref(object); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  T* object;
};

struct DownloadState {
  std::weak_ptr<bool> alive;
  WebKitView* view;
  uint64_t id;
  bool cancelledByOwner = false;
};

uint64_t nextDownloadId() {
  static uint64_t next = 0;
  return ++next;
}

}  // namespace

struct WebKitView::Requests {
  static gboolean permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      webkit_permission_request_deny(request);  // notifications, geolocation, ...: never asked
      return TRUE;
    }
    if (!self->events_.mediaPermission) return FALSE;
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    MediaRequest info{static_cast<bool>(webkit_user_media_permission_is_for_audio_device(media)),
                      static_cast<bool>(webkit_user_media_permission_is_for_video_device(media))};
    auto held = std::make_shared<Held<WebKitPermissionRequest>>(request);
    self->events_.mediaPermission(info, [held](bool allow) {
      if (allow) {
        webkit_permission_request_allow(held->object);
      } else {
        webkit_permission_request_deny(held->object);
      }
    });
    return TRUE;
  }

  static gboolean scriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (!self->events_.scriptDialog) return FALSE;
    ScriptDialog info;
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
      case WEBKIT_SCRIPT_DIALOG_ALERT: info.kind = ScriptDialog::Kind::alert; break;
      case WEBKIT_SCRIPT_DIALOG_CONFIRM: info.kind = ScriptDialog::Kind::confirm; break;
      case WEBKIT_SCRIPT_DIALOG_PROMPT:
        info.kind = ScriptDialog::Kind::prompt;
        if (const char* text = webkit_script_dialog_prompt_get_default_text(dialog)) info.defaultText = text;
        break;
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: info.kind = ScriptDialog::Kind::beforeUnload; break;
    }
    if (const char* message = webkit_script_dialog_get_message(dialog)) info.message = message;
    webkit_script_dialog_ref(dialog);
    struct Pending {
      WebKitScriptDialog* dialog;
      ~Pending() {
        webkit_script_dialog_close(dialog);
        webkit_script_dialog_unref(dialog);
      }
    };
    auto pending = std::make_shared<Pending>(Pending{dialog});
    const auto kind = info.kind;
    self->events_.scriptDialog(info, [pending, kind](ScriptDialogAnswer answer) {
      if (kind == ScriptDialog::Kind::prompt) {
        // No text set means the prompt answers null.
        if (answer.text) webkit_script_dialog_prompt_set_text(pending->dialog, answer.text->c_str());
      } else if (kind != ScriptDialog::Kind::alert) {
        webkit_script_dialog_confirm_set_confirmed(pending->dialog, answer.confirmed);
      }
    });
    return TRUE;
  }

  static gboolean fileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (!self->events_.chooseFiles) return FALSE;
    auto held = std::make_shared<Held<WebKitFileChooserRequest>>(request);
    FileChooserRequest info{static_cast<bool>(webkit_file_chooser_request_get_select_multiple(request))};
    self->events_.chooseFiles(info, [held](std::optional<std::vector<std::string>> paths) {
      if (!paths || paths->empty()) {
        webkit_file_chooser_request_cancel(held->object);
        return;
      }
      std::vector<const char*> list;
      for (const auto& p : *paths) list.push_back(p.c_str());
      list.push_back(nullptr);
      webkit_file_chooser_request_select_files(held->object, list.data());
    });
    return TRUE;
  }

  static gboolean decideDestination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    auto alive = state->alive.lock();
    if (!alive || !*alive || !state->view->events_.downloadDestination) {
      state->cancelledByOwner = true;
      webkit_download_cancel(download);
      return TRUE;
    }
    auto held = std::make_shared<Held<WebKitDownload>>(download);
    std::weak_ptr<bool> weak = state->alive;
    state->view->events_.downloadDestination(state->id, suggested ? suggested : "",
                                             [held, state, weak](std::optional<std::string> path) {
      if (!path) {
        if (weak.lock()) state->cancelledByOwner = true;
        webkit_download_cancel(held->object);
        return;
      }
      // WebKit writes beside the destination and replaces it only once the download finished.
      webkit_download_set_allow_overwrite(held->object, TRUE);
      webkit_download_set_destination(held->object, path->c_str());
    });
    return TRUE;
  }

  static void downloadFinished(WebKitDownload*, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    auto alive = state->alive.lock();
    if (alive && *alive && state->view->events_.downloadFinished) state->view->events_.downloadFinished(state->id);
  }

  static void downloadFailed(WebKitDownload*, GError* error, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    if (state->cancelledByOwner || g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
      return;
    }
    auto alive = state->alive.lock();
    if (alive && *alive && state->view->events_.downloadFailed) {
      state->view->events_.downloadFailed(state->id, error->message);
    }
  }

  // Downloads are the context's: each started download is claimed by the view it came from.
  static void downloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (webkit_download_get_web_view(download) != self->view_) return;
    auto* state = new DownloadState{self->alive_, self, nextDownloadId()};
    g_signal_connect(download, "decide-destination", G_CALLBACK(decideDestination), state);
    g_signal_connect(download, "finished", G_CALLBACK(downloadFinished), state);
    g_signal_connect(download, "failed", G_CALLBACK(downloadFailed), state);
    g_object_set_data_full(G_OBJECT(download), "quillet-download", state,
                           [](gpointer p) { delete static_cast<DownloadState*>(p); });
  }

  static void connect(WebKitView* self) {
    WebKitWebView* view = self->view_;
    webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(view), TRUE);
    g_signal_connect(view, "permission-request", G_CALLBACK(permission), self);
    g_signal_connect(view, "script-dialog", G_CALLBACK(scriptDialog), self);
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(fileChooser), self);
    g_signal_connect(webkit_web_view_get_context(view), "download-started", G_CALLBACK(downloadStarted), self);
  }

  static void disconnect(WebKitView* self) {
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_context(self->view_), self);
  }
};

void WebKitView::stopLoading() { webkit_web_view_stop_loading(view_); }

void WebKitView::setOpacity(double opacity, double seconds) {
  // GTK 3 has no implicit animations: a fade steps the widget's opacity on its frame clock.
  GtkWidget* widget = GTK_WIDGET(view_);
  guint* tick = static_cast<guint*>(g_object_get_data(G_OBJECT(widget), "quillet-fade"));
  if (tick && *tick) gtk_widget_remove_tick_callback(widget, *tick);
  if (seconds <= 0 || !gtk_widget_get_realized(widget)) {
    gtk_widget_set_opacity(widget, opacity);
    return;
  }
  struct Fade {
    double from, to, seconds;
    gint64 start = 0;
  };
  auto* fade = new Fade{gtk_widget_get_opacity(widget), opacity, seconds};
  auto* id = new guint(0);
  g_object_set_data_full(G_OBJECT(widget), "quillet-fade", id, [](gpointer p) { delete static_cast<guint*>(p); });
  *id = gtk_widget_add_tick_callback(
      widget,
      [](GtkWidget* w, GdkFrameClock* clock, gpointer data) -> gboolean {
        auto* f = static_cast<Fade*>(data);
        const gint64 now = gdk_frame_clock_get_frame_time(clock);
        if (!f->start) f->start = now;
        const double t = std::min(1.0, static_cast<double>(now - f->start) / (f->seconds * 1e6));
        gtk_widget_set_opacity(w, f->from + (f->to - f->from) * t);
        if (t < 1.0) return G_SOURCE_CONTINUE;
        if (auto* tick = static_cast<guint*>(g_object_get_data(G_OBJECT(w), "quillet-fade"))) *tick = 0;
        return G_SOURCE_REMOVE;
      },
      fade, [](gpointer p) { delete static_cast<Fade*>(p); });
}

void WebKitView::snapshot(std::function<void(void* cairoSurface)> done) {
  struct Call {
    std::weak_ptr<bool> alive;
    std::function<void(void*)> done;
  };
  auto* call = new Call{alive_, std::move(done)};
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> c(static_cast<Call*>(data));
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        auto alive = c->alive.lock();
        if (alive && *alive && c->done) c->done(surface);
        if (surface) cairo_surface_destroy(surface);
      },
      call);
}

void WebKitView::connectRequests() { Requests::connect(this); }
void WebKitView::disconnectRequests() { Requests::disconnect(this); }

}  // namespace quillet::platform
