/*
 * Runs the libcurl-backed client against a scripted server on the loopback interface, over real
 * sockets. A script sets what a path answers, including cuts, stalls and odd ranges; perform()
 * then blocks until the transfer ends, calling the handlers for the head and the body pieces on
 * the way, while start() returns at once and hands the result to an executor. Without a body
 * handler the body is collected in the result. The tests check which error code ends each transfer
 * and how many bytes came through before it.
 */
#include "quillet/platform/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "quillet/platform/serial_queue.h"
#include "testing/http_test_server.h"
#include "testing/manual_loop.h"

namespace quillet::platform {
namespace {

using testing::HttpScript;
using testing::loopbackRequest;
using testing::patternBody;
using Code = HttpError::Code;
using namespace std::chrono_literals;

// A new client and server for each test; the client is held by pointer so that a test can destroy
// it early.
class HttpClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<HttpClient> client = makeCurlHttpClient();
  testing::HttpTestServer server;
};

TEST_F(HttpClientTest, GetDeliversHeadBeforeBodyInPieces) {
  // 3 MiB is far more than libcurl hands over in one write by default, so the body comes in many
  // pieces.
  const std::string body = patternBody(3 << 20);
  server.script("/file", {.headers = {{"X-Tag", "seven"}}, .body = body});
  std::vector<std::string> events;
  std::string received;
  HttpHandlers h;
  h.onHead = [&](const HttpResponseHead& head) {
    events.push_back("head " + std::to_string(head.status));
    EXPECT_EQ(head.contentLength, static_cast<std::int64_t>(body.size()));
    // Header names are looked up without regard to case: it was sent as X-Tag.
    EXPECT_EQ(head.header("x-tag"), "seven");
    EXPECT_EQ(head.url, server.url("/file"));
    return true;
  };
  h.onBody = [&](std::string_view piece) {
    // A run of pieces is logged once, so the expected list does not depend on how the network
    // splits the body. back() needs a non-empty list, which holds because the head comes first.
    if (events.back() != "body") events.push_back("body");
    received += piece;
    return true;
  };
  std::int64_t lastProgress = 0;
  h.onProgress = [&](const HttpProgress& p) {
    // Progress may repeat a value but must not go back.
    EXPECT_GE(p.received, lastProgress);
    EXPECT_EQ(p.expected, static_cast<std::int64_t>(body.size()));
    lastProgress = p.received;
  };
  const HttpResult result = client->perform(loopbackRequest(server.url("/file")), h);
  ASSERT_TRUE(result.ok()) << result.error.message();
  EXPECT_EQ(events, (std::vector<std::string>{"head 200", "body"}));
  // Compared with == inside EXPECT_TRUE so that a failure does not print megabytes of text.
  EXPECT_TRUE(received == body);
  EXPECT_EQ(result.bodyBytes, static_cast<std::int64_t>(body.size()));
  // The last progress report must cover the whole body, not stop at some earlier piece.
  EXPECT_EQ(lastProgress, result.bodyBytes);
  EXPECT_TRUE(result.body.empty());  // it went to the handler
}

TEST_F(HttpClientTest, PostSendsHeadersAndBodyAndCollectsTheAnswer) {
  server.script("/chat", {.status = 201, .body = "{\"ok\":true}"});
  HttpRequest r = loopbackRequest(server.url("/chat"));
  r.method = HttpMethod::kPost;
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}};
  r.body = std::string(2 << 20, 'x');  // large enough that libcurl would ask to continue
  const HttpResult result = client->perform(r);
  ASSERT_TRUE(result.ok()) << result.error.message();
  EXPECT_EQ(result.head->status, 201);
  EXPECT_EQ(result.body, "{\"ok\":true}");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].version, "HTTP/1.1");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer k");
  // For a body this large libcurl would by itself add "Expect: 100-continue" and wait for the
  // server's go-ahead, so the client has to suppress it.
  EXPECT_FALSE(requests[0].header("Expect"));
  EXPECT_TRUE(requests[0].body == r.body);
}

