// A place in the web notes application: a view, optionally narrowed to one day,
// one tag or one search query.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/payload.h"

namespace quillet {

// The calendar in which a point in time becomes a day: an ICU calendar type
// ("gregorian", "buddhist", ...) and an IANA time zone id.
struct DayCalendar {
  std::string identifier = "gregorian";
  std::string time_zone = "UTC";
};

struct Route {
  std::string view;
  std::optional<std::string> date;
  std::optional<std::string> tag;
  std::optional<std::string> query;

  static constexpr size_t max_view_characters = 40;
  static constexpr size_t max_tag_characters = 200;
  static constexpr size_t max_query_characters = 500;

  // Reads a route the page sent. None when `dict` is null or its "view" is not a
  // text of 1 to 40 characters. A bad "date" or "tag" is left out; a "query"
  // longer than 500 characters is cut. Nothing else is changed.
  static std::optional<Route> from_payload(const Object* dict);

  // {"view", and "date", "tag", "query" when present}.
  Object foundation_object() const;

  // A day as the page writes it: pieces of 4, 2 and 2 characters between "-"
  // (empty pieces dropped), read as integers in 1900-2999, 1-12 and 1-31.
  static bool is_day(std::string_view text);

  // "%04d-%02d-%02d" of `when` in `calendar`. Milliseconds reach far enough back
  // for any year (pass `floor<milliseconds>(system_clock::now())` for now).
  static std::string day(std::chrono::sys_time<std::chrono::milliseconds> when, const DayCalendar& calendar = {});

  friend bool operator==(const Route&, const Route&) = default;
};

}  // namespace quillet

template <>
struct std::hash<quillet::Route> {
  size_t operator()(const quillet::Route& r) const;
};
