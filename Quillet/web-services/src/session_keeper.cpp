// The sign-in session keeper and its record.
#include "quillet/web-services/session_keeper.h"

#include <nlohmann/json.hpp>

#include "quillet/audiokit/log.h"
#include "quillet/web_origin.h"

namespace quillet {

namespace SessionRecord {

// The match is exact, including case. Both read() and the keeper rely on it to tell session
// cookies from others.
bool isSessionName(std::string_view name) {
  for (std::string_view known : kNames) {
    if (name == known) return true;
  }
  return false;
}

// The same cookie gives the same text each time, which lets sync() compare records as strings to
// see whether anything changed.
std::string write(const platform::WebCookie& cookie) {
  nlohmann::json record = {{"domain", cookie.domain}, {"httpOnly", cookie.httpOnly}, {"name", cookie.name},
                           {"path", cookie.path},     {"secure", cookie.secure},     {"value", cookie.value}};
  // A cookie without an expiry has no such key in the record, and read() then leaves the expiry
  // unset as well.
  if (cookie.expires) record["expires"] = *cookie.expires;
  // nlohmann keeps keys sorted and writes no white space; a "/" can only stand in a string.
  std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // A path of "/" is written as "\/", which JSON reads back as a plain "/", so read() needs no
    // step to undo it.
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

// Gives nullopt for anything it can't use, without throwing: text that isn't a JSON object, an
// unknown name, a missing or empty value, a missing domain, or an expiry that has passed. The
// other fields are optional.
std::optional<platform::WebCookie> read(std::string_view record, double now) {
  const auto json = nlohmann::json::parse(record, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> const std::string* {
    auto found = json.find(key);
    return found != json.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* name = text("name");
  const std::string* value = text("value");
  const std::string* domain = text("domain");
  if (!name || !isSessionName(*name) || !value || value->empty() || !domain) return std::nullopt;
  platform::WebCookie cookie;
  cookie.name = *name;
  cookie.value = *value;
  cookie.domain = *domain;
  if (const std::string* path = text("path")) cookie.path = *path;
  auto flag = json.find("secure");
  // The two flags have opposite defaults. Secure is set only by a true in the record, while
  // httpOnly is on unless the record holds a false, so a missing or mistyped httpOnly still gives
  // true.
  cookie.secure = flag != json.end() && flag->is_boolean() && flag->get<bool>();
  flag = json.find("httpOnly");
  cookie.httpOnly = !(flag != json.end() && flag->is_boolean() && !flag->get<bool>());
  if (auto expires = json.find("expires"); expires != json.end() && expires->is_number()) {
    const double at = expires->get<double>();
    // An expiry equal to now already counts as passed: with now at 100, 100 is refused and 100.5
    // is kept.
    if (!(at > now)) return std::nullopt;
    cookie.expires = at;
  }
  return cookie;
}

}  // namespace SessionRecord

SessionKeeper::SessionKeeper(platform::MainLoop& main, platform::CookieStore& cookies, platform::SecretStore& secrets,
                             const Url& server, std::function<void(std::string_view)> log)
    : main_(main),
      cookies_(cookies),
      secrets_(secrets),
      host_(server.host() ? std::string(*server.host()) : std::string()),
      log_(std::move(log)),
      self_(std::make_shared<SessionKeeper*>(this)) {
  // The whole origin names the keyring item, while host_ alone is used to match cookies. Without a
  // valid origin account_ keeps its initial value.
  if (auto origin = WebOrigin::from_url(server)) account_ = origin->description();
  if (!log_) log_ = [](std::string_view line) { audiokit::log(line); };
}

SessionKeeper::~SessionKeeper() {
  *self_ = nullptr;
  // Stops the waiting sync and takes the change handler off the cookie store. Answers already on
  // their way find self_ empty and do nothing to the keeper.
  pending_.cancel();
  cookies_.setOnChange({});
}

bool SessionKeeper::belongsToServer(const platform::WebCookie& cookie) const {
  // For the host app.quillet.com this accepts "app.quillet.com" and ".app.quillet.com", but
  // neither "quillet.com" nor "x.app.quillet.com".
  return cookie.domain == host_ || cookie.domain == "." + host_;
}

void SessionKeeper::watch() {
  std::weak_ptr<SessionKeeper*> weak = self_;
  cookies_.setOnChange([weak] {
    if (auto self = weak.lock(); self && *self) (*self)->scheduleSync();
  });
}

// Reads the saved record, checks it, looks for the same session among the cookies and adds it if
// it isn't there. Each way out goes through finish, which starts watching only then, so this
// call's own watch begins after the cookie was added. The completion runs even when the keeper has
// been destroyed meanwhile.
void SessionKeeper::restore(std::function<void()> completion) {
  std::weak_ptr<SessionKeeper*> weak = self_;
  // Whatever happens, the keeper watches the store and the first window opens.
  auto finish = [weak, completion](std::string_view line) {
    auto self = weak.lock();
    if (self && *self) {
      (*self)->watch();
      if (!line.empty()) (*self)->log_(line);
    }
    completion();
  };
  secrets_.read(std::string(kService), account_, main_,
                [weak, finish](platform::Status status, std::optional<std::string> saved) {
                  auto self = weak.lock();
                  if (!self || !*self || !status.ok() || !saved) return finish("");
                  SessionKeeper& keeper = **self;
                  // Seconds since the clock's epoch, as a double, to be on the same scale as the
                  // record's expiry.
                  const double now = std::chrono::duration<double>(keeper.main_.clock().now().time_since_epoch()).count();
                  auto cookie = SessionRecord::read(*saved, now);
                  if (!cookie || !keeper.belongsToServer(*cookie)) return finish("");
                  // Remembered before the cookie goes in, so a later sync that produces the same
                  // record does not write it to the keyring again.
                  keeper.lastSaved_ = *saved;
                  keeper.cookies_.allCookies([weak, finish, cookie = *cookie](
                                                 std::optional<std::vector<platform::WebCookie>> all) {
                    auto self = weak.lock();
                    if (!self || !*self) return finish("");
                    // A cookie list that could not be read is treated as empty here, so the saved
                    // cookie is still added.
                    for (const auto& c : all.value_or(std::vector<platform::WebCookie>{})) {
                      // The session is already in the store, so nothing is added or logged. It
                      // still counts as had, so that its later loss is seen as a sign-out.
                      if (SessionRecord::isSessionName(c.name) && c.value == cookie.value) {
                        (*self)->hadSession_ = true;
                        return finish("");
                      }
                    }
                    (*self)->cookies_.addCookie(cookie, [weak, finish](bool added) {
                      if (auto self = weak.lock(); added && self && *self) (*self)->hadSession_ = true;
                      finish(added ? "Restored the saved session" : "Couldn't restore the saved session");
                    });
                  });
                });
}

void SessionKeeper::scheduleSync() {
  // Each change restarts the wait, so a burst of cookie changes leads to one sync, kDebounce after
  // the last of them.
  pending_.cancel();
  std::weak_ptr<SessionKeeper*> weak = self_;
  pending_ = main_.postAfter(kDebounce, [weak] {
    auto self = weak.lock();
    if (!self || !*self) return;
    (*self)->cookies_.allCookies([weak](std::optional<std::vector<platform::WebCookie>> all) {
      auto self = weak.lock();
      if (!self || !*self) return;
      // A store that could not be read says nothing about the session: nothing changes.
      if (!all) return (*self)->log_("Couldn't read the cookies to keep the session");
      (*self)->sync(*all);
    });
  });
}

// Brings the keyring in line with the cookies: a session with a value is saved if its record
// changed, and a session that has gone is forgotten if this run had one.
void SessionKeeper::sync(const std::vector<platform::WebCookie>& cookies) {
  const platform::WebCookie* session = nullptr;
  for (const auto& cookie : cookies) {
    // The search stops at the first match even if its value is empty, and such a cookie is then
    // handled as no session.
    if (SessionRecord::isSessionName(cookie.name) && belongsToServer(cookie)) {
      session = &cookie;
      break;
    }
  }
  std::weak_ptr<SessionKeeper*> weak = self_;
  if (session && !session->value.empty()) {
    // Set before the write and whatever its result, because a session seen once is enough to make
    // its later absence a sign-out.
    hadSession_ = true;
    std::string record = SessionRecord::write(*session);
    if (record == lastSaved_) return;
    // The record is also copied into the callback, so what becomes lastSaved_ is exactly the text
    // that was written, not the cookies as they are by then.
    secrets_.write(std::string(kService), account_, std::string(kLabel), record, main_,
                   [weak, record](platform::Status status) {
                     auto self = weak.lock();
                     if (!self || !*self) return;
                     // Only a record the keyring holds counts as saved: a failed write is
                     // tried again at the next change.
                     if (status.ok()) {
                       (*self)->lastSaved_ = record;
                     } else {
                       (*self)->log_("Couldn't save the session in the Keychain (" + status.message() + ")");
                     }
                   });
    return;
  }
  // No session. Only a session that goes away after this run had it (restored, saved or seen)
  // is a sign-out: a run that never had one (a keyring locked at launch, unlocked later)
  // leaves the saved one for the next start.
  if (!hadSession_) return;
  // lastSaved_ and hadSession_ are reset only once the keyring reports success. After an error
  // both stay, so the next sync without a session tries the removal again.
  secrets_.removeExisting(std::string(kService), account_, main_, [weak](platform::Status status, bool removed) {
    auto self = weak.lock();
    if (!self || !*self) return;
    if (!status.ok()) {
      (*self)->log_("Couldn't forget the saved session (" + status.message() + ")");
      return;
    }
    (*self)->lastSaved_.reset();
    (*self)->hadSession_ = false;
    // A successful call that found no item to remove still resets the state above, but logs
    // nothing.
    if (removed) (*self)->log_("Session ended; forgot the saved session");
  });
}

}  // namespace quillet