TEST_F(HttpClientTest, TransferCutMidFileResumesWith206) {
  const std::string body = patternBody(1 << 20);
  const size_t cut = 300001;
  server.script("/model.bin", {.body = body, .cutAfter = cut});
  std::string file;
  HttpHandlers h;
  // Both transfers append to the same string through this handler, as a download to a file would.
  h.onBody = [&](std::string_view piece) {
    file += piece;
    return true;
  };
  const HttpResult first = client->perform(loopbackRequest(server.url("/model.bin")), h);
  EXPECT_EQ(first.error.code(), Code::kNetwork) << first.error.message();
  // Asserted, because the resume offset below is taken from this size: the bytes before the cut
  // must have been delivered despite the error.
  ASSERT_EQ(file.size(), cut);

  server.script("/model.bin", {.body = body});
  HttpRequest resume = loopbackRequest(server.url("/model.bin"));
  // Offsets count from zero, so the number of bytes held is also the offset of the first one
  // missing: bytes 0 to 300000 are here, and 300001 is next.
  resume.rangeFrom = static_cast<std::int64_t>(file.size());
  const HttpResult second = client->perform(resume, h);
  ASSERT_TRUE(second.ok()) << second.error.message();
  EXPECT_EQ(second.head->status, 206);
  EXPECT_EQ(second.head->header("Content-Range"),
            "bytes 300001-" + std::to_string(body.size() - 1) + "/" + std::to_string(body.size()));
  // For a partial answer this is the length of the part, 1048576 - 300001 = 748575, not that of
  // the whole file.
  EXPECT_EQ(second.head->contentLength, static_cast<std::int64_t>(body.size() - cut));
  EXPECT_TRUE(file == body);
  EXPECT_EQ(server.requests().back().header("Range"), "bytes=300001-");
}

TEST_F(HttpClientTest, RangeAnswersOtherThanTheRightPartReachTheCaller) {
  const std::string body = patternBody(1000);
  // A server that ignores the range answers 200 with the whole body, and one that cannot satisfy
  // it answers 416. Both count as successful transfers, so a caller has to look at the status
  // before appending. Only a 206 for a different part is an error, since its bytes would land in
  // the wrong place.
  struct Case {
    HttpScript::Range range;
    std::int64_t from;
    Code code;
    int status;
    std::string body;
  } cases[] = {
      {HttpScript::Range::kIgnore, 100, Code::kNone, 200, body},
      {HttpScript::Range::kUnsatisfiable, 100, Code::kNone, 416, ""},
      {HttpScript::Range::kPartial, 1000, Code::kNone, 416, ""},  // past the end
      {HttpScript::Range::kWrong, 100, Code::kBadResponse, 206, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server.script("/r", {.body = body, .range = c.range});
    HttpRequest r = loopbackRequest(server.url("/r"));
    r.rangeFrom = c.from;
    bool bodySeen = false;
    HttpHandlers h;
    h.onBody = [&](std::string_view) { return bodySeen = true; };
    // The successful cases run without handlers so that the body is collected in the result; the
    // wrong range gets the handler, to show that it is not called.
    const HttpResult result = client->perform(r, c.code == Code::kNone ? HttpHandlers{} : h);
    EXPECT_EQ(result.error.code(), c.code) << result.error.message();
    EXPECT_FALSE(bodySeen);  // a wrong range never reaches the body handler
    if (c.code == Code::kNone) {
      EXPECT_EQ(result.head->status, c.status);
      EXPECT_TRUE(result.body == c.body);
    }
  }
}

TEST_F(HttpClientTest, SilenceEndsWithTheIdleOrTheTotalTimeOut) {
  // The server sends 1000 of the 10000 bytes and then keeps the connection open in silence.
  server.script("/stall", {.body = patternBody(10000), .stallAfter = 1000});
  // In each case only one limit can end the transfer: a total of zero sets no total limit, and an
  // idle time of 60 s is far beyond the 250 ms total.
  struct Case {
    Duration idle, total;
    Code code;
  } cases[] = {
      {150ms, Duration::zero(), Code::kIdleTimeout},
      {60s, 250ms, Code::kTotalTimeout},
  };
  for (const Case& c : cases) {
    HttpRequest r = loopbackRequest(server.url("/stall"));
    r.idleTimeout = c.idle;
    r.totalTimeout = c.total;
    const HttpResult result = client->perform(r);
    EXPECT_EQ(result.error.code(), c.code) << result.error.message();
    EXPECT_TRUE(result.error.timedOut());
    // What arrived before the silence is still counted in a failed result.
    EXPECT_EQ(result.bodyBytes, 1000);
  }
}

TEST_F(HttpClientTest, ListenerThatNeverAcceptsHitsTheConnectTimeOut) {
  // A listener whose queue is full: the kernel drops further connection attempts unanswered.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, so the kernel picks a free one at bind; getsockname then reads it
  // back for the fillers and the URL.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(0x7f000006);  // 127.0.0.6
  socklen_t len = sizeof at;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), len), 0);
  // A backlog of zero keeps the queue as short as the kernel allows, so a few connections fill it.
  ASSERT_EQ(listen(listener, 0), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because the connects that no longer fit in the queue would otherwise hang the
    // test.
    fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    connect(fillers.back(), reinterpret_cast<sockaddr*>(&at), len);
  }
  HttpRequest r = loopbackRequest("http://127.0.0.6:" + std::to_string(ntohs(at.sin_port)) + "/");
  r.connectTimeout = 200ms;
  const HttpResult result = client->perform(r);
  EXPECT_EQ(result.error.code(), Code::kConnectTimeout) << result.error.message();
  for (int fd : fillers) close(fd);
  close(listener);
}

