/*
 * Reads and writes the settings through one defaults store, which answers with a registered
 * default when a key has no stored value. The constructor opens the store and registers the
 * defaults before a caller can reach it. The typed accessors then take the raw text, number or
 * date and turn an unusable one into none or a default. Points are stored as text, and the helpers
 * for them accept a number only if the whole text is one.
 */
#include "quillet/base/preferences.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "quillet/audiokit/log.h"
#include "quillet/platform/paths.h"

namespace quillet {
namespace {

using platform::DefaultsValue;

const std::map<std::string, DefaultsValue>& registeredDefaults() {
  static const std::map<std::string, DefaultsValue> defaults = {
      {pref::keepInMenuBar, true},
      {pref::showStatusItem, true},
      {pref::meetingDetection, true},
      {pref::notifications, true},
      {pref::showAppShortcut, std::string("cmd+shift+space")},
      {pref::windowAnimation, std::string("origami")},
      {pref::startHiddenAtLogin, true},
      {pref::helperPort, Preferences::kDefaultHelperPort},
      {pref::serveBrowsers, true},
      {pref::pageZoom, 1.0},
      {pref::dockBadge, false},
  };
  return defaults;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::optional<double> finiteNumber(std::string_view text) {
  text = trim(text);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Three refusals: text after the number ("12px") leaves `end` short of the end, "1e999" is out
  // of range, and "nan" or "inf" parse well but are not finite.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string numberText(double value) {
  // to_chars writes the shortest text that reads back as the same double, 24 characters at most,
  // so the buffer suffices.
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : "0";
}

}  // namespace

std::string_view rawValue(WindowAnimation animation) {
  return animation == WindowAnimation::none ? "none" : "origami";
}

std::string pointText(Point point) { return "{" + numberText(point.x) + ", " + numberText(point.y) + "}"; }

Point pointFromText(std::string_view text) {
  text = trim(text);
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return {};
  text = text.substr(1, text.size() - 2);
  // The first comma splits the text; a second one ends up in y's part and makes that fail.
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return {};
  const auto x = finiteNumber(text.substr(0, comma));
  const auto y = finiteNumber(text.substr(comma + 1));
  if (!x || !y) return {};
  return {*x, *y};
}

Preferences& Preferences::shared() {
  // Threads that come here together at first use wait for the same instance. It is never
  // destroyed, so code running at exit can still use it.
  static Preferences* instance = [] {
    const auto folder = platform::configFolder();  // empty without XDG_CONFIG_HOME and HOME: memory only
    return new Preferences(folder.empty() ? folder : folder / "preferences.json");  // lives for the process
  }();
  return *instance;
}

Preferences::Preferences(const std::filesystem::path& file)
    : d_(std::make_unique<platform::DefaultsStore>(file, [](std::string_view line) { audiokit::log(line); })) {
  d_->registerDefaults(registeredDefaults());
}

WindowAnimation Preferences::windowAnimation() const {
  return d_->stringValue(pref::windowAnimation) == "none" ? WindowAnimation::none : WindowAnimation::origami;
}

std::optional<LastPage> Preferences::lastPage() const {
  const auto text = d_->stringValue(pref::lastURL);
  const auto at = d_->dateValue(pref::lastURLAt);
  if (!text || !at) return std::nullopt;
  auto address = Url::parse(*text);
  if (!address) return std::nullopt;
  return LastPage{std::move(*address), *at};
}

platform::Status Preferences::setLastPage(const std::optional<LastPage>& page) {
  if (!page) return d_->update({{pref::lastURL, std::nullopt}, {pref::lastURLAt, std::nullopt}});
  return d_->update({{pref::lastURL, DefaultsValue(page->address.text())}, {pref::lastURLAt, DefaultsValue(page->at)}});
}

std::optional<Point> Preferences::recordingPillOrigin() const {
  const auto text = d_->stringValue(pref::recordingPillOrigin);
  if (!text) return std::nullopt;
  const Point point = pointFromText(*text);
  // pointFromText gives (0, 0) for text it cannot read, so this one test turns away broken text as
  // well.
  if (point == Point{}) return std::nullopt;
  return point;
}

int Preferences::helperPort() const {
  // The range is checked on the 64-bit value: if it were cast first, 4294975376 would become 8080
  // and pass.
  const int64_t port = d_->intValue(pref::helperPort).value_or(kDefaultHelperPort);
  return static_cast<int>(port >= 1024 && port <= 65535 ? port : kDefaultHelperPort);
}

}  // namespace quillet
