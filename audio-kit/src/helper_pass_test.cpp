// Start passes signed by a key pair of the test's own.
#include "quillet/audiokit/helper_pass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "helper_pass_internal.h"
#include "testing/helper_pass_signer.h"

namespace quillet::audiokit {
namespace {

using testing::PassSigner;
using Verdict = HelperPass::Verdict;
using Clock = std::chrono::system_clock;

constexpr const char* kOrigin = "https://app.quillet.com";
// The same instant as the 1900000000 written out in the literal payloads, so those count as issued
// just now.
constexpr double kT0 = 1.9e9;  // seconds since 1970

// Fractional seconds don't convert to the clock's own duration implicitly, so the cast is needed;
// it truncates to the clock's tick.
Clock::time_point at(double seconds) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

// Each test starts with one trusted key and no spent nonces, and leaves no key behind. The key
// list and nonces are process-wide, so without both resets one test would affect the next.
class HelperPassTest : public ::testing::Test {
 protected:
  void SetUp() override { HelperPass::resetForTesting({signer_.publicKeyText()}); }
  void TearDown() override { HelperPass::resetForTesting({}); }

  Verdict check(const std::string& pass, double now = kT0, const std::string& origin = kOrigin) {
    return HelperPass::check(pass, origin, at(now));
  }
  // The counter gives each pass of a test its own nonce, so "used" appears only when a test
  // presents the same pass again. Numbers restart with each test, which is fine because SetUp
  // forgets the nonces.
  std::string fresh(double iat = kT0, const std::string& origin = kOrigin) {
    return signer_.pass(origin, iat, "n" + std::to_string(++counter_));
  }
  // Signs whatever JSON it is given, so the signature holds and only the payload rules can refuse
  // the pass.
  std::string signedPayload(const nlohmann::json& payload) { return signer_.pass(payload.dump()); }