TEST_F(HttpClientTest, StopFromAnotherThreadEndsAStalledTransfer) {
  server.script("/stall", {.body = patternBody(10000), .stallAfter = 500});
  std::stop_source stop;
  std::promise<void> firstPiece;
  HttpHandlers h;
  // A promise can be set only once and throws the second time, so the flag lets just the first
  // piece signal. Changing a captured copy is what needs "mutable".
  h.onBody = [&, once = false](std::string_view) mutable {
    if (!once) firstPiece.set_value();
    once = true;
    return true;
  };
  HttpRequest r = loopbackRequest(server.url("/stall"));
  // Long enough that only the stop request can end the transfer while the test waits.
  r.idleTimeout = 600s;
  std::thread canceller([&] {
    // Waiting for the first piece makes sure the stop lands in a running transfer and not before
    // it.
    firstPiece.get_future().wait();
    stop.request_stop();
  });
  const HttpResult result = client->perform(r, h, stop.get_token());
  // Joined before the checks, since the thread uses this function's locals by reference.
  canceller.join();
  EXPECT_EQ(result.error.code(), Code::kCancelled) << result.error.message();
  EXPECT_EQ(result.bodyBytes, 500);
}

TEST_F(HttpClientTest, StopDuringAPieceDeliversNoFurtherPiece) {
  server.script("/big", {.body = patternBody(8 << 20)});
  std::stop_source stop;
  int pieces = 0;
  HttpHandlers h;
  h.onBody = [&](std::string_view) {
    ++pieces;
    // The stop comes from inside the handler, which still returns true, so the result is
    // kCancelled through the token and not kAborted through the handler's answer.
    stop.request_stop();
    return true;
  };
  const HttpResult result = client->perform(loopbackRequest(server.url("/big")), h, stop.get_token());
  EXPECT_EQ(result.error.code(), Code::kCancelled);
  EXPECT_EQ(pieces, 1);
  // The server's count is read only once it has finished sending; less than the whole body shows
  // that the connection was ended and not read to its end.
  EXPECT_TRUE(server.waitForIdle());
  EXPECT_LT(server.bodyBytesSent(), 8u << 20);
}

TEST_F(HttpClientTest, AlreadyStoppedTokenSendsNothing) {
  server.script("/x", {.body = "x"});
  std::stop_source stop;
  stop.request_stop();
  const HttpResult result = client->perform(loopbackRequest(server.url("/x")), {}, stop.get_token());
  EXPECT_EQ(result.error.code(), Code::kCancelled);
  // No head either, although the path has an answer ready.
  EXPECT_FALSE(result.head);
}

