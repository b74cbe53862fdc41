// The application's settings and the constants that every part of it shares.
//
// `Preferences::shared()` registers the default values once; every reader of a setting asks
// its defaults store `d()` for the key (names in `pref::`), and the few values that need
// conversion have typed accessors here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/platform/defaults_store.h"
#include "quillet/url.h"
#include "quillet/web_origin.h"

namespace quillet {

// The keys of the settings.
namespace pref {
// Registered, with their defaults.
inline constexpr const char* keepInMenuBar = "keepInMenuBar";        // Bool, true
inline constexpr const char* showStatusItem = "showStatusItem";      // Bool, true
inline constexpr const char* meetingDetection = "meetingDetection";  // Bool, true
inline constexpr const char* notifications = "notifications";        // Bool, true
inline constexpr const char* showAppShortcut = "showAppShortcut";    // String, "cmd+shift+space"
inline constexpr const char* windowAnimation = "windowAnimation";    // String, "origami"
inline constexpr const char* startHiddenAtLogin = "startHiddenAtLogin";  // Bool, true
inline constexpr const char* helperPort = "helperPort";              // Int, 52849
inline constexpr const char* serveBrowsers = "serveBrowsers";        // Bool, true
inline constexpr const char* pageZoom = "pageZoom";                  // Double, 1.0
inline constexpr const char* dockBadge = "dockBadge";                // Bool, false
// Not registered: absent means false, none or empty.
inline constexpr const char* serverURL = "serverURL";                        // String
inline constexpr const char* lastURL = "lastURL";                            // String
inline constexpr const char* lastURLAt = "lastURLAt";                        // Date
inline constexpr const char* recordingPillOrigin = "recordingPillOrigin";    // String, "{x, y}"
inline constexpr const char* background = "background";                      // Bool
inline constexpr const char* offeredNotifications = "offeredNotifications";  // Bool
inline constexpr const char* offeredHelperRemoval = "offeredHelperRemoval";  // Bool
inline constexpr const char* explainedSystemAudio = "explainedSystemAudio";  // Bool
inline constexpr const char* addedLoginItem = "addedLoginItem";              // Bool
inline constexpr const char* updaterLastRunBuild = "updaterLastRunBuild";    // String
inline constexpr const char* parakeetRemoved = "parakeetRemoved";            // Bool
inline constexpr const char* speechModel = "speechModel";                    // String
}  // namespace pref

enum class WindowAnimation { origami, none };
std::string_view rawValue(WindowAnimation animation);

// The primary window's last page address and when it was stored.
struct LastPage {
  Url address;
  platform::Date at;
};

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// A point as text, "{x, y}" (the form "recordingPillOrigin" is stored in), and back. Text of
// another form, or with numbers that are not finite, reads as (0, 0).
std::string pointText(Point point);
Point pointFromText(std::string_view text);

struct RgbaColor {
  double red, green, blue, alpha;  // 0 to 1, sRGB
};

class Preferences final {
 public:
  static constexpr int64_t kDefaultHelperPort = 52849;

  // The process-wide instance over $XDG_CONFIG_HOME/Quillet/preferences.json, made on first
  // use; its defaults are registered before anything can read them.
  static Preferences& shared();

  // An instance over another file (tests). Registers the defaults.
  explicit Preferences(const std::filesystem::path& file);
  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;

  // The defaults store: every reader asks it for the key directly.
  platform::DefaultsStore& d() const { return *d_; }

  // "none" gives none; any other text, or none at all, gives origami.
  WindowAnimation windowAnimation() const;

  // None unless "lastURL" is text that makes an address and "lastURLAt" is a date.
  std::optional<LastPage> lastPage() const;
  // Stores both values in one write; none removes both.
  platform::Status setLastPage(const std::optional<LastPage>& page);

  // None when missing, and for the point (0, 0) (a pill saved exactly there counts as
  // never saved).
  std::optional<Point> recordingPillOrigin() const;

  // The stored port when it lies in 1024 to 65535, else 52849.
  int helperPort() const;

  // Constants of the application.
  static const std::string& bundleIdentifier();  // "com.quillet.desktop"
  static const std::string& version();           // of the build; "0.0.0" when the build has none
  static const std::string& build();             // of the build; "0" when the build has none
  static const Url& serverURL();                 // the address of the web application
  static const OriginRules& appOrigin();         // its origin's rules, development not allowed
  static const Url& faqURL();                    // a build setting
  static const Url& contactURL();                // mailto: the support address (a build setting)
  static constexpr RgbaColor backgroundColor{17 / 255.0, 26 / 255.0, 33 / 255.0, 1};
  static constexpr RgbaColor accentColor{240 / 255.0, 144 / 255.0, 106 / 255.0, 1};

  // The server's address with the path "/" and the query names and values in ascending
  // order of name; no query at all when `query` is empty (the server's root).
  static Url pageURL(const std::map<std::string, std::string>& query);

  // $XDG_DATA_HOME/Quillet, created with its parents on every call. Throws
  // std::filesystem::filesystem_error when it cannot be made.
  static std::filesystem::path supportFolder();

 private:
  std::unique_ptr<platform::DefaultsStore> d_;
};

}  // namespace quillet
