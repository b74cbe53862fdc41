/*
 * Checks which payloads become routes, which texts count as a day, and how routes are written,
 * compared and hashed. Limits are tested at the last accepted and the first refused length, with
 * text of several bytes per character to show that characters are counted and not bytes. The last
 * test turns fixed UTC moments into day texts for several zones and calendars.
 */
#include "quillet/route.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace quillet {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Route, ReadsOnlyAUsableView) {
  const Object no_view{{"date", "2024-01-05"}};
  EXPECT_EQ(Route::from_payload(nullptr), std::nullopt);
  // View missing, empty, a number, null, and one character over the limit of 40. The valid date in
  // the first does not make up for the missing view.
  for (const Object& dict : {no_view, Object{{"view", ""}}, Object{{"view", 3}}, Object{{"view", nullptr}},
                             Object{{"view", std::string(41, 'v')}}}) {
    EXPECT_EQ(Route::from_payload(&dict), std::nullopt) << to_json_text(dict);
  }
  // Forty emoji take 160 bytes but are forty characters, so they fit.
  const Object forty{{"view", std::string(40, 'v')}}, emoji{{"view", repeat("\xF0\x9F\x98\x80", 40)}};
  EXPECT_TRUE(Route::from_payload(&forty));
  EXPECT_TRUE(Route::from_payload(&emoji));
}

TEST(Route, DropsBadOptionalFieldsAndCutsTheQuery) {
  const std::string euro = "\xE2\x82\xAC";
  // The expected routes list view, date, tag and query in that order, with nullopt for a field
  // that was skipped.
  struct Case {
    Object dict;
    Route expected;
  } cases[] = {
      {{{"view", "day"}, {"date", "2024-1-05"}}, {"day"}},
      {{{"view", "day"}, {"date", "2024-01-05"}}, {"day", "2024-01-05"}},
      {{{"view", "day"}, {"date", 20240105}}, {"day"}},
      {{{"view", "t"}, {"tag", std::string(200, 'g')}}, {"t", std::nullopt, std::string(200, 'g')}},
      {{{"view", "t"}, {"tag", std::string(201, 'g')}}, {"t"}},
      {{{"view", "t"}, {"tag", ""}}, {"t"}},
      {{{"view", "q"}, {"query", std::string(501, 'q')}}, {"q", std::nullopt, std::nullopt, std::string(500, 'q')}},
      {{{"view", "q"}, {"query", ""}}, {"q", std::nullopt, std::nullopt, ""}},
      {{{"view", "q"}, {"query", repeat(euro, 500)}}, {"q", std::nullopt, std::nullopt, repeat(euro, 500)}},
      {{{"view", "q"}, {"query", repeat(euro, 501)}}, {"q", std::nullopt, std::nullopt, repeat(euro, 500)}},
      {{{"view", " Day "}, {"extra", 1}}, {" Day "}},
  };
  // The view is compared exactly as given, so " Day " keeps its spaces and capital, and unknown
  // keys are ignored.
  for (const Case& c : cases) EXPECT_EQ(Route::from_payload(&c.dict), c.expected) << to_json_text(c.dict);
}

TEST(Route, DayRule) {
  // Spare dashes are skipped, a plus may stand for the first digit of a month or day, and 31
  // February is within the ranges.
  for (const char* yes : {"2024-01-05", "2024--01-05", "-2024-01-05", "2024-01-05-", "2024-02-31", "1900-12-31",
                          "2999-01-01", "2024-+1-05", "2024-01-+5"}) {
    EXPECT_TRUE(Route::is_day(yes)) << yes;
  }
  // "2024-++-05" has the right length, but only one plus is allowed. "2024-01-05-01" fails on its
  // fourth piece.
  for (const char* no : {"1899-12-31", "3000-01-01", "2024-13-01", "2024-00-10", "2024-01-32", "24-01-05",
                         "2024-1-5", "2024-01-05T10", "2024-01-05-01", "2024-0a-05", "2024-++-05", "", "---",
                         "\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x94-01-05"}) {  // full-width digits
    EXPECT_FALSE(Route::is_day(no)) << no;
  }
}

TEST(Route, DictionaryFormRoundTripsAndEqualityCountsPresence) {
  const Route settings{"settings"};
  EXPECT_EQ(settings.foundation_object(), (Object{{"view", "settings"}}));
  // from_payload() takes a pointer, so the object needs a name that outlives the call.
  const Object dict = settings.foundation_object();
  EXPECT_EQ(Route::from_payload(&dict), settings);
  const Route full{"day", "2024-01-05", "work", "x"};
  const Object full_dict = full.foundation_object();
  EXPECT_EQ(Route::from_payload(&full_dict), full);

  const Route empty_query{"search", std::nullopt, std::nullopt, ""}, no_query{"search"};
  EXPECT_NE(empty_query, no_query);
  // Two of the three routes are equal, so the set keeps two. This needs the hash and the equality
  // to agree.
  EXPECT_EQ((std::unordered_set<Route>{empty_query, no_query, Route{"search"}}).size(), 2u);
  // The same text sits in the date of one route and the tag of the other, so the hash must depend
  // on the field's place.
  EXPECT_NE(std::hash<Route>{}(Route{"v", "x"}), std::hash<Route>{}(Route{"v", std::nullopt, "x"}));
}

TEST(Route, DayTextFollowsTheCalendarsTimeZone) {
  using namespace std::chrono;
  const auto noon = sys_days{year{2024} / January / 5} + hours{12};
  EXPECT_EQ(Route::day(noon), "2024-01-05");
  // 23:00 UTC is 08:00 on the next day in Tokyo.
  EXPECT_EQ(Route::day(sys_days{year{2024} / January / 5} + hours{23}, {"gregorian", "Asia/Tokyo"}), "2024-01-06");
  // 03:00 UTC is still 22:00 on the day before in New York.
  EXPECT_EQ(Route::day(sys_days{year{2024} / January / 5} + hours{3}, {"gregorian", "America/New_York"}),
            "2024-01-04");
  // Buddhist years run 543 ahead: 2024 + 543 = 2567.
  EXPECT_EQ(Route::day(noon, {"buddhist", "UTC"}), "2567-01-05");
  // ICU's Gregorian calendar uses Julian dates before October 1582, so the day differs from the
  // one in chrono and only year and month are compared. The year also shows the padding to four
  // digits.
  EXPECT_EQ(Route::day(sys_days{year{987} / June / 20}).substr(0, 8), "0987-06-");
  EXPECT_EQ(Route::day(floor<milliseconds>(system_clock::now())).size(), 10u);
}

}  // namespace
}  // namespace quillet