TEST_F(HttpClientTest, BodyPastItsCapStopsReceivingAtTheCap) {
  const std::string body(32 << 20, 'c');
  // Without an announced length the cap can only take effect while the bytes arrive.
  server.script("/unannounced", {.body = body, .contentLength = false});
  HttpRequest r = loopbackRequest(server.url("/unannounced"));
  r.maxBodyBytes = 1 << 20;
  const HttpResult result = client->perform(r);
  EXPECT_EQ(result.error.code(), Code::kTooLarge) << result.error.message();
  // Exactly 1048576 bytes: the piece that crosses the cap is cut at it, and the part up to there
  // stays in the result beside the error.
  EXPECT_EQ(result.bodyBytes, r.maxBodyBytes);
  EXPECT_TRUE(result.body == body.substr(0, 1 << 20));
  EXPECT_TRUE(server.waitForIdle());
  EXPECT_LT(server.bodyBytesSent(), body.size() / 2);  // the server saw the connection end
}

TEST_F(HttpClientTest, AnnouncedLengthPastTheCapFailsBeforeTheBody) {
  server.script("/announced", {.body = patternBody(100000)});
  HttpRequest r = loopbackRequest(server.url("/announced"));
  // One byte less than the 100000 the server announces, which is enough to fail on the head alone.
  r.maxBodyBytes = 99999;
  bool headSeen = false;
  HttpHandlers h;
  h.onHead = [&](const HttpResponseHead&) { return headSeen = true; };
  const HttpResult result = client->perform(r, h);
  EXPECT_EQ(result.error.code(), Code::kTooLarge);
  // The length is checked before the head handler is called, so the caller never sees this head.
  EXPECT_FALSE(headSeen);
  EXPECT_EQ(result.bodyBytes, 0);
  r.maxBodyBytes = 100000;  // exactly at the cap is fine
  EXPECT_TRUE(client->perform(r).ok());
}

// A 1000-byte file's address answering with a 5000-byte error page: the status is the news,
// not the page's length. The caller sees the head and refuses it, or failOnHttpError does;
// a caller that takes the page still gets no more than its cap.
TEST_F(HttpClientTest, AnErrorPageLongerThanTheCapIsReportedByItsStatus) {
  server.script("/gone", {.status = 404, .body = std::string(5000, 'p')});
  // The same request serves the three cases; only failOnHttpError changes between them.
  HttpRequest r = loopbackRequest(server.url("/gone"));
  r.maxBodyBytes = 1000;
  struct Case {
    const char* what;
    bool refuseHead;
    bool failOnHttpError;
    Code code;
  };
  for (const Case& c : {Case{"refused at the head", true, false, Code::kAborted},
                        Case{"failOnHttpError", false, true, Code::kHttpStatus},
                        Case{"page taken", false, false, Code::kTooLarge}}) {
    r.failOnHttpError = c.failOnHttpError;
    std::optional<int> seen;
    std::int64_t bodyBytes = 0;
    HttpHandlers h;
    h.onHead = [&](const HttpResponseHead& head) {
      seen = head.status;
      // Returning false ends the transfer at the head, which is reported as kAborted.
      return !c.refuseHead;
    };
    // Adds up the pieces and returns true as long as anything has arrived, so the handler itself
    // never stops the transfer.
    h.onBody = [&](std::string_view piece) { return (bodyBytes += std::int64_t(piece.size())) > 0; };
    const HttpResult result = client->perform(r, h);
    // Unlike a too long 200 answer, this head reaches the handler in each case, so the status is
    // known before the cap ends anything.
    EXPECT_EQ(seen, std::optional<int>(404)) << c.what;
    EXPECT_EQ(result.error.code(), c.code) << c.what << ": " << result.error.message();
    ASSERT_TRUE(result.head.has_value()) << c.what;
    EXPECT_EQ(result.head->status, 404) << c.what;
    EXPECT_LE(bodyBytes, 1000) << c.what;
  }
}

