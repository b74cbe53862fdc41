/*
 * Checks the scripted HTTP client: replies to one URL come in order, through both the blocking and
 * the loop-driven call, with body pieces, failures and size caps applied.
 */
#include "testing/fake_http_client.h"

#include <gtest/gtest.h>

#include "testing/manual_loop.h"

namespace quillet::platform::testing {
namespace {

using Code = HttpError::Code;

TEST(FakeHttpClientTest, RepliesInOrderWithTheClientsPromises) {
  FakeHttpClient client;
  const std::string url = "https://models.example/a.bin";
  // Failing after 4 bytes with pieces of 3 delivers "012" and then only "3", so the cut falls
  // inside the second piece.
  client.reply(url, {.body = "0123456789", .error = HttpError(Code::kNetwork, "dropped"),
                     .failAfter = 4, .pieceBytes = 3});
  client.reply(url, {.status = 206, .body = "456789", .pieceBytes = 4});

  std::vector<std::string> pieces;
  HttpHandlers h;
  h.onBody = [&](std::string_view p) {
    pieces.emplace_back(p);
    return true;
  };
  const HttpResult cut = client.perform({.url = url}, h);
  EXPECT_EQ(cut.error.code(), Code::kNetwork);
  EXPECT_EQ(pieces, (std::vector<std::string>{"012", "3"}));

  HttpRequest capped{.url = url, .maxBodyBytes = 5};
  ManualLoop loop;
  std::optional<HttpResult> later;
  client.start(capped, {}, {}, loop, [&](HttpResult r) { later = std::move(r); });
  EXPECT_FALSE(later);  // only on the loop
  loop.runUntilIdle();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->error.code(), Code::kTooLarge);  // announced 6 bytes, cap 5
  EXPECT_EQ(later->head->status, 206);

  // The cap is inclusive: 6 bytes pass under a cap of 6, where 5 refused them.
  capped.maxBodyBytes = 6;
  const HttpResult again = client.perform(capped);  // the last reply repeats
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(again.body, "456789");
  // Two perform() calls and one start() make three; the refused oversize reply counts too.
  EXPECT_EQ(client.requests().size(), 3u);
  EXPECT_EQ(client.perform({.url = "https://elsewhere/"}).error.code(), Code::kConnectFailed);
}

}  // namespace
}  // namespace quillet::platform::testing
