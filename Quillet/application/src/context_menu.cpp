/*
 * Turns a page's context-menu payload into menu entries and a position in the view. The page's own
 * items come first, read recursively with their submenus, and Cut, Copy and Paste follow when the
 * payload has a text object. Malformed items are dropped one by one, so a bad item does not cost
 * the others.
 */
#include "quillet/application/context_menu.h"

#include <algorithm>
#include <cmath>

#include "quillet/graphemes.h"

namespace quillet {

namespace {

constexpr size_t kMaxItems = 60;
constexpr size_t kMaxTitle = 80;
constexpr int kMaxDepth = 2;  // the third level takes no submenus

std::vector<platform::ContextMenuEntry> entriesOf(const Array& items, int depth) {
  std::vector<platform::ContextMenuEntry> out;
  // The cap counts elements looked at, not entries made, so a skipped element uses up a place too.
  const size_t n = std::min(items.size(), kMaxItems);
  for (size_t i = 0; i < n; ++i) {
    const Object* item = items[i].if_object();
    if (!item) continue;
    platform::ContextMenuEntry e;
    if (read_bool(*item, "separator").value_or(false)) {
      e.kind = platform::ContextMenuEntry::Kind::separator;
      out.push_back(std::move(e));
      continue;
    }
    auto id = read_string(*item, "id");
    auto title = read_string(*item, "title");
    if (!id || !title) continue;
    e.id = *id;
    e.title = std::string(grapheme_prefix(*title, kMaxTitle));
    e.enabled = read_bool(*item, "enabled").value_or(true);
    e.destructive = read_bool(*item, "destructive").value_or(false);
    if (const Array* sub = read_array(*item, "submenu"); sub && depth < kMaxDepth) e.submenu = entriesOf(*sub, depth + 1);
    out.push_back(std::move(e));
  }
  return out;
}

double place(std::optional<double> value, double zoom, double extent) {
  double v = value.value_or(0) * zoom;
  // This has to come before the clamp, because NaN would pass through std::clamp unchanged.
  if (!std::isfinite(v)) v = 0;
  // The inner max keeps the upper bound from falling below 0, which std::clamp does not allow.
  return std::clamp(v, 0.0, std::max(0.0, extent));
}

}  // namespace

ContextMenuRequest contextMenuRequest(const Object& payload, double zoom, double width, double height) {
  ContextMenuRequest r;
  if (const Array* items = read_array(payload, "items")) r.entries = entriesOf(*items, 0);
  if (const Object* text = read_object(payload, "text")) {
    if (!r.entries.empty()) r.entries.push_back({platform::ContextMenuEntry::Kind::separator});
    const bool selection = read_bool(*text, "selection").value_or(false);
    using K = platform::ContextMenuEntry::Kind;
    r.entries.push_back({K::cut, "", "Cut", selection});
    r.entries.push_back({K::copy, "", "Copy", selection});
    r.entries.push_back({K::paste, "", "Paste", true});
  }
  // With a NaN zoom both coordinates would end at 0; with 1 instead, an x of 10 stays 10.
  if (!std::isfinite(zoom)) zoom = 1;
  r.x = place(read_double(payload, "x"), zoom, width);
  r.y = place(read_double(payload, "y"), zoom, height);
  return r;
}

}  // namespace quillet
