/*
 * Reads, writes, compares by hash and dates a route, which is a view name with an optional date,
 * tag and query. from_payload() refuses a payload without a usable view, but merely leaves out a
 * bad date or tag and shortens a long query. foundation_object() writes only the fields that are
 * present, so a valid route survives the way out and back. is_day() decides which date texts are
 * accepted, and day() writes such a text for a moment in a given calendar and time zone.
 */
#include "quillet/route.h"

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "quillet/graphemes.h"

namespace quillet {

namespace {

// A whole piece as a base-10 integer in ASCII digits, one leading "+" allowed.
std::optional<int> read_integer(std::string_view piece) {
  if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  int value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    // The sum cannot overflow for in_range(), which checks the length first and is asked for four
    // characters at most.
    value = value * 10 + (c - '0');
  }
  return value;
}

bool in_range(std::string_view piece, size_t characters, int low, int high) {
  // A plus sign counts as a character: "+5" has two and reads as 5, so it passes as a day, while
  // "5" does not.
  if (grapheme_count(piece) != characters) return false;
  auto value = read_integer(piece);
  return value && *value >= low && *value <= high;
}

}  // namespace

std::optional<Route> Route::from_payload(const Object* dict) {
  if (dict == nullptr) return std::nullopt;
  auto view = read_string(*dict, "view");
  if (!view || view->empty() || !graphemes_at_most(*view, max_view_characters)) return std::nullopt;
  Route route{std::move(*view)};
  if (auto date = read_string(*dict, "date"); date && is_day(*date)) route.date = std::move(date);
  if (auto tag = read_string(*dict, "tag"); tag && !tag->empty() && graphemes_at_most(*tag, max_tag_characters)) {
    route.tag = std::move(tag);
  }
  // An empty query is kept, since it is not the same as no query.
  if (auto query = read_string(*dict, "query")) route.query = std::string(grapheme_prefix(*query, max_query_characters));
  return route;
}

Object Route::foundation_object() const {
  Object out{{"view", view}};
  if (date) out.emplace("date", *date);
  if (tag) out.emplace("tag", *tag);
  if (query) out.emplace("query", *query);
  return out;
}

bool Route::is_day(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t dash = text.find('-', start);
    if (dash == std::string_view::npos) dash = text.size();
    // Empty pieces are skipped, so "-2024--01-05-" still gives three pieces.
    if (dash > start) pieces.push_back(text.substr(start, dash - start));
    if (pieces.size() > 3) return false;
    start = dash + 1;
  }
  // Only the ranges are checked, not the length of the month: "2024-02-31" passes.
  return pieces.size() == 3 && in_range(pieces[0], 4, 1900, 2999) && in_range(pieces[1], 2, 1, 12) &&
         in_range(pieces[2], 2, 1, 31);
}

std::string Route::day(std::chrono::sys_time<std::chrono::milliseconds> when, const DayCalendar& calendar) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale(("@calendar=" + calendar.identifier).c_str());
  icu::TimeZone* zone = icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(calendar.time_zone));
  // The calendar adopts the zone, so it must not be deleted here.
  std::unique_ptr<icu::Calendar> cal(icu::Calendar::createInstance(zone, locale, status));
  int year = 1970, month = 1, day = 1;
  if (U_SUCCESS(status) && cal) {
    cal->setTime(static_cast<UDate>(when.time_since_epoch().count()), status);
    auto field = [&](UCalendarDateFields f, int fallback, int offset) {
      // ICU calls do nothing once the status is a failure, so a failed setTime() leads to the
      // fallback values.
      UErrorCode s = status;
      const int32_t value = cal->get(f, s);
      return U_SUCCESS(s) ? value + offset : fallback;
    };
    year = field(UCAL_YEAR, 1970, 0);
    // ICU counts months from 0, so January needs the offset of 1.
    month = field(UCAL_MONTH, 1, 1);
    day = field(UCAL_DATE, 1, 0);
  }
  // Three ints of up to 11 characters, two dashes and the final zero need 36 bytes.
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
  return text;
}

}  // namespace quillet

size_t std::hash<quillet::Route>::operator()(const quillet::Route& r) const {
  size_t seed = std::hash<std::string>{}(r.view);
  for (const auto* field : {&r.date, &r.tag, &r.query}) {
    // A present field gives an odd number and an absent one 0, so an empty text and no text are
    // mixed in differently.
    const size_t h = field->has_value() ? std::hash<std::string>{}(**field) * 2 + 1 : 0;
    // Each step depends on the seed so far, so the same text as date or as tag leads to different
    // results.
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}
