// The application's constants: identity, addresses, folders.
#include "quillet/base/app_info.h"

#include <cstdio>
#include <cstdlib>

#include "quillet/base/preferences.h"
#include "quillet/platform/paths.h"

// QUILLET_APP_VERSION, QUILLET_APP_BUILD, QUILLET_FAQ_URL and QUILLET_SUPPORT_EMAIL come from
// the build settings (Quillet/CMakeLists.txt).

namespace quillet {
namespace {

// Works byte by byte, so a character of several UTF-8 bytes becomes one escape per byte: "é" gives
// "%C3%A9". A space gives "%20", never "+".
std::string percentEncoded(std::string_view text) {
  std::string out;
  // Unsigned, because a negative char would be widened to int and printed by %02X as eight digits.
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Room for "%", two hexadecimal digits and the terminating null.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// A build setting that must be an address: a wrong one is a fault of the build.
Url requiredUrl(const std::string& text) {
  auto url = Url::parse(text);
  if (!url) {
    std::fprintf(stderr, "The build's address \"%s\" is not an address\n", text.c_str());
    std::abort();
  }
  return *url;
}

}  // namespace

std::pair<std::string, std::string> versionAndBuild(std::string_view version, std::string_view build) {
  return {version.empty() ? "0.0.0" : std::string(version), build.empty() ? "0" : std::string(build)};
}

// Builds the address anew from the server's parts, so a path, query or fragment that `server`
// carries is dropped. The text is parsed again at the end, and one that does not parse aborts the
// process.
Url pageUrl(const Url& server, const std::map<std::string, std::string>& query) {
  std::string text;
  if (auto scheme = server.scheme()) text += std::string(*scheme) + ":";
  if (auto host = server.host()) {
    text += "//";
    if (auto user = server.user()) {
      text += *user;
      if (auto password = server.password()) text += ":" + std::string(*password);
      text += "@";
    }
    text += *host;
    if (auto port = server.port()) text += ":" + std::to_string(*port);
  }
  text += "/";
  // The first pair is preceded by "?" and the later ones by "&"; an empty query adds neither.
  char separator = '?';
  for (const auto& [name, value] : query) {  // std::map keeps names in ascending order
    text += separator + percentEncoded(name) + "=" + percentEncoded(value);
    separator = '&';
  }
  return requiredUrl(text);
}

const std::string& Preferences::bundleIdentifier() {
  static const std::string id = "com.quillet.desktop";
  return id;
}

const std::string& Preferences::version() {
  static const std::string v = versionAndBuild(QUILLET_APP_VERSION, QUILLET_APP_BUILD).first;
  return v;
}

const std::string& Preferences::build() {
  static const std::string b = versionAndBuild(QUILLET_APP_VERSION, QUILLET_APP_BUILD).second;
  return b;
}

const Url& Preferences::serverURL() {
  // The stored setting is read on the first call only; a change to it afterwards has no effect
  // until the next start.
  static const Url url = OriginRules::server_url(shared().d().stringValue(pref::serverURL), false);
  return url;
}

const OriginRules& Preferences::appOrigin() {
  // Derived from the same cached address, so the rules and serverURL() agree for the whole run.
  static const OriginRules rules(*WebOrigin::from_url(serverURL()), false);
  return rules;
}

const Url& Preferences::faqURL() {
  static const Url url = requiredUrl(QUILLET_FAQ_URL);
  return url;
}

const Url& Preferences::contactURL() {
  // The subject is written already percent-encoded, since requiredUrl only parses the text it
  // gets.
  static const Url url = requiredUrl(std::string("mailto:") + QUILLET_SUPPORT_EMAIL + "?subject=Quillet%20for%20Linux");
  return url;
}

Url Preferences::pageURL(const std::map<std::string, std::string>& query) { return pageUrl(serverURL(), query); }

std::filesystem::path Preferences::supportFolder() {
  // Asked for on every call, not cached, so a changed XDG_DATA_HOME takes effect at once.
  const auto folder = platform::dataFolder();
  if (folder.empty()) {
    throw std::filesystem::filesystem_error("Neither XDG_DATA_HOME nor HOME is set",
                                            std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::filesystem::create_directories(folder);  // throws filesystem_error
  return folder;
}

}  // namespace quillet
