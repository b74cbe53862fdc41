// The helper server on a real loopback port, spoken to by a real WebSocket client.
#include "quillet/audiokit/helper_server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "helper_pass_internal.h"
#include "log_internal.h"
#include "quillet/audiokit/audio_kit.h"
#include "quillet/audiokit/origin_policy.h"
#include "quillet/platform/serial_queue.h"
#include "testing/child_process.h"
#include "testing/fake_system_audio.h"
#include "testing/helper_pass_signer.h"
#include "testing/helper_ws_client.h"
#include "testing/manual_loop.h"

namespace quillet::audiokit {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::testing::FakeSystemAudio;
using platform::testing::ManualLoop;
using testing::WsClient;

constexpr const char* kApp = "https://app.quillet.com";
constexpr const char* kWww = "https://www.quillet.com";
// The listening retry of the tests: short, so a taken port is tried again at once.
constexpr auto kListenRetry = 10ms;

// Holds a loopback port as another program would.
class PortSquatter {
 public:
  explicit PortSquatter(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 4) == 0;
  }
  ~PortSquatter() { close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// Lowers the process's descriptor limit while it lives.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ok_ = getrlimit(RLIMIT_NOFILE, &saved_) == 0 && saved_.rlim_max >= soft;
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ok_ && setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() {
    if (ok_) setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The inodes of the sockets a process holds open, from its /proc/<pid>/fd links
// ("socket:[inode]"). Descriptors that close while being read are passed over.
std::set<unsigned long> socketInodes(const std::string& pid) {
  std::set<unsigned long> inodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
    unsigned long inode = 0;
    if (!linkError && std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  return inodes;
}

// The inodes of this network namespace's IPv4 TCP sockets bound to `port` on their own side:
// a listener on it and the connections it accepted (a client's own end has another local port).
std::set<unsigned long> tcpInodesOnLocalPort(uint16_t port) {
  std::set<unsigned long> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos || inode == 0) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
  }
  return inodes;
}

// A page as a browser holds it: one socket, upgraded and left open. The descriptor, or -1
// when the server did not answer the upgrade with 101.
int openPlainPage(uint16_t port, const std::string& origin) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                              "Origin: " + origin + "\r\n\r\n";
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char c;
    while (answer.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) answer += c;
  }
  if (answer.rfind("HTTP/1.1 101", 0) == 0) return fd;
  close(fd);
  return -1;
}

class HelperServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HelperPass::resetForTesting({signer_.publicKeyText()});
    setLogObserver([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      logs_.emplace_back(line);
    });
    const uint16_t port = port_;
    AudioKit::setConfig(AudioKitConfig("Quillet", "com.quillet.test", "QuilletTest.log", "desktop",
                                       [port] { return port; },
                                       [](const std::optional<std::string>& origin) {
                                         return OriginPolicy::isAllowed(origin, {kApp, kWww});
                                       }));
    script_->format = {16000, 1, true};
    HelperServices services;
    services.microphoneUsers = [] { return std::vector<std::string>{}; };
    services.listenRetry = kListenRetry;
    server_ = std::make_unique<HelperServer>(
        loop_, std::make_unique<SystemAudioCapture>(loop_, std::make_unique<FakeSystemAudio>(script_), captureQueue_),
        services);
    server_->setOnStatus([this](const HelperStatus& s) { status_ = s; });
  }
  void TearDown() override {
    server_.reset();
    setLogObserver(nullptr);
    AudioKit::setConfig(saved_);
    HelperPass::resetForTesting({});
  }

  void startServer() {
    server_->start();
    ASSERT_TRUE(waitFor([&] { return status_.server == ServerState::listening(); }));
  }
  // Pumps the main loop (status deliveries) until `done` holds, at most `limit`.
  template <class F>
  bool waitFor(F done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      loop_.runUntilIdle();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  bool logged(const std::string& line) {
    return waitFor([&] {
      std::lock_guard lock(logMu_);
      return std::find(logs_.begin(), logs_.end(), line) != logs_.end();
    });
  }
  size_t loggedCount(const std::string& prefix) {
    std::lock_guard lock(logMu_);
    return std::count_if(logs_.begin(), logs_.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  bool loggedPrefix(const std::string& prefix) {
    return waitFor([&] {
      std::lock_guard lock(logMu_);
      return std::any_of(logs_.begin(), logs_.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    });
  }

  std::unique_ptr<WsClient> open(const std::string& origin) {
    auto client = std::make_unique<WsClient>();
    EXPECT_EQ(client->connect(port_, origin), 101);
    auto hello = client->readText();
    EXPECT_TRUE(hello && json::parse(*hello)["type"] == "hello");
    return client;
  }
  json next(WsClient& client) {
    auto text = client.readText();
    return text ? json::parse(*text) : json();
  }
  std::string passFor(const std::string& origin, double skew = 0) {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return signer_.pass(origin, now + skew, "nonce-" + std::to_string(++nonces_));
  }
  json start(WsClient& client, const std::string& pass) {
    client.sendText(json{{"type", "start"}, {"pass", pass}}.dump());
    return next(client);
  }

  AudioKitConfig saved_ = AudioKit::config();
  testing::PassSigner signer_;
  uint16_t port_ = testing::freeLoopbackPort();
  ManualLoop loop_;
  std::shared_ptr<platform::SerialQueue> captureQueue_ = std::make_shared<platform::SerialQueue>("capture");
  std::shared_ptr<FakeSystemAudio::Script> script_ = std::make_shared<FakeSystemAudio::Script>();
  std::unique_ptr<HelperServer> server_;
  HelperStatus status_;
  std::mutex logMu_;
  std::vector<std::string> logs_;
  int nonces_ = 0;
};

const json kStarted = {{"type", "started"}};
const json kStopped = {{"type", "stopped"}};

TEST_F(HelperServerTest, AllowedOriginIsGreetedOthersGetForbidden) {
  startServer();
  EXPECT_TRUE(logged("Listening on ws://127.0.0.1:" + std::to_string(port_) + "/"));

  WsClient page;
  ASSERT_EQ(page.connect(port_, std::string(kApp), "oRiGiN"), 101);
  const json hello = next(page);
  EXPECT_EQ(hello, (json{{"type", "hello"},
                         {"app", "quillet-audio-helper"},
                         {"version", HelperInfo::version()},
                         {"platform", "macos"},
                         {"sampleRate", 16000},
                         {"channels", 1},
                         {"format", "f32le"},
                         {"product", "desktop"}}));
  EXPECT_TRUE(logged("Client connected (https://app.quillet.com)"));
  EXPECT_TRUE(waitFor([&] { return status_.clients == 1; }));

  const std::pair<std::optional<std::string>, std::string> refused[] = {
      {"https://evil.example", "Rejected connection from origin https://evil.example"},
      {std::nullopt, "Rejected connection from origin (none)"},
      {"http://app.quillet.com", "Rejected connection from origin http://app.quillet.com"},
  };
  for (const auto& [origin, line] : refused) {
    WsClient stranger;
    EXPECT_EQ(stranger.connect(port_, origin), 403) << line;
    EXPECT_TRUE(logged(line));
  }
  // The open page is unaffected.
  page.sendText(R"({"type":"ping"})");
  EXPECT_EQ(next(page), (json{{"type", "pong"}}));
  EXPECT_EQ(status_.clients, 1);

  page.close();
  EXPECT_TRUE(waitFor([&] { return status_.clients == 0; }));
}

TEST_F(HelperServerTest, PassesDecideWhoReceivesAudio) {
  startServer();
  auto a = open(kApp);
  const auto invalid = [](const json& m) { return m["type"] == "error" && m["code"] == "pass_invalid"; };

  EXPECT_TRUE(invalid(start(*a, passFor(kApp, -400))));
  EXPECT_TRUE(logged("Start refused for https://app.quillet.com: pass expired"));
  EXPECT_TRUE(invalid(start(*a, passFor(kWww))));
  EXPECT_TRUE(logged("Start refused for https://app.quillet.com: pass origin"));
  testing::PassSigner stranger;
  EXPECT_TRUE(invalid(start(*a, stranger.pass(kApp, 1.9e9, "x"))));
  EXPECT_TRUE(logged("Start refused for https://app.quillet.com: pass signature"));
  a->sendText(R"({"type":"start"})");
  EXPECT_EQ(next(*a)["code"], "pass_required");

  const std::string pass = passFor(kApp);
  EXPECT_EQ(start(*a, pass), kStarted);
  EXPECT_TRUE(waitFor([&] { return status_.capturingFor == std::optional<std::string>(kApp); }));
  size_t size = 0;
  EXPECT_GE(a->countBinary(1s, &size), 5) << "silence keeps frames coming at ten a second";
  EXPECT_EQ(size, 6400u);

  // A replayed pass is refused, and the refusal leaves the capture alone.
  auto replay = open(kApp);
  EXPECT_TRUE(invalid(start(*replay, pass)));
  EXPECT_TRUE(logged("Start refused for https://app.quillet.com: pass used"));
  EXPECT_EQ(replay->countBinary(300ms), 0);
  EXPECT_GE(a->countBinary(300ms), 1);
  replay->close();

  auto b = open(kWww);

  // Takeover: frames move to the new page.
  EXPECT_EQ(start(*b, passFor(kWww)), kStarted);
  EXPECT_EQ(next(*a), (json{{"type", "stopped"}, {"reason", "taken_over"}}));
  EXPECT_EQ(a->countBinary(500ms), 0) << "no frame after its \"stopped\"";
  EXPECT_GE(b->countBinary(500ms), 1);

  b->sendText(R"({"type":"stop"})");
  EXPECT_EQ(next(*b), kStopped);
  EXPECT_TRUE(waitFor([&] { return !status_.capturingFor; }));
  EXPECT_EQ(b->countBinary(500ms), 0);

  // Closing the capturing page stops the capture.
  EXPECT_EQ(start(*a, passFor(kApp)), kStarted);
  EXPECT_TRUE(waitFor([&] { return status_.capturingFor.has_value(); }));
  a->abort();
  EXPECT_TRUE(waitFor([&] { return !status_.capturingFor && status_.clients == 1; }));
  EXPECT_TRUE(logged("Client disconnected (https://app.quillet.com)"));
  EXPECT_TRUE(logged("Capture stopped"));
}

TEST_F(HelperServerTest, BadInputIsAnsweredWhileTheActivePageKeepsReceiving) {
  startServer();
  auto owner = open(kApp);
  ASSERT_EQ(start(*owner, passFor(kApp)), kStarted);

  auto other = open(kWww);
  other->sendBinary(std::string(100, 'x'));  // ignored
  const std::pair<std::string, json> cases[] = {
      {"not json", {{"type", "error"}, {"code", "bad_request"}, {"message", "Expected a JSON message with a type"}}},
      {R"({"type":"record"})", {{"type", "error"}, {"code", "bad_request"}, {"message", "Unknown message type record"}}},
      {std::string(65536 - 15, ' ') + R"({"type":"ping"})", {{"type", "pong"}}},  // exactly the limit
  };
  for (const auto& [text, answer] : cases) {
    ASSERT_TRUE(other->sendText(text));
    EXPECT_EQ(next(*other), answer) << text.substr(0, 40);
  }
  other->sendText(std::string(65537, ' '));  // one byte over: the connection ends
  EXPECT_FALSE(other->readText(3s));
  EXPECT_TRUE(other->closed());
  EXPECT_TRUE(loggedPrefix("Receive error: "));

  EXPECT_GE(owner->countBinary(500ms), 1);
  owner->sendText(R"({"type":"ping"})");
  EXPECT_EQ(next(*owner), (json{{"type", "pong"}}));
}

// A page that stops reading must not make the server keep every frame for it: beyond a
// short backlog its frames are dropped, while its control messages still arrive.
TEST_F(HelperServerTest, StalledPageDoesNotGrowTheAudioQueueWithoutLimit) {
  startServer();
  auto owner = open(kApp);
  ASSERT_EQ(start(*owner, passFor(kApp)), kStarted);
  auto other = open(kWww);
  owner->pauseReading();

  constexpr int kFrames = 4000;  // 25.6 MB, far beyond what the socket buffers hold
  for (int i = 0; i < kFrames / 10; ++i) FakeSystemAudio::deliver(*script_, std::vector<float>(16000, 0.25f));
  platform::runAndWait(*captureQueue_, [] {});
  other->sendText(R"({"type":"ping"})");  // answered only after the server has seen every frame
  ASSERT_EQ(next(*other), (json{{"type", "pong"}}));
  EXPECT_TRUE(loggedPrefix("Page is not reading its audio; dropping frames"));

  owner->resumeReading();
  owner->sendText(R"({"type":"stop"})");
  const int received = owner->countBinary(10s);
  EXPECT_GT(received, 0);
  EXPECT_LT(received, kFrames / 2) << "the server queued every frame for a page that did not read";
  EXPECT_EQ(next(*owner), kStopped);
}

// A page that sends requests but never reads the answers is held back at the socket
// instead of making the server queue answers without limit.
TEST_F(HelperServerTest, PageThatNeverReadsAnswersIsHeldBackNotQueuedWithoutLimit) {
  startServer();
  auto page = open(kApp);
  page->pauseReading();
  // Each request is answered with an error that repeats its 60,000-character type.
  const std::string request = json{{"type", std::string(60000, 'x')}}.dump();
  int accepted = 0;
  while (accepted < 2000 && page->sendText(request)) ++accepted;
  EXPECT_LT(accepted, 2000) << "the server kept reading and queued every answer (120 MB)";

  // Other pages are still served.
  auto other = open(kWww);
  other->sendText(R"({"type":"ping"})");
  EXPECT_EQ(next(*other), (json{{"type", "pong"}}));
}

TEST_F(HelperServerTest, SeventeenthWaitingConnectionIsRefusedAndStalledHandshakeTimesOut) {
  startServer();
  std::vector<std::unique_ptr<WsClient>> silent;
  for (int i = 0; i < 17; ++i) {  // one handshaking, sixteen waiting
    silent.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(silent.back()->connectRaw(port_));
  }
  WsClient extra;
  ASSERT_TRUE(extra.connectRaw(port_));
  EXPECT_TRUE(extra.waitForServerClose(3s));
  EXPECT_TRUE(logged("Too many connections waiting; refused one"));

  // The first never sends its request: closed after five seconds, and the next one starts.
  EXPECT_TRUE(silent[0]->waitForServerClose(8s));
  EXPECT_TRUE(logged("Handshake timed out; closed"));
  // The rest give up; a real page is then served at once.
  for (size_t i = 1; i < silent.size(); ++i) silent[i]->abort();
  auto page = open(kApp);
  page->sendText(R"({"type":"ping"})");
  EXPECT_EQ(next(*page), (json{{"type", "pong"}}));
  EXPECT_TRUE(waitFor([&] { return status_.clients == 1; }));
}

// Regression: one local client could hold open pages until the process had no descriptors
// left, so that new pages and everything else that opens a file or socket failed.
TEST_F(HelperServerTest, OpenConnectionsAreBoundedWellBelowTheDescriptorLimit) {
  const rlim_t soft = openDescriptors() + 128;
  DescriptorLimit lowered(soft);
  ASSERT_TRUE(lowered.ok());
  startServer();
  std::vector<int> pages;
  for (rlim_t i = 0; i < soft; ++i) {
    const int fd = openPlainPage(port_, kApp);
    if (fd < 0) break;
    pages.push_back(fd);
  }
  EXPECT_TRUE(loggedPrefix("Too many connections open ("));
  EXPECT_LE(pages.size(), soft / 4) << "the server held more than a quarter of the process's descriptors";
  EXPECT_GE(pages.size(), 16u);
  EXPECT_TRUE(waitFor([&] { return status_.clients == static_cast<int>(pages.size()); }));
  // The process still opens files, and further pages are refused, not left hanging.
  std::vector<int> files;
  for (int i = 0; i < 8; ++i) files.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  for (const int fd : files) {
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(openPlainPage(port_, kApp), -1);
  EXPECT_EQ(loggedCount("Too many connections open ("), 1u) << "one line for a run of refusals";
  EXPECT_EQ(loggedCount("Accept error"), 0u);
  // A page that goes makes room for the next.
  close(pages.back());
  pages.pop_back();
  EXPECT_TRUE(waitFor([&] { return status_.clients == static_cast<int>(pages.size()); }));
  auto page = open(kApp);
  page->sendText(R"({"type":"ping"})");
  EXPECT_EQ(next(*page), (json{{"type", "pong"}}));
  page->close();
  for (const int fd : pages) close(fd);
  EXPECT_TRUE(waitFor([&] { return status_.clients == 0; }));
}

TEST_F(HelperServerTest, TakenPortFailsThenListensOnceFreed) {
  auto squatter = std::make_unique<PortSquatter>(port_);
  ASSERT_TRUE(squatter->ok());
  server_->start();
  const ServerState taken =
      ServerState::failed("Port " + std::to_string(port_) + " is already in use (is another copy running?)");
  ASSERT_TRUE(waitFor([&] { return status_.server == taken; }));
  EXPECT_TRUE(loggedPrefix(taken.text + ": "));
  squatter.reset();
  EXPECT_TRUE(waitFor([&] { return status_.server == ServerState::listening(); }));
  open(kApp);
}

TEST_F(HelperServerTest, ShutdownCancelsPendingListenRetry) {
  auto squatter = std::make_unique<PortSquatter>(port_);
  ASSERT_TRUE(squatter->ok());
  server_->start();
  ASSERT_TRUE(waitFor([&] { return status_.server.kind == ServerState::Kind::failed; }));
  // Retries run while the port stays taken.
  const std::string inUse = "Port " + std::to_string(port_) + " is already in use";
  ASSERT_TRUE(waitFor([&] { return loggedCount(inUse) >= 2; }));
  server_->shutdown();
  squatter.reset();
  // The port is free now: a retry left behind would take it within one interval.
  const size_t attempts = loggedCount(inUse);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(kListenRetry);
    loop_.runUntilIdle();
  }
  EXPECT_EQ(loggedCount(inUse), attempts);
  EXPECT_NE(status_.server, ServerState::listening());
  WsClient page;
  EXPECT_FALSE(page.connectRaw(port_)) << "a shut-down server opened its port again";
}

TEST_F(HelperServerTest, RestartTellsTheOwnerShutdownDoesNot) {
  startServer();
  auto a = open(kApp);
  ASSERT_EQ(start(*a, passFor(kApp)), kStarted);
  server_->restart();
  EXPECT_EQ(next(*a), kStopped);
  EXPECT_FALSE(a->readText(2s));
  EXPECT_TRUE(a->closed());
  EXPECT_TRUE(waitFor([&] { return status_.server == ServerState::listening() && status_.clients == 0; }));

  auto b = open(kWww);
  ASSERT_EQ(start(*b, passFor(kWww)), kStarted);
  server_->shutdown();
  EXPECT_FALSE(b->readText(2s)) << "shutdown sends nothing";
  EXPECT_TRUE(b->closed());
  EXPECT_TRUE(waitFor([&] { return status_.server == ServerState::stopped() && !status_.capturingFor; }));
}

// A process started while the server runs (the web engine's, say) must not inherit the
// listening socket or a connection: it holds none of the server's sockets, and after shutdown
// the page sees its connection end while that process still lives. Judged by the child's own
// descriptors, not by whether the port can be connected to: any other program may take a
// port once it is free.
TEST_F(HelperServerTest, ProcessesStartedMeanwhileKeepNeitherThePortNorConnections) {
  startServer();
  auto page = open(kApp);
  ASSERT_TRUE(waitFor([&] { return status_.clients == 1; }));
  // The server's sockets: those of this process bound to the port on their own side, the
  // listener and the page's connection (the page's own end has another local port).
  std::set<unsigned long> serverSockets;
  const std::set<unsigned long> onPort = tcpInodesOnLocalPort(port_);
  for (const unsigned long inode : socketInodes("self")) {
    if (onPort.count(inode)) serverSockets.insert(inode);
  }
  ASSERT_EQ(serverSockets.size(), 2u) << "the listener and one connection";
  // The child says so on a pipe once it runs its own program. posix_spawn returns as soon as
  // the child has left this process's memory, before the kernel has closed the descriptors
  // marked close-on-exec: until the child runs, it may still hold the listener.
  int started[2];
  ASSERT_EQ(pipe2(started, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, started[1], STDOUT_FILENO);
  pid_t child = -1;
  char shell[] = "/bin/sh", command[] = "-c", script[] = "echo started && exec sleep 30";
  char* argv[] = {shell, command, script, nullptr};
  ASSERT_EQ(posix_spawn(&child, shell, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(started[1]);
  const std::string said = platform::testing::readUntil(
      started[0], 10s, [](const std::string& text) { return text.find('\n') != std::string::npos; });
  close(started[0]);
  EXPECT_EQ(said, "started\n");
  const std::set<unsigned long> childSockets = socketInodes(std::to_string(child));
  for (const unsigned long inode : serverSockets) {
    EXPECT_EQ(childSockets.count(inode), 0u) << "the child holds the server's socket " << inode;
  }
  server_->shutdown();
  EXPECT_FALSE(page->readText(2s));
  EXPECT_TRUE(page->closed()) << "the connection lives on in the child";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace quillet::audiokit
