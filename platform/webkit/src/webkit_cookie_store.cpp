// The web views' cookies through WebKitCookieManager and SoupCookie.
#include "webkit_cookie_store.h"

#include <webkit2/webkit2.h>

#include <cmath>

namespace quillet::platform {
namespace {

// What one asynchronous cookie call carries through its C callback. It is made with new when the
// call starts, and a unique_ptr in the callback takes it back, so every way out of the callback
// frees it.
template <typename Done>
struct Call {
  std::weak_ptr<bool> alive;
  Done done;
};

// Copies a cookie out of libsoup, which keeps its own. Null strings become empty and a null path
// becomes "/", since a std::string cannot be made from null. Without an expiry date `expires`
// stays unset, which marks a session cookie.
WebCookie fromSoup(SoupCookie* soup) {
  WebCookie cookie;
  cookie.name = soup_cookie_get_name(soup) ? soup_cookie_get_name(soup) : "";
  cookie.value = soup_cookie_get_value(soup) ? soup_cookie_get_value(soup) : "";
  cookie.domain = soup_cookie_get_domain(soup) ? soup_cookie_get_domain(soup) : "";
  cookie.path = soup_cookie_get_path(soup) ? soup_cookie_get_path(soup) : "/";
  cookie.secure = soup_cookie_get_secure(soup);
  cookie.httpOnly = soup_cookie_get_http_only(soup);
  if (GDateTime* expires = soup_cookie_get_expires(soup)) {
    // Unix time with a fraction: 1700000000 seconds and 250000 microseconds give 1700000000.25.
    cookie.expires = static_cast<double>(g_date_time_to_unix(expires)) + g_date_time_get_microsecond(expires) / 1e6;
  }
  return cookie;
}

// The reverse of fromSoup; the caller owns the result and frees it with soup_cookie_free.
SoupCookie* toSoup(const WebCookie& cookie) {
  // A maximum age of -1 makes a session cookie; only the expiry set below turns it into a lasting
  // one.
  SoupCookie* soup = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(),
                                     cookie.path.c_str(), -1);
  soup_cookie_set_secure(soup, cookie.secure);
  soup_cookie_set_http_only(soup, cookie.httpOnly);
  soup_cookie_set_same_site_policy(soup, SOUP_SAME_SITE_POLICY_LAX);
  if (cookie.expires) {
    // floor, not truncation, keeps the fraction from going negative: -1.5 splits into -2 seconds
    // and 500000 microseconds.
    const double whole = std::floor(*cookie.expires);
    GDateTime* seconds = g_date_time_new_from_unix_utc(static_cast<gint64>(whole));
    // GLib returns null for a time outside the years it can represent; the cookie then stays a
    // session cookie.
    if (seconds) {
      GDateTime* expires = g_date_time_add(seconds, static_cast<GTimeSpan>((*cookie.expires - whole) * 1e6));
      g_date_time_unref(seconds);
      if (expires) {
        soup_cookie_set_expires(soup, expires);
        g_date_time_unref(expires);
      }
    }
  }
  return soup;
}

}  // namespace

// The signal gets a bare `this`, so the handler must be disconnected before the store goes.
WebKitCookieStore::WebKitCookieStore(WebKitCookieManager* manager)
    : manager_(WEBKIT_COOKIE_MANAGER(g_object_ref(manager))), alive_(std::make_shared<bool>(true)) {
  g_signal_connect(manager_, "changed", G_CALLBACK(&WebKitCookieStore::changed), this);
}

// Fetches and adds under way are not cancelled. Their callbacks find the flag false or gone, free
// their record and leave `done` uncalled.
WebKitCookieStore::~WebKitCookieStore() {
  *alive_ = false;
  // The manager can outlive this reference, so the handler goes first; a later "changed" would
  // otherwise reach a destroyed store.
  g_signal_handlers_disconnect_by_data(manager_, this);
  g_object_unref(manager_);
}

void WebKitCookieStore::changed(WebKitCookieManager*, void* data) {
  auto* self = static_cast<WebKitCookieStore*>(data);
  if (self->onChange_) {
    auto onChange = self->onChange_;  // may replace itself while running
    onChange();
  }
}

void WebKitCookieStore::setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

// `done` gets none when the fetch failed and an empty list when the store holds no cookies.
void WebKitCookieStore::allCookies(std::function<void(std::optional<std::vector<WebCookie>>)> done) {
  using Fetch = Call<std::function<void(std::optional<std::vector<WebCookie>>)>>;
  auto* call = new Fetch{alive_, std::move(done)};
  webkit_cookie_manager_get_all_cookies(
      manager_, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Fetch> call(static_cast<Fetch*>(data));
        GError* error = nullptr;
        GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
        // A failed fetch is no answer about the store (not an empty one).
        const bool failed = error != nullptr;
        g_clear_error(&error);
        std::vector<WebCookie> cookies;
        for (GList* l = list; l; l = l->next) cookies.push_back(fromSoup(static_cast<SoupCookie*>(l->data)));
        // Frees the list and its cookies before the checks below, so that an early return leaks
        // nothing; a null list is allowed.
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        auto alive = call->alive.lock();
        if (!alive || !*alive) return;
        if (failed) return call->done(std::nullopt);
        call->done(std::move(cookies));
      },
      call);
}

void WebKitCookieStore::addCookie(const WebCookie& cookie, std::function<void(bool added)> done) {
  using Add = Call<std::function<void(bool)>>;
  auto* call = new Add{alive_, std::move(done)};
  SoupCookie* soup = toSoup(cookie);
  webkit_cookie_manager_add_cookie(
      manager_, soup, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Add> call(static_cast<Add*>(data));
        GError* error = nullptr;
        const bool added = webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
        g_clear_error(&error);
        auto alive = call->alive.lock();
        if (alive && *alive) call->done(added);
      },
      call);
  // The manager takes no ownership of the cookie, so it is freed here while the call is still
  // under way.
  soup_cookie_free(soup);
}

}  // namespace quillet::platform
