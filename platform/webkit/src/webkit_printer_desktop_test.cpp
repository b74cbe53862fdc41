// The WebKitGTK page printer with the real print dialog: many requests at once, a window
// that goes away, and the hidden views that must all be let go.
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "quillet/platform/webkit_printer.h"
#include "testing/desktop_view_host.h"
#include "testing/file_printer.h"

namespace quillet::platform {
namespace {

namespace pt = testing;

std::vector<GtkWidget*> printDialogs() {
  std::vector<GtkWidget*> dialogs;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (GTK_IS_PRINT_UNIX_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      dialogs.push_back(GTK_WIDGET(l->data));
    }
  }
  g_list_free(all);
  return dialogs;
}

// A loopback server that accepts connections and never answers them (held until it goes).
class SilentServer {
 public:
  SilentServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    watch_ = g_unix_fd_add(listener_, G_IO_IN, [](int fd, GIOCondition, gpointer data) -> gboolean {
      const int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) static_cast<SilentServer*>(data)->held_.push_back(connection);
      return G_SOURCE_CONTINUE;
    }, this);
  }
  ~SilentServer() {
    if (watch_) g_source_remove(watch_);
    for (int fd : held_) close(fd);
    if (listener_ >= 0) close(listener_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }  // 0 when it could not listen
  size_t accepted() const { return held_.size(); }

 private:
  int listener_ = -1;
  int port_ = 0;
  guint watch_ = 0;
  std::vector<int> held_;
};

class WebKitPrinterDesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("GTK_PRINT_BACKENDS", "file", 1);
    ASSERT_TRUE(pt::startToolkit()) << "no display";
    folder_ = new pt::EngineFolder("quillet-printer");
    engine_ = pt::createTestEngine(folder_->path(), {}).release();
  }
  static void TearDownTestSuite() {
    delete engine_;
    delete folder_;
  }

  static inline WebEngine* engine_ = nullptr;
  static inline pt::EngineFolder* folder_ = nullptr;
  std::unique_ptr<WebView> view = engine_->createView();
  pt::OffscreenViewHost host{*view};
};