  PassSigner signer_;
  int counter_ = 0;
};

TEST_F(HelperPassTest, AbsentOrEmptyPassIsMissing) {
  EXPECT_EQ(HelperPass::check(std::nullopt, kOrigin, at(kT0)), Verdict::missing());
  EXPECT_EQ(check(""), Verdict::missing());
  EXPECT_TRUE(HelperPass::required("https://anything.example"));
}

TEST_F(HelperPassTest, MalformedShapesAndSignatures) {
  // Acceptable in every field, so a refusal below can only come from the shape of the pass or its
  // signature.
  const std::string payload = R"({"v":1,"origin":"https://app.quillet.com","iat":1900000000,"nonce":"x"})";
  const std::string good = PassSigner::base64url(payload);
  const std::string sig = PassSigner::base64url(signer_.signRaw(payload));
  const std::string cases[] = {
      "abc",                                                  // no "."
      good + "." + sig + ".x",                                // two "."
      ".",                                                    // empty signature
      "A." + sig,                                             // length leaves a remainder of 1
      good + " ." + sig,                                      // a space is not base64
      good + "." + PassSigner::base64url(signer_.signDer(payload)),  // DER form
      good + "." + PassSigner::base64url(std::string(64, '\0')),     // r = s = 0
      good + "." + PassSigner::base64url(std::string(64, '\xFF')),   // beyond the group order
  };
  for (const auto& pass : cases) EXPECT_EQ(check(pass), Verdict::invalid("malformed")) << pass;
}

TEST_F(HelperPassTest, PaddedAndUnpaddedPartsDecodeAlike) {
  std::string bytes;
  ASSERT_TRUE(HelperPass::decodePart("YWI", &bytes));
  EXPECT_EQ(bytes, "ab");
  ASSERT_TRUE(HelperPass::decodePart("YWI=", &bytes));
  EXPECT_EQ(bytes, "ab");
  // The values 62, 63 and 60 give the bits 111110 111111 111100, which are FB, FF and two spare
  // zero bits.
  ASSERT_TRUE(HelperPass::decodePart("-_8", &bytes));
  EXPECT_EQ(bytes, "\xFB\xFF");
  EXPECT_FALSE(HelperPass::decodePart("YWI==", &bytes));
  EXPECT_FALSE(HelperPass::decodePart("Y", &bytes));
  // The standard alphabet's "+" and "/" are not base64url.
  EXPECT_FALSE(HelperPass::decodePart("+_8", &bytes));
  EXPECT_FALSE(HelperPass::decodePart("-/8", &bytes));

  const std::string payload = R"({"v":1,"origin":"https://app.quillet.com","iat":1900000000,"nonce":"pad"})";
  std::string padded = PassSigner::base64(payload);  // standard padding, then the url alphabet
  // Only the payload part carries padding here. The signature was made over the decoded bytes, so
  // it still matches.
  for (auto& c : padded) c = c == '+' ? '-' : c == '/' ? '_' : c;
  EXPECT_EQ(check(padded + "." + PassSigner::base64url(signer_.signRaw(payload))), Verdict::ok());
}

TEST_F(HelperPassTest, SignatureOfAnotherKeyOrNoTrustedKeyIsRefused) {
  PassSigner stranger;
  EXPECT_EQ(check(stranger.pass(kOrigin, kT0, "a")), Verdict::invalid("signature"));
  // The second text has the right length and first byte, so parseKey takes it as far as the curve
  // check. With both texts skipped, even the fixture's own signer is refused.
  HelperPass::resetForTesting({"not base64!", PassSigner::base64(std::string(65, '\x04'))});
  EXPECT_EQ(check(fresh()), Verdict::invalid("signature"));
}

TEST_F(HelperPassTest, PayloadRules) {
  using nlohmann::json;
  // Several cases share the nonce "a". That doesn't matter, because a refused pass never reaches
  // the step that records it.
  const json bad[] = {
      json::array({1}),
      json{{"v", 1}, {"origin", kOrigin}, {"iat", kT0}},
      json{{"v", 1}, {"origin", kOrigin}, {"iat", kT0}, {"nonce", ""}},
      json{{"v", 2}, {"origin", kOrigin}, {"iat", kT0}, {"nonce", "a"}},
      json{{"v", 1.9}, {"origin", kOrigin}, {"iat", kT0}, {"nonce", "a"}},  // not truncated to 1
      json{{"v", "1"}, {"origin", kOrigin}, {"iat", kT0}, {"nonce", "b"}},
      json{{"v", 1}, {"origin", 5}, {"iat", kT0}, {"nonce", "c"}},
      json{{"v", 1}, {"origin", kOrigin}, {"iat", "1900000000"}, {"nonce", "d"}},
  };
  for (const auto& p : bad) EXPECT_EQ(check(signedPayload(p)), Verdict::invalid("payload")) << p.dump();
  EXPECT_EQ(check(signer_.pass("not json")), Verdict::invalid("payload"));
  // A fractional iat and an unknown member are both accepted.
  EXPECT_EQ(check(signedPayload(json{{"v", 1.0}, {"origin", kOrigin}, {"iat", kT0 + 0.5}, {"nonce", "e"},
                                     {"other", true}})),
            Verdict::ok());
}

TEST_F(HelperPassTest, OriginIsComparedAfterNormalising) {
  EXPECT_EQ(check(fresh(kT0, "HTTPS://App.Quillet.com//")), Verdict::ok());
  // C2 A0 is a no-break space in UTF-8. It is trimmed before the slashes are removed, so the slash
  // in front of it goes too; the newline in the last case is not trimmed and makes the origins
  // differ.
  EXPECT_EQ(check(fresh(), kT0, " \thttps://app.quillet.com/\xC2\xA0"), Verdict::ok());
  EXPECT_EQ(check(fresh(), kT0, "https://app.quillet.com:8443"), Verdict::invalid("origin"));
  EXPECT_EQ(check(fresh(), kT0, "https://app.quillet.com\n"), Verdict::invalid("origin"));
}

TEST_F(HelperPassTest, IssueTimeWithinThreeHundredSecondsEitherWay) {
  EXPECT_EQ(check(fresh(kT0 - 300)), Verdict::ok());
  EXPECT_EQ(check(fresh(kT0 + 300)), Verdict::ok());
  EXPECT_EQ(check(fresh(kT0 - 301)), Verdict::invalid("expired"));
  EXPECT_EQ(check(fresh(kT0 + 301)), Verdict::invalid("expired"));
}

TEST_F(HelperPassTest, RefusedPassLeavesNoTraceAcceptedPassIsSpent) {
  // At kT0 the issue time is 400 s ahead, beyond the limit. At kT0 + 100 it is 300 s ahead and
  // just allowed; at kT0 + 101 it would still be in time, so only the spent nonce refuses it.
  const std::string ahead = fresh(kT0 + 400);
  EXPECT_EQ(check(ahead), Verdict::invalid("expired"));
  EXPECT_EQ(check(ahead, kT0 + 100), Verdict::ok());
  EXPECT_EQ(check(ahead, kT0 + 101), Verdict::invalid("used"));

  const std::string other = fresh();
  // The origin is compared before the nonce is recorded, so the same pass still works from the
  // right page.
  EXPECT_EQ(check(other, kT0, "https://evil.example"), Verdict::invalid("origin"));
  EXPECT_EQ(check(other), Verdict::ok());
}

// A pass issued 300 s ahead stays acceptable until 600 s after it was first accepted,
// inclusive: its nonce must still be remembered at that instant.
TEST_F(HelperPassTest, ReplayRefusedAtTheExactBoundaryInstant) {
  const std::string pass = fresh(kT0 + 300);
  ASSERT_EQ(check(pass, kT0), Verdict::ok());
  EXPECT_EQ(check(pass, kT0 + 599.999), Verdict::invalid("used"));
  EXPECT_EQ(check(pass, kT0 + 600), Verdict::invalid("used"));
  // The issue time is checked before old nonces are pruned, so this call leaves the nonce memory
  // as it was.
  EXPECT_EQ(check(pass, kT0 + 600.001), Verdict::invalid("expired"));
  // Pruning a later nonce must not have dropped it early either.
  EXPECT_EQ(check(pass, kT0 + 600), Verdict::invalid("used"));
}

TEST_F(HelperPassTest, SameNonceCheckedConcurrentlyIsAcceptedOnce) {
  // Made before the threads start, because fresh() changes counter_, which is not atomic.
  const std::string pass = fresh();
  std::atomic<int> oks{0}, used{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // The second counter takes every verdict other than ok, whatever its reason.
      const Verdict v = check(pass);
      (v == Verdict::ok() ? oks : used)++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(oks.load(), 1);
  EXPECT_EQ(used.load(), 7);
}

}  // namespace
}  // namespace quillet::audiokit