TEST_F(HttpClientTest, HandlersThatSayStopAbortTheTransfer) {
  server.script("/x", {.status = 404, .body = "no such thing"});
  int bodies = 0;
  HttpHandlers refuseHead;
  refuseHead.onHead = [](const HttpResponseHead& head) { return head.status < 400; };
  // The count is above zero once raised, so this would accept the piece; it is there to show that
  // no piece arrives.
  refuseHead.onBody = [&](std::string_view) { return ++bodies > 0; };
  EXPECT_EQ(client->perform(loopbackRequest(server.url("/x")), refuseHead).error.code(),
            Code::kAborted);

  HttpRequest failing = loopbackRequest(server.url("/x"));
  failing.failOnHttpError = true;
  // The same counting handler again, now without a head handler: failOnHttpError alone has to stop
  // the transfer before the body, and with its own code.
  const HttpResult result = client->perform(failing, HttpHandlers{.onBody = refuseHead.onBody});
  EXPECT_EQ(result.error.code(), Code::kHttpStatus);
  EXPECT_EQ(result.error.httpStatus(), 404);
  EXPECT_EQ(result.head->status, 404);
  // Covers both transfers above.
  EXPECT_EQ(bodies, 0);

  HttpHandlers refuseBody;
  refuseBody.onBody = [](std::string_view) { return false; };
  EXPECT_EQ(client->perform(loopbackRequest(server.url("/x")), refuseBody).error.code(),
            Code::kAborted);
  // Without failOnHttpError an error answer is an answer like any other.
  const HttpResult plain = client->perform(loopbackRequest(server.url("/x")));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.head->status, 404);
  EXPECT_EQ(plain.body, "no such thing");
}

TEST_F(HttpClientTest, StartDeliversTheResultOnTheNamedExecutor) {
  server.script("/a", {.body = "alpha"});
  SerialQueue queue("test.http-results");
  std::promise<std::pair<bool, std::string>> delivered;
  // start() returns before the transfer is over, so the result travels back through a promise.
  // Whether the callback is on the queue has to be asked inside it.
  client->start(loopbackRequest(server.url("/a")), {}, {}, queue, [&](HttpResult result) {
    delivered.set_value({queue.isCurrent(), result.body});
  });
  // Blocks until the callback has run, which also keeps the queue and the promise alive for it.
  const auto [onQueue, body] = delivered.get_future().get();
  EXPECT_TRUE(onQueue);
  EXPECT_EQ(body, "alpha");
}

TEST_F(HttpClientTest, StartHonoursTheCallersStopToken) {
  server.script("/stall", {.body = patternBody(1000), .stallAfter = 10});
  // Runs posted work only when the test turns it, so the result is written on the test's own
  // thread and needs no lock.
  testing::ManualLoop loop;
  std::stop_source stop;
  std::optional<HttpResult> result;
  HttpRequest r = loopbackRequest(server.url("/stall"));
  r.idleTimeout = 600s;
  client->start(r, {}, stop.get_token(), loop, [&](HttpResult res) { result = std::move(res); });
  // Stopping only after the request has arrived makes this a stop in mid-transfer, not a start
  // with a stopped token.
  ASSERT_TRUE(server.waitForRequests(1));
  stop.request_stop();
  // The result is posted from another thread at an unknown moment, so the loop is turned until it
  // shows up.
  while (!result) {
    loop.runUntilIdle();
    std::this_thread::yield();
  }
  EXPECT_EQ(result->error.code(), Code::kCancelled);
}

TEST_F(HttpClientTest, DestroyingTheClientStopsItsTransfersWithoutPosting) {
  server.script("/stall", {.body = patternBody(1000), .stallAfter = 10});
  testing::ManualLoop loop;
  bool posted = false;
  HttpRequest r = loopbackRequest(server.url("/stall"));
  // Keeps the idle limit from ending the transfers, so only the client's destruction can.
  r.idleTimeout = 600s;
  for (int i = 0; i < 3; ++i) {
    client->start(r, {}, {}, loop, [&](HttpResult) { posted = true; });
  }
  ASSERT_TRUE(server.waitForRequests(3));
  client.reset();  // returns: every transfer has been stopped and joined
  // Runs whatever might have been posted, so that a result delivered after the client's end would
  // show.
  loop.runUntilIdle();
  EXPECT_FALSE(posted);
}

}  // namespace
}  // namespace quillet::platform
