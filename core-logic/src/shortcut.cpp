/*
 * Turns text such as "cmd+k" into a normalised key and a set of modifiers, writes it back in
 * canonical and desktop form, and decides which requested shortcuts are granted. Parsing folds
 * case and aliases first, so different spellings of one shortcut end up equal. The resolver
 * depends on that: it parses the requests in order and tests each against one working set that
 * starts with the taken and reserved shortcuts.
 */
#include "quillet/shortcut.h"

#include <array>

#include "quillet/graphemes.h"
#include "quillet/text.h"

namespace quillet {

namespace {

using M = Shortcut::Modifiers;

// Counted after trimming, so surrounding spaces do not use it up; exactly 40 still passes.
constexpr size_t kMaxTextCharacters = 40;

struct ModifierWord {
  std::string_view word;  // canonical text
  M modifier;
};
// In the order of the canonical form.
constexpr std::array<ModifierWord, 4> kCanonical = {
    {{"ctrl", M::control}, {"alt", M::option}, {"shift", M::shift}, {"cmd", M::command}}};
// The desktop's names of the keys that "cmd", "alt" and "ctrl" stand for (Control, Alt and
// Super), in the order of GTK's accelerator labels.
constexpr std::array<ModifierWord, 4> kLabelled = {
    {{"Shift", M::shift}, {"Ctrl", M::command}, {"Alt", M::option}, {"Super", M::control}}};

// Expects lower-cased words, as parse supplies them. The empty word has no match either, which is
// what rejects "+k".
std::optional<M> modifier_named(std::string_view word) {
  if (word == "cmd" || word == "command" || word == "meta") return M::command;
  if (word == "shift") return M::shift;
  if (word == "alt" || word == "opt" || word == "option") return M::option;
  if (word == "ctrl" || word == "control") return M::control;
  return std::nullopt;
}

// Keeps empty parts, which parse needs: "cmd++" gives "cmd", "" and "". The parts are views into
// the text and must not outlive it.
std::vector<std::string_view> split_at_plus(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
}

// The key as GTK's accelerator label names it: the X key name of a named key, the character
// of any other (a letter in upper case).
std::string key_face(const std::string& key) {
  static const std::array<std::pair<std::string_view, std::string_view>, 10> faces = {{
      {"space", "Space"},
      {"return", "Return"},
      {"escape", "Escape"},
      {"tab", "Tab"},
      {"delete", "BackSpace"},
      {"left", "Left"},
      {"right", "Right"},
      {"up", "Up"},
      {"down", "Down"},
      {"\\", "Backslash"},
  }};
  // Keys that are not in the table, such as "f5", fall through to upper-casing and become "F5".
  for (const auto& [name, face] : faces) {
    if (key == name) return std::string(face);
  }
  // One character stays one ("ß" is not "SS"), as GTK upper-cases character by character.
  std::string upper = to_upper(key);
  return grapheme_count(upper) == grapheme_count(key) ? upper : key;
}

}  // namespace

// Lower-cases the key but resolves no aliases: "enter" stays "enter" here, while parse turns it
// into "return".
Shortcut::Shortcut(std::string_view key, Modifiers modifiers) : key_(to_lower(key)), modifiers_(modifiers) {}

std::optional<Shortcut> Shortcut::parse(std::string_view text) {
  const std::string lowered = to_lower(trim_spaces(text));
  if (lowered.empty() || !graphemes_at_most(lowered, kMaxTextCharacters)) return std::nullopt;
  std::vector<std::string_view> parts = split_at_plus(lowered);
  // Here the key is the plus sign itself. "cmd++" was split into "cmd", "" and ""; the last two
  // are replaced by "+". "++" leaves an empty part before the "+", and the modifier loop rejects
  // it.
  if (lowered.ends_with("++")) {
    parts.resize(parts.size() - 2);
    parts.push_back("+");
  }
  std::string_view key = parts.back();
  if (key.empty()) return std::nullopt;
  Modifiers modifiers;
  // The parts before the key must all be modifiers. Repeats merge in the set, so "cmd+cmd+k"
  // equals "cmd+k".
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto m = modifier_named(parts[i]);
    if (!m) return std::nullopt;
    modifiers.insert(*m);
  }
  // Aliases go before the check below, because "esc" is not among the named keys and would be
  // refused.
  if (key == "enter") key = "return";
  if (key == "esc") key = "escape";
  if (grapheme_count(key) != 1 && !named_keys().contains(std::string(key))) return std::nullopt;
  return Shortcut(key, modifiers);
}