TEST_F(WebKitPrinterDesktopTest, FiftyRequestsAtOnceShowOneDialogAndAreEachAnsweredOnce) {
  auto printer = createWebKitPrinter(printDialogChoices());
  constexpr int kRequests = 50;
  std::vector<int> answers(kRequests, 0);
  int answered = 0;
  for (int i = 0; i < kRequests; ++i) {
    printer->printHtml(*view, "<p>Frame " + std::to_string(i) + "</p>", "http://127.0.0.1:9/", "Frame",
                       [&answers, &answered, i] {
                         ++answers[i];
                         ++answered;
                       });
  }
  // One request holds the window's dialog; every other one finds the window busy.
  ASSERT_TRUE(pt::spinUntil([&] { return answered == kRequests - 1 && !printDialogs().empty(); }));
  ASSERT_EQ(printDialogs().size(), 1u);
  gtk_dialog_response(GTK_DIALOG(printDialogs().front()), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(pt::spinUntil([&] { return answered == kRequests && printer->hiddenViews() == 0; }));
  EXPECT_TRUE(printDialogs().empty());
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(answers[i], 1) << "request " << i;
}

TEST_F(WebKitPrinterDesktopTest, WindowHiddenWhileTheMarkupLoadsPrintsNothing) {
  int choices = 0;
  auto printer = createWebKitPrinter([&choices](void*, void*, std::function<void(bool)> done) {
    ++choices;
    done(false);
  });
  int answered = 0;
  printer->printHtml(*view, "<p>Gone</p>", "http://127.0.0.1:9/", std::nullopt, [&answered] { ++answered; });
  gtk_widget_hide(gtk_widget_get_toplevel(static_cast<GtkWidget*>(view->nativeWidget())));
  ASSERT_TRUE(pt::spinUntil([&] { return answered == 1 && printer->hiddenViews() == 0; }));
  EXPECT_EQ(choices, 0);
}

TEST_F(WebKitPrinterDesktopTest, RefusedLaterNavigationDoesNotEndAPrintAndTheViewLivesUntilItEnds) {
  const std::filesystem::path pdf = *folder_ / "refresh.pdf";
  std::function<void(bool)> held;
  void* heldOperation = nullptr;
  auto file = pt::printToFile(pdf);
  auto printer = createWebKitPrinter([&](void*, void* operation, std::function<void(bool)> done) {
    heldOperation = operation;
    held = std::move(done);
  });
  int answered = 0;
  // The refresh asks to leave once the markup has loaded: refused, and its end must not
  // end the job while the print dialog is up.
  printer->printHtml(*view,
                     R"(<meta http-equiv="refresh" content="0; url=http://127.0.0.1:9/gone"><p>STILL HERE</p>)",
                     "http://127.0.0.1:9/", "Refresh", [&answered] { ++answered; });
  ASSERT_TRUE(pt::spinUntil([&] { return static_cast<bool>(held); }));
  EXPECT_EQ(answered, 0);
  EXPECT_EQ(printer->hiddenViews(), 1u);
  file(nullptr, heldOperation, std::move(held));
  ASSERT_TRUE(pt::spinUntil([&] { return answered == 1 && printer->hiddenViews() == 0; }));
  std::string text;
  ASSERT_TRUE(pt::spinUntil([&] { return !(text = pt::pdfText(pdf)).empty(); }));
  EXPECT_NE(text.find("STILL HERE"), std::string::npos) << text;
  EXPECT_EQ(answered, 1);
}

// WebKit ends a load only when every eager image has arrived: an image whose server accepts
// and never answers used to keep the window busy for good, so that no dialog came, this
// request was never answered and every later one was answered at once without printing.
TEST_F(WebKitPrinterDesktopTest, ImageFromAServerThatNeverAnswersStillGetsTheDialogAndFreesTheWindow) {
  SilentServer server;
  ASSERT_NE(server.port(), 0);
  auto printer = createWebKitPrinter(printDialogChoices());
  int answered = 0;
  const std::string image = "http://127.0.0.1:" + std::to_string(server.port()) + "/never.png";
  printer->printHtml(*view, "<p>Stalled image</p><img src=\"" + image + "\">", "http://127.0.0.1:9/", "Stalled",
                     [&answered] { ++answered; });
  ASSERT_TRUE(pt::spinUntil([&] { return !printDialogs().empty(); }, std::chrono::seconds(60)));
  // The dialog may come before the loop has taken the image's connection on a busy machine.
  EXPECT_TRUE(pt::spinUntil([&] { return server.accepted() >= 1; })) << "the image was never asked for";
  EXPECT_EQ(answered, 0);
  gtk_dialog_response(GTK_DIALOG(printDialogs().front()), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(pt::spinUntil([&] { return answered == 1 && printer->hiddenViews() == 0; }));

  // The window is free again: the next print gets its dialog too.
  printer->printHtml(*view, "<p>Next</p>", "http://127.0.0.1:9/", "Next", [&answered] { ++answered; });
  ASSERT_TRUE(pt::spinUntil([&] { return !printDialogs().empty(); }));
  EXPECT_EQ(answered, 1);
  gtk_dialog_response(GTK_DIALOG(printDialogs().front()), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(pt::spinUntil([&] { return answered == 2 && printer->hiddenViews() == 0; }));
}

TEST_F(WebKitPrinterDesktopTest, PrinterGoneWithJobsInFlightAnswersEachOnce) {
  int answered = 0;
  {
    auto printer = createWebKitPrinter(printDialogChoices());
    for (int i = 0; i < 3; ++i) printer->printHtml(*view, "<p>x</p>", "http://127.0.0.1:9/", "x", [&] { ++answered; });
  }
  EXPECT_EQ(answered, 3);
}

}  // namespace
}  // namespace quillet::platform
