// The page's requests of a WebKitView that need an answer from its owner: microphone and
// camera, script dialogs, the file chooser and downloads; and stopping, fading and
// snapshotting the view.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>
#include <memory>
#include <string>

#include "quillet/platform/gtk_desktop.h"
#include "web_message_names.h"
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

// A script dialog waiting for its answer, with our own reference to it.
//
// WebKit holds the dialog itself only while it emits "script-dialog" and expects it open
// until that emission returns: closing it inside the emission runs its completion there,
// which leaves WebKit releasing a dialog that is gone. So an answer given during the
// emission is only written into the dialog and our reference dropped; WebKit closes it with
// that answer when the emission ends. An answer that comes later closes the dialog and drops
// our reference. When the last copy of the answer function goes unanswered after the
// emission, or the view goes first, the dialog is closed unanswered (WebKit must see it
// closed while the view still exists).
struct PendingDialog {
  PendingDialog(WebKitScriptDialog* d, ScriptDialog::Kind kind) : dialog(d), kind(kind) { webkit_script_dialog_ref(d); }
  ~PendingDialog() { close(); }
  PendingDialog(const PendingDialog&) = delete;
  PendingDialog& operator=(const PendingDialog&) = delete;

  void answer(const ScriptDialogAnswer& answer) {
    if (!dialog || answered) return;  // its view is gone, or answered already
    answered = true;
    if (kind == ScriptDialog::Kind::prompt) {
      // No text set means the prompt answers null.
      if (answer.text) webkit_script_dialog_prompt_set_text(dialog, answer.text->c_str());
    } else if (kind != ScriptDialog::Kind::alert) {
      webkit_script_dialog_confirm_set_confirmed(dialog, answer.confirmed);
    }
    if (!inEmission) close();
  }
  // The emission is over: from now on the dialog is ours to close.
  void emissionEnded(bool othersHoldTheAnswer) {
    inEmission = false;
    if (answered || !othersHoldTheAnswer) release();
  }
  void close() {
    if (!dialog) return;
    webkit_script_dialog_close(dialog);
    release();
  }
  void release() {
    if (!dialog) return;
    webkit_script_dialog_unref(dialog);
    dialog = nullptr;
  }

  WebKitScriptDialog* dialog;
  const ScriptDialog::Kind kind;
  bool inEmission = true;
  bool answered = false;
};

// The dialogs each view has open (main thread only).
std::map<const void*, std::vector<std::weak_ptr<PendingDialog>>>& pendingDialogs() {
  static std::map<const void*, std::vector<std::weak_ptr<PendingDialog>>> open;
  return open;
}

struct DownloadState {
  std::weak_ptr<bool> alive;
  WebKitView* view;
  uint64_t id;
  bool cancelledByOwner = false;
  std::string target;  // where the owner wants the file
  std::string partial;  // where WebKit writes it until it is complete
};

// Makes a new, empty file beside `target` for a download to write to: hidden, named after
// the target and made with O_EXCL, so it is never a file that was there before. None, with
// `error`, when it cannot be made.
std::optional<std::string> makePartialFile(const std::string& target, std::string* error) {
  const std::filesystem::path path(target);
  std::string pattern = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX.part")).string();
  const int fd = g_mkstemp_full(pattern.data(), O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = std::string("The file could not be saved: ") + g_strerror(errno);
    return std::nullopt;
  }
  close(fd);
  return pattern;
}