// The order comes from kCanonical and not from the input, so "cmd+shift+space" is written
// "shift+cmd+space".
std::string Shortcut::description() const {
  std::string out;
  for (const ModifierWord& m : kCanonical) {
    if (modifiers_.contains(m.modifier)) (out += m.word) += "+";
  }
  return out + key_;
}

// For display and not for parsing back: cmd+k is labelled "Ctrl+K", which parse would read as
// control and k.
std::string Shortcut::label() const {
  std::string out;
  for (const ModifierWord& m : kLabelled) {
    if (modifiers_.contains(m.modifier)) (out += m.word) += "+";
  }
  return out + key_face(key_);
}

// Shift alone does not count, since shift with a letter is ordinary typing.
bool Shortcut::is_usable_as_global_hot_key() const {
  return !modifiers_.is_disjoint_with({M::command, M::option, M::control});
}

const std::unordered_set<std::string>& Shortcut::named_keys() {
  static const std::unordered_set<std::string> keys = {
      "space", "return", "enter", "escape", "tab", "delete", "left", "right", "up", "down", "f1",
      "f2",    "f3",     "f4",    "f5",     "f6",  "f7",     "f8",   "f9",    "f10", "f11",  "f12"};
  return keys;
}

// 17 keys with command alone, one with shift added, three with option and three with control make
// 24 entries.
const std::unordered_set<Shortcut>& Shortcut::reserved() {
  static const std::unordered_set<Shortcut> set = [] {
    std::unordered_set<Shortcut> s;
    for (const char* key : {"q", "w", "h", "m", ",", "c", "v", "x", "z", "a", "n", "o", "p", "`", "tab", "space", "?"}) {
      s.emplace(key, M::command);
    }
    s.emplace("z", M{M::shift, M::command});
    for (const char* key : {"h", "m", "escape"}) s.emplace(key, M{M::option, M::command});
    for (const char* key : {"f", "space", "q"}) s.emplace(key, M{M::control, M::command});
    return s;
  }();
  return set;
}

std::map<std::string, Shortcut> ShortcutResolver::resolve(const std::vector<ShortcutRequest>& requests,
                                                          const std::unordered_set<Shortcut>& taken) {
  std::unordered_set<Shortcut> working = taken;
  working.insert(Shortcut::reserved().begin(), Shortcut::reserved().end());
  std::map<std::string, Shortcut> granted;
  for (const ShortcutRequest& request : requests) {
    if (!request.shortcut) continue;
    auto shortcut = Shortcut::parse(*request.shortcut);
    if (!shortcut) continue;
    // The length test tells "f5" from the letter "f"; no other named key begins with f. Taking
    // front() is fine because parse does not return an empty key.
    const bool function_key = shortcut->key().front() == 'f' && grapheme_count(shortcut->key()) > 1;
    if (!shortcut->is_usable_as_global_hot_key() && !function_key) continue;
    // The insert tests and claims in one step, so the first request for a shortcut wins and later
    // ones are passed over.
    if (!working.insert(*shortcut).second) continue;
    granted.insert_or_assign(request.id, *shortcut);
  }
  return granted;
}

}  // namespace quillet

size_t std::hash<quillet::Shortcut>::operator()(const quillet::Shortcut& s) const {
  const size_t seed = std::hash<std::string>{}(s.key());
  return seed ^ (std::hash<int64_t>{}(s.modifiers().raw_value()) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
