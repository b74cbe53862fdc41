#include "quillet/audiokit/call_end_watch.h"

#include <gtest/gtest.h>

#include <functional>

namespace quillet::audiokit {
namespace {

const std::string kOwn = "com.quillet.desktop";

// Polls every 2 s from `from` to `to`; `present(t)` says who runs input at t. Returns the
// times at which some call was reported, and what.
std::vector<std::pair<double, std::vector<std::string>>> run(
    CallEndWatch& watch, double from, double to, const std::function<std::vector<std::string>(double)>& present) {
  std::vector<std::pair<double, std::vector<std::string>>> reports;
  for (double t = from; t <= to; t += 2) {
    std::vector<std::string> ids;
    for (const auto& app : watch.update(present(t), t)) ids.push_back(app.bundleId);
    if (!ids.empty()) reports.emplace_back(t, ids);
  }
  return reports;
}

TEST(CallEndWatch, ReportsAfterTheGraceOnlyCallsOfTheMinimumLength) {
  struct Case {
    const char* what;
    double lastSeen;  // seen from 0 to here, then absent
    std::optional<double> reportedAt;
  };
  const Case cases[] = {
      {"20 s call: 14 s absent at 34 is too soon", 20, 36},
      {"8 s call is dropped silently", 8, std::nullopt},
      {"exactly 10 s is long enough; exactly 15 s absent ends it", 10, 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CallEndWatch watch(kOwn, 15, 10);
    const auto reports = run(watch, 0, 80, [&](double t) {
      return t <= c.lastSeen ? std::vector<std::string>{"us.zoom.xos"} : std::vector<std::string>{};
    });
    if (c.reportedAt) {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].first, *c.reportedAt);
    } else {
      EXPECT_TRUE(reports.empty());
    }
  }
}

TEST(CallEndWatch, ShortAbsenceContinuesTheCallAndEndsComeInIdentifierOrder) {
  CallEndWatch watch(kOwn, 15, 10);
  // Zoom from 0 to 4, away 10 s, back 14 to 20; Chrome from 0 to 20. The host, its helper
  // and the web engine never make a call.
  const auto reports = run(watch, 0, 60, [](double t) {
    std::vector<std::string> ids = {kOwn, kOwn + ".helper", "com.apple.WebKit.WebContent", "org.example.notes"};
    if (t <= 20) ids.push_back("com.google.Chrome");
    if (t <= 4 || (t >= 14 && t <= 20)) ids.push_back("us.zoom.xos");
    return ids;
  });
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, 36);
  EXPECT_EQ(reports[0].second, (std::vector<std::string>{"com.google.Chrome", "us.zoom.xos"}));
}

TEST(CallEndWatch, NeverAbsentIsNeverReportedAndResetForgets) {
  CallEndWatch watch(kOwn, 15, 10);
  EXPECT_TRUE(run(watch, 0, 200, [](double) { return std::vector<std::string>{"us.zoom.xos"}; }).empty());
  watch.reset();
  EXPECT_TRUE(watch.update({}, 400).empty());
}

}  // namespace
}  // namespace quillet::audiokit