// The response's body is the stored file as it is: no content coding, or "identity".
bool sentAsStored(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* coding = headers ? soup_message_headers_get_list(headers, "Content-Encoding") : nullptr;
  return !coding || g_ascii_strcasecmp(coding, "identity") == 0;
}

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
                      static_cast<bool>(webkit_user_media_permission_is_for_video_device(media)),
                      static_cast<bool>(webkit_user_media_permission_is_for_display_device(media))};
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
    const bool leaving = webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;
    if (leaving && self->keepMainFrame_) {
      // A navigation allowed in subframes only reached the main frame (see decidePolicy).
      self->keepMainFrame_ = false;
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      return TRUE;
    }
    const char* text = webkit_script_dialog_get_message(dialog);
    if (leaving && (!self->events_.scriptDialog || g_strcmp0(text, kLeaveQuestionText) == 0)) {
      // The web process makes a trusted page ask on every navigation of its main frame; a
      // question the page did not ask itself, or with nobody to ask, lets it go.
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      return TRUE;
    }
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
    auto pending = std::make_shared<PendingDialog>(dialog, info.kind);
    auto& open = pendingDialogs()[self];
    std::erase_if(open, [](const std::weak_ptr<PendingDialog>& w) { return w.expired(); });
    open.push_back(pending);
    self->events_.scriptDialog(info, [pending](ScriptDialogAnswer answer) { pending->answer(answer); });
    // More holders than this function's copy: the owner kept the answer for later.
    pending->emissionEnded(pending.use_count() > 1);
    return TRUE;
  }

  static gboolean fileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (!self->events_.chooseFiles) return FALSE;
    auto held = std::make_shared<Held<WebKitFileChooserRequest>>(request);
    FileChooserRequest info{static_cast<bool>(webkit_file_chooser_request_get_select_multiple(request)),
                            self->actedIn_};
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
      // WebKit writes to a file of our own beside the destination, made new here so that it
      // can be no file of the user's; the destination is replaced only once the download
      // finished, so a broken download leaves it as it was.
      std::string error;
      auto partial = makePartialFile(*path, &error);
      if (!partial) {
        if (auto alive = weak.lock(); alive && *alive) {
          state->cancelledByOwner = true;
          if (state->view->events_.downloadFailed) state->view->events_.downloadFailed(state->id, error);
        }
        webkit_download_cancel(held->object);
        return;
      }
      state->target = *path;
      state->partial = *partial;
      webkit_download_set_allow_overwrite(held->object, TRUE);
      webkit_download_set_destination(held->object, state->partial.c_str());
    });
    return TRUE;
  }

  static void downloadFinished(WebKitDownload* download, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    if (state->partial.empty()) return;  // cancelled before it had a destination
    // WebKitGTK also reports a transfer whose connection closed early as finished. Where the
    // body travelled as it is stored, a shorter one than announced is a failure; a body with a
    // content coding announces its coded length, which says nothing about what was written.
    WebKitURIResponse* response = webkit_download_get_response(download);
    const guint64 expected = response && sentAsStored(response) ? webkit_uri_response_get_content_length(response) : 0;
    const guint64 received = webkit_download_get_received_data_length(download);
    std::string failure;
    std::error_code error;
    if (expected > 0 && received != expected) {
      failure = "The connection closed before the whole file arrived.";
    } else {
      std::filesystem::rename(state->partial, state->target, error);
      if (error) failure = "The file could not be saved: " + error.message();
    }
    if (!failure.empty()) std::filesystem::remove(state->partial, error);
    auto alive = state->alive.lock();
    if (!alive || !*alive) return;
    auto& events = state->view->events_;
    if (failure.empty()) {
      if (events.downloadFinished) events.downloadFinished(state->id);
    } else if (events.downloadFailed) {
      events.downloadFailed(state->id, failure);
    }
  }

  static void downloadFailed(WebKitDownload*, GError* error, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    std::error_code ignored;
    if (!state->partial.empty()) std::filesystem::remove(state->partial, ignored);
    state->partial.clear();  // "finished" follows "failed": nothing more to do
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
    auto& open = pendingDialogs();
    if (auto it = open.find(self); it != open.end()) {
      for (auto& weak : it->second) {
        if (auto pending = weak.lock()) pending->close();
      }
      open.erase(it);
    }
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_context(self->view_), self);
  }
};

void WebKitView::stopLoading() { webkit_web_view_stop_loading(view_); }

void WebKitView::setOpacity(double opacity, double seconds) { fadeWidget(view_, opacity, seconds, nullptr); }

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
