/*
 * Exercises HelperService over real loopback sockets, with a hand-run loop and a fake standalone
 * helper. The server accepts connections by itself, while its status reports wait until the loop
 * is run, so a test decides whether a report is delivered before or after a stop. The fixture
 * counts servers made and change notices and collects log lines, and the tests read the service's
 * decisions from those.
 */
#include "quillet/capture/helper_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "quillet/audiokit/audio_kit.h"
#include "testing/manual_loop.h"
#include "testing/temp_folder.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;
using audiokit::HelperStatus;
using audiokit::ServerState;

class FakeHelper final : public StandaloneHelper {
 public:
  bool isRunning = false;
  std::optional<std::filesystem::path> installed;
  bool running() const override { return isRunning; }
  std::optional<std::filesystem::path> location() const override { return installed; }
};

// The zeroed address asks for port 0, so the system picks a free port and getsockname reads it
// back. The socket is closed again so that the server under test can bind the same number.
uint16_t freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  close(fd);
  return ntohs(addr.sin_port);
}

// A TCP connection to the loopback port; -1 when refused.
int connectTo(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True once the peer has closed `fd` (within 5 s).
bool closedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A close by the peer makes the socket readable, so poll returns 1 and recv then gives 0, or -1
  // after a reset. A timeout returns 0 and counts as still open, as does a byte that arrives.
  if (poll(&p, 1, 5000) != 1) return false;
  char byte;
  return recv(fd, &byte, 1, 0) <= 0;
}

struct HelperServiceTest : ::testing::Test {
  platform::testing::TempFolder folder{"quillet-helper-service"};
  Preferences preferences{folder / "preferences.json"};
  platform::testing::ManualLoop loop;
  FakeHelper helper;
  // Taken while the fixture is constructed, before SetUp replaces the process-wide configuration,
  // so that TearDown can put it back.
  audiokit::AudioKitConfig saved = audiokit::AudioKit::config();
  uint16_t port = freeLoopbackPort();
  int made = 0;  // servers made
  int changes = 0;
  std::vector<std::string> logs;
  std::unique_ptr<HelperService> service;

  void SetUp() override {
    // A local copy lets the configuration's callback hold the number itself and not a pointer to
    // this fixture.
    const uint16_t p = port;
    audiokit::AudioKit::setConfig(audiokit::AudioKitConfig("Quillet", "com.quillet.test", "QuilletTest.log",
                                                           "desktop", [p] { return p; },
                                                           [](const std::optional<std::string>&) { return false; }));
    service = std::make_unique<HelperService>(loop, preferences, helper, [this] {
      ++made;
      return std::make_unique<audiokit::HelperServer>(loop);
    });
    service->onChange = [this] { ++changes; };
    service->log = [this](std::string_view line) { logs.emplace_back(line); };
  }
  void TearDown() override {
    // The service goes first, while the loop, preferences and helper it refers to still exist.
    // Running the loop afterwards drains reports its server had posted, before the configuration
    // is restored.
    service.reset();
    loop.runUntilIdle();
    audiokit::AudioKit::setConfig(saved);
  }

  // Runs the loop (status reports) until `done` holds, at most 5 s.
  template <class F>
  bool waitFor(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      loop.runUntilIdle();
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
};

TEST_F(HelperServiceTest, ServesOnLoopbackUntilStopped) {
  service->start();
  ASSERT_TRUE(waitFor([&] { return service->status().server == ServerState::listening(); }));
  EXPECT_GE(changes, 1);
  const int client = connectTo(port);
  ASSERT_GE(client, 0);

  service->start();  // already serving: no second server
  EXPECT_EQ(made, 1);

  // The stop adds exactly one change, its own reset: the server's callback is removed before the
  // shutdown.
  const int before = changes;
  service->stop();
  EXPECT_FALSE(service->serving());
  EXPECT_EQ(service->status(), HelperStatus{});
  EXPECT_EQ(changes, before + 1);
  EXPECT_TRUE(closedByPeer(client));
  close(client);
  EXPECT_EQ(connectTo(port), -1);
  // Reports the old server posted before it shut down change nothing.
  loop.runUntilIdle();
  EXPECT_EQ(service->status(), HelperStatus{});
  EXPECT_EQ(changes, before + 1);
}

TEST_F(HelperServiceTest, AReportFromAStoppedServerNeverLandsAfterTheReset) {
  // The listening report is posted to the loop while the loop does not run; stop() comes
  // before it is delivered.
  service->start();
  // waitFor would run the loop and deliver the report, so readiness is probed by connecting
  // instead: up to 500 tries with 10 ms between them, about 5 s.
  const int client = [&] {
    for (int i = 0; i < 500; ++i) {
      if (int fd = connectTo(port); fd >= 0) return fd;
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }();
  ASSERT_GE(client, 0);
  close(client);
  EXPECT_EQ(changes, 0);  // nothing delivered yet
  service->stop();
  EXPECT_EQ(changes, 1);
  loop.runUntilIdle();  // the listening and stopped reports are dropped
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(service->status(), HelperStatus{});

  service->start();  // and a new server's reports count again
  ASSERT_TRUE(waitFor([&] { return service->status().server == ServerState::listening(); }));
  EXPECT_EQ(made, 2);
}

TEST_F(HelperServiceTest, ServeBrowsersOffStartsNoServer) {
  ASSERT_TRUE(preferences.d().set(pref::serveBrowsers, false).ok());
  service->start();
  EXPECT_FALSE(service->serving());
  EXPECT_EQ(made, 0);
  // With the preference off, start() goes through stop(), which announces a change even when no
  // server was running.
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(service->status(), HelperStatus{});
  EXPECT_EQ(connectTo(port), -1);
}

TEST_F(HelperServiceTest, FollowsTheStandaloneHelper) {
  helper.isRunning = true;
  service->start();
  EXPECT_EQ(logs, std::vector<std::string>{"The standalone Audio Helper is running; it serves browsers"});
  EXPECT_FALSE(service->serving());

  // The flag changes before the callback, because onTerminated calls start(), which asks running()
  // again and would otherwise refuse.
  helper.isRunning = false;
  helper.onTerminated();
  EXPECT_TRUE(service->serving());
  helper.isRunning = true;
  helper.onLaunched();
  EXPECT_FALSE(service->serving());
  // The first start was turned away before it reached the factory, so only the one after the
  // helper's end made a server.
  EXPECT_EQ(made, 1);
}

TEST_F(HelperServiceTest, OfferingRemovalStoresNothing) {
  service->offerRemoval();  // no helper installed
  helper.installed = "/opt/Quillet Audio Helper";
  service->offerRemoval();
  // The preference stays unset, not false, both without and with an installed helper.
  EXPECT_EQ(preferences.d().boolValue(pref::offeredHelperRemoval), std::nullopt);
  EXPECT_EQ(service->standaloneHelperURL(), helper.installed);
  EXPECT_FALSE(NoStandaloneHelper().location());
  EXPECT_FALSE(NoStandaloneHelper().running());
}

}  // namespace
}  // namespace quillet
