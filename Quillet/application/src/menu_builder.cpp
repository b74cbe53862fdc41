/*
 * Builds the menu bar from a fixed table, takes out what this desktop cannot do and merges in the
 * commands a page offers. build() has to run first: it fills the menu and the set of taken
 * shortcuts that apply() works with. apply() puts page items behind the hidden anchor of their
 * group and can be called again, as it first removes the ones it added before. updateEnabled and
 * setTitleOfAction change the same menu in place. Keys are kept as key equivalents, which
 * parseKeyEquivalent makes from names and accelerator turns into the desktop's accelerator text.
 */
#include "quillet/application/menu_builder.h"

#include <algorithm>
#include <set>
#include <utility>


namespace quillet {

namespace {

using M = Shortcut::Modifiers;
const M cmd = M::command, shift = M::shift, opt = M::option, ctrl = M::control;

MenuItem item(std::string title, std::string key, M modifiers, std::string action,
              std::optional<std::string> id = std::nullopt) {
  MenuItem i;
  i.title = std::move(title);
  i.key = std::move(key);
  i.modifiers = modifiers;
  i.action = std::move(action);
  i.commandId = std::move(id);
  return i;
}
// A key without an item of its own (a second key for an item, or the window's menu key): not
// shown, but its key equivalent runs the action.
MenuItem alsoBy(MenuItem i) {
  i.hidden = true;
  return i;
}
// Web items share a single action, so the command id is what tells them apart when they are run,
// enabled or retitled.
MenuItem web(std::string title, std::string key, M modifiers, std::string id) {
  return item(std::move(title), std::move(key), modifiers, "runWebCommand", std::move(id));
}
MenuItem separator() {
  MenuItem i;
  i.kind = MenuItem::Kind::separator;
  return i;
}
// Marks the place for a group's page items. It stays in the menu, hidden, so that each apply() can
// find the place again.
MenuItem anchor(std::string group) {
  MenuItem i;
  i.kind = MenuItem::Kind::anchor;
  i.hidden = true;
  i.group = std::move(group);
  return i;
}
MenuItem submenu(std::string title, std::vector<MenuItem> items) {
  MenuItem i;
  i.kind = MenuItem::Kind::submenu;
  i.title = std::move(title);
  i.items = std::move(items);
  return i;
}

// The whole menu bar, including the items that have no action on this desktop.
std::vector<MenuItem> fullMenu() {
  // The order here is the order in the menu bar. An anchor's position decides where page items
  // appear: those of the file group, for example, come after Print and before Close Window.
  return {
      submenu("Quillet",
              {item("About Quillet", "", {}, "showAbout"), item("Check for Updates…", "", {}, "checkForUpdates"),
               separator(), item("Settings…", ",", cmd, "showSettings"),
               item("Account & Notes Settings…", "", {}, "showAccountSettings"), separator(),
               submenu("Services", {}), separator(), item("Hide Quillet", "h", cmd, "hide"),
               item("Hide Others", "h", opt | cmd, "hideOtherApplications"),
               item("Show All", "", {}, "unhideAllApplications"), separator(),
               web("Sign Out", "", {}, "account.signOut"), separator(), item("Quit Quillet", "q", cmd, "terminate")}),
      submenu("File", {item("New Window", "n", cmd, "newWindow"), web("Capture Meeting…", "", {}, "meeting.capture"),
                       separator(), web("Export…", "e", shift | cmd, "note.export"),
                       item("Print…", "p", cmd, "printPage"), anchor("file"), separator(),
                       item("Close Window", "w", cmd, "performClose")}),
      submenu("Edit",
              {item("Undo", "z", cmd, "undo"), item("Redo", "z", shift | cmd, "redo"), separator(),
               item("Cut", "x", cmd, "cut"), item("Copy", "c", cmd, "copy"), item("Paste", "v", cmd, "paste"),
               item("Paste as Plain Text", "v", shift | cmd, "pasteAsPlainText"),
               alsoBy(item("Paste as Plain Text", "v", opt | shift | cmd, "pasteAsPlainText")),
               item("Delete", "", {}, "delete"), item("Select All", "a", cmd, "selectAll"), separator(),
               submenu("Find", {web("Search Notes…", "k", cmd, "search.open"),
                                web("Find in Page…", "f", cmd, "search.findInPage")}),
               web("Smart Replace…", "", {}, "note.smartReplace"), anchor("edit"), separator(),
               submenu("Spelling and Grammar",
                       {item("Show Spelling and Grammar", ":", cmd, "showGuessPanel"),
                        item("Check Document Now", ";", cmd, "checkSpelling"), separator(),
                        item("Check Spelling While Typing", "", {}, "toggleContinuousSpellChecking"),
                        item("Check Grammar With Spelling", "", {}, "toggleGrammarChecking"),
                        item("Correct Spelling Automatically", "", {}, "toggleAutomaticSpellingCorrection")}),
               submenu("Substitutions",
                       {item("Show Substitutions", "", {}, "orderFrontSubstitutionsPanel"), separator(),
                        item("Smart Copy/Paste", "", {}, "toggleSmartInsertDelete"),
                        item("Smart Quotes", "", {}, "toggleAutomaticQuoteSubstitution"),
                        item("Smart Dashes", "", {}, "toggleAutomaticDashSubstitution"),
                        item("Smart Links", "", {}, "toggleAutomaticLinkDetection"),
                        item("Text Replacement", "", {}, "toggleAutomaticTextReplacement")}),
               submenu("Transformations", {item("Make Upper Case", "", {}, "uppercaseWord"),
                                           item("Make Lower Case", "", {}, "lowercaseWord"),
                                           item("Capitalize", "", {}, "capitalizeWord")}),
               submenu("Speech", {item("Start Speaking", "", {}, "startSpeaking"),
                                  item("Stop Speaking", "", {}, "stopSpeaking")}),
               separator(), item("Start Dictation…", "", {}, "startDictation"),
               item("Emoji & Symbols", " ", ctrl | cmd, "orderFrontCharacterPalette")}),
      submenu("View", {item("Actual Size", "0", cmd, "zoomReset"), item("Zoom In", "+", cmd, "zoomIn"),
                       alsoBy(item("Zoom In", "=", cmd, "zoomIn")), item("Zoom Out", "-", cmd, "zoomOut"),
                       anchor("view"), separator(),
                       item("Fullscreen", MenuBuilder::parseKeyEquivalent("f11"), {}, "toggleFullScreen"),
                       alsoBy(item("Fullscreen", "f", ctrl | cmd, "toggleFullScreen"))}),
      submenu("Go", {web("Today", "t", cmd, "go.today"), web("Previous Day", "[", cmd, "go.previousDay"),
                     web("Next Day", "]", cmd, "go.nextDay"), web("Go to Date…", "d", cmd, "note.calendar"),
                     separator(), web("Tasks", "2", cmd, "go.tasks"), web("Meetings", "3", cmd, "go.meetings"),
                     web("Hashtags", "4", cmd, "go.hashtags"), web("Images", "5", cmd, "go.images"), separator(),
                     web("Back", "", {}, "go.back"), web("Forward", "", {}, "go.forward"), anchor("go")}),
      submenu("Note", {web("Save Now", "s", cmd, "note.save"), anchor("note")}),
      submenu("Meeting", {web("Capture Meeting…", "r", shift | cmd, "meeting.capture"),
                          web("Show Live Transcript", "", {}, "meeting.open"),
                          web("Pause Transcript", "", {}, "meeting.pause"),
                          web("Stop and Save", ".", shift | cmd, "meeting.stop"),
                          web("Discard Meeting…", "", {}, "meeting.discard"), anchor("meeting")}),
      // F10 opens the window's menu, as the desktop's applications with a menu button do.
      submenu("Window", {item("Minimize", "m", cmd, "performMiniaturize"), item("Maximize", "", {}, "performZoom"),
                         separator(), item("Bring All to Front", "", {}, "arrangeInFront"),
                         alsoBy(item("Open Menu", MenuBuilder::parseKeyEquivalent("f10"), {}, "openWindowMenu"))}),
      submenu("Help", {item("Quillet Help", MenuBuilder::parseKeyEquivalent("f1"), {}, "openHelp"),
                       alsoBy(item("Quillet Help", "?", cmd, "openHelp")),
                       item("Use Quillet in Your AI", "", {}, "openAIHelp"), separator(),
                       item("Contact Quillet…", "", {}, "contactQuillet"), anchor("help")}),
  };
}

// Items with no action on this desktop: the system's services, hiding applications, the
// spelling panel, text substitutions and transformations, speech, dictation and the
// character palette.
bool leftOut(const MenuItem& i) {
  // Matched by exact name, so an action renamed in fullMenu has to be renamed here too.
  static const std::set<std::string> actions = {
      "hide", "hideOtherApplications", "unhideAllApplications", "showGuessPanel", "checkSpelling",
      "toggleContinuousSpellChecking", "toggleGrammarChecking", "toggleAutomaticSpellingCorrection",
      "orderFrontSubstitutionsPanel", "toggleSmartInsertDelete", "toggleAutomaticQuoteSubstitution",
      "toggleAutomaticDashSubstitution", "toggleAutomaticLinkDetection", "toggleAutomaticTextReplacement",
      "uppercaseWord", "lowercaseWord", "capitalizeWord", "startSpeaking", "stopSpeaking", "startDictation",
      "orderFrontCharacterPalette"};
  // Services has to be named because it is empty from the start, and prune drops only submenus
  // that its own pass has emptied.
  if (i.kind == MenuItem::Kind::submenu) return i.title == "Services";
  return i.kind == MenuItem::Kind::action && actions.count(i.action) > 0;
}

// Drops the left-out items, the submenus they empty, and the separators that no longer
// separate anything (leading, trailing or doubled; hidden anchors do not count).
void prune(std::vector<MenuItem>& items) {
  std::vector<MenuItem> kept;
  for (auto& i : items) {
    if (leftOut(i)) continue;
    if (i.kind == MenuItem::Kind::submenu && !i.items.empty()) {
      // Pruning the inside first shows whether anything is left. Spelling and Grammar loses all
      // its actions, its lone separator then goes as a leading one, and the empty submenu is
      // dropped.
      prune(i.items);
      if (i.items.empty()) continue;
    }
    kept.push_back(std::move(i));
  }
  std::vector<MenuItem> tidy;
  for (auto& i : kept) {
    if (i.kind == MenuItem::Kind::separator) {
      // Looks back past hidden items, so an anchor between two separators does not keep them both.
      // At the end of Edit, the separator after the anchor stays for now, and the one before Start
      // Dictation finds it and is skipped.
      auto last = std::find_if(tidy.rbegin(), tidy.rend(), [](const MenuItem& t) { return !t.hidden; });
      if (last == tidy.rend() || last->kind == MenuItem::Kind::separator) continue;
    }
    tidy.push_back(std::move(i));
  }
  // Separators at the end can only be recognised once the whole list is known. In Edit this
  // removes the one kept after the anchor, as everything behind it was left out.
  while (!tidy.empty()) {
    auto last = std::find_if(tidy.rbegin(), tidy.rend(), [](const MenuItem& t) { return !t.hidden; });
    if (last == tidy.rend() || last->kind != MenuItem::Kind::separator) break;
    // A reverse iterator's base() points one element further on, so the next one's base() is the
    // separator itself. Hidden items behind it stay.
    tidy.erase(std::next(last).base());
  }
  items = std::move(tidy);
}

void removePageItems(std::vector<MenuItem>& items) {
  // The separator that apply() puts before a group carries the flag as well, so it goes together
  // with its items.
  std::erase_if(items, [](const MenuItem& i) { return i.fromPage; });
  for (auto& i : items) removePageItems(i.items);
}

// The number of a function key's key equivalent (U+F704 is F1, up to F12), or none.
std::optional<int> functionKeyNumber(std::string_view key) {
  // In UTF-8 the keys from U+F700 to U+F73F all start with the bytes EF 9C, and the low six bits
  // of the third byte hold the rest.
  if (key.size() != 3 || static_cast<unsigned char>(key[0]) != 0xEF || static_cast<unsigned char>(key[1]) != 0x9C) {
    return std::nullopt;
  }
  // F11 is U+F70E: 0x0E is 14, and 14 - 4 + 1 = 11. The arrow keys, U+F700 to U+F703, give -3 to 0
  // and are turned away by the range check.
  const int f = (static_cast<unsigned char>(key[2]) & 0x3F) - 0x04 + 1;
  if (f < 1 || f > 12) return std::nullopt;
  return f;
}

// The anchor of `group`: the list that holds it and its index.
std::pair<std::vector<MenuItem>*, size_t> findAnchor(std::vector<MenuItem>& items, const std::string& group) {
  // Searches depth first and returns a pointer into the menu itself, so the result holds only
  // until that list or one around it changes. A null list means that the group has no anchor.
  for (size_t n = 0; n < items.size(); ++n) {
    if (items[n].kind == MenuItem::Kind::anchor && items[n].group == group) return {&items, n};
    auto found = findAnchor(items[n].items, group);
    if (found.first) return found;
  }
  return {nullptr, 0};
}

}  // namespace

const std::vector<std::string>& MenuBuilder::groups() {
  // A page command whose group is not in this list gets no item in the menu.
  static const std::vector<std::string> g = {"file", "edit", "view", "go", "note", "meeting", "help"};
  return g;
}

const std::unordered_set<std::string>& MenuBuilder::nativeCommandIds() {
  // A page command with one of these ids adds no item; it can only retitle or check a built-in
  // item with the same command id. note.print, help.open and app.settings are on no item's
  // commandId, so such a command changes nothing in the menu.
  static const std::unordered_set<std::string> ids = {
      "go.today",       "go.previousDay",    "go.nextDay",      "note.calendar",   "go.tasks",
      "go.meetings",    "go.hashtags",       "go.images",       "go.back",         "go.forward",
      "search.open",    "search.findInPage", "note.save",       "note.export",     "note.print",
      "note.smartReplace", "meeting.capture", "meeting.open",   "meeting.pause",   "meeting.stop",
      "meeting.discard", "help.open",        "account.signOut", "app.settings"};
  return ids;
}

// A parent is visited before its children. The visitor may change an item but must not add to or
// remove from the list being walked.
void forEachItem(std::vector<MenuItem>& items, const std::function<void(MenuItem&)>& visit) {
  for (auto& i : items) {
    visit(i);
    forEachItem(i.items, visit);
  }
}

void forEachItem(const std::vector<MenuItem>& items, const std::function<void(const MenuItem&)>& visit) {
  for (const auto& i : items) {
    visit(i);
    forEachItem(i.items, visit);
  }
}

const std::vector<MenuItem>& MenuBuilder::build() {
  // Later calls return the same list, with whatever apply() and the other methods have changed in
  // it since.
  if (built_) return menu_;
  built_ = true;
  menu_ = fullMenu();
  // Runs before prune, so the shortcuts of left-out items count as taken too: command-H stays
  // reserved although Hide Quillet is not shown. as_const picks the read-only forEachItem.
  forEachItem(std::as_const(menu_), [this](const MenuItem& i) {
    if (i.key.empty()) return;
    taken_.insert(Shortcut(i.key, i.modifiers));
    // A page asks for a function key by its name ("f11"), not by its key equivalent.
    if (auto f = functionKeyNumber(i.key)) taken_.insert(Shortcut("f" + std::to_string(*f), i.modifiers));
  });
  prune(menu_);
  return menu_;
}

void MenuBuilder::apply(const std::vector<PageCommand>& commands) {
  // Without this, a second call would add the page's items again beside the old ones.
  removePageItems(menu_);

  // One command per id: the later one, at the first one's place.
  std::vector<std::string> order;
  // The pointers lead into the caller's list, so they must not be kept beyond this call.
  std::map<std::string, const PageCommand*> by_id;
  for (const auto& c : commands) {
    // For a, b and a second a, the order is a, b, while by_id holds the second a.
    if (!by_id.count(c.id)) order.push_back(c.id);
    by_id[c.id] = &c;
  }
  std::vector<const PageCommand*> kept;
  for (const auto& id : order) {
    // Built-in ids get no new item but stay in by_id, where the last step looks up their titles
    // and check marks.
    if (!nativeCommandIds().count(id)) kept.push_back(by_id[id]);
  }

  std::vector<ShortcutRequest> requests;
  for (const auto* c : kept) requests.push_back({c->id, c->shortcut});
  const auto granted = ShortcutResolver::resolve(requests, taken_);

  for (const auto& group : groups()) {
    // Looked up again for each group, as an insertion shifts the items behind it and can move the
    // list's storage.
    auto [list, index] = findAnchor(menu_, group);
    if (!list) continue;
    std::vector<MenuItem> inserted;
    for (const auto* c : kept) {
      if (c->group != group) continue;
      MenuItem i = web(c->title, "", {}, c->id);
      // A command that was granted no shortcut still gets its item, only without a key.
      if (auto g = granted.find(c->id); g != granted.end()) {
        i.key = parseKeyEquivalent(g->second.key());
        i.modifiers = g->second.modifiers();
      }
      inserted.push_back(std::move(i));
    }
    // A group without page items must not leave a lone separator behind.
    if (inserted.empty()) continue;
    inserted.insert(inserted.begin(), separator());
    // Set on the separator as well, so that the next apply() takes it out again.
    for (auto& i : inserted) i.fromPage = true;
    // The + 1 puts the items right behind the anchor. In File this gives Print, the anchor, a
    // separator, the page's items, then the built-in separator and Close Window.
    list->insert(list->begin() + static_cast<std::ptrdiff_t>(index) + 1, inserted.begin(), inserted.end());
  }

  // Every item with a matching id is updated, so a new title for meeting.capture reaches both its
  // File and its Meeting item. Page items just inserted get their check mark here too.
  forEachItem(menu_, [&by_id](MenuItem& i) {
    if (!i.commandId) return;
    auto c = by_id.find(*i.commandId);
    if (c == by_id.end()) return;
    i.title = c->second->title;
    // A command that says nothing about a check mark leaves the item's mark as it is.
    if (c->second->checked) i.checked = *c->second->checked;
  });
}

void MenuBuilder::updateEnabled(const std::function<bool(const std::string& id)>& command_available,
                                 const std::function<bool(const std::string& action)>& action_available) {
  forEachItem(menu_, [&](MenuItem& i) {
    // Separators, anchors and submenus keep their state.
    if (i.kind != MenuItem::Kind::action) return;
    if (i.action == "runWebCommand" && i.commandId) {
      // An empty function counts as yes, so a caller without a rule leaves these items enabled.
      i.enabled = !command_available || command_available(*i.commandId);
    } else {
      i.enabled = !action_available || action_available(i.action);
    }
  });
}

void MenuBuilder::setTitleOfAction(const std::string& action, const std::string& title) {
  forEachItem(menu_, [&](MenuItem& i) {
    // Hidden items with a second key are renamed along with the shown one. Items with a command id
    // are passed over, as their titles belong to the page's commands.
    if (i.kind == MenuItem::Kind::action && i.action == action && !i.commandId) i.title = title;
  });
}

// Tries the named keys, then f1 to f12, and otherwise returns the text unchanged. A plain "f" is
// too short for a function key and stays the letter; "f0", "f01" and "f13" also come back as they
// are.
std::string MenuBuilder::parseKeyEquivalent(std::string_view key) {
  static const std::map<std::string, char32_t, std::less<>> named = {
      {"space", U' '},      {"return", U'\r'},    {"escape", U'\x1b'},  {"tab", U'\t'},
      {"delete", U'\b'},    {"up", U'\uF700'},    {"down", U'\uF701'},  {"left", U'\uF702'},
      {"right", U'\uF703'}};
  // U+F704 becomes EF 9C 84: 0xF goes into the first byte, 0x1C into the second and 0x04 into the
  // third. functionKeyNumber reads this same form back.
  auto utf8 = [](char32_t c) {
    std::string out;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {  // the private-use keys are all three bytes long
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
  };
  if (auto n = named.find(key); n != named.end()) return utf8(n->second);
  // With at most two digits, all checked, stoi can neither throw nor overflow.
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f' &&
      std::all_of(key.begin() + 1, key.end(), [](char c) { return c >= '0' && c <= '9'; }) && key[1] != '0') {
    int n = std::stoi(std::string(key.substr(1)));
    if (n >= 1 && n <= 12) return utf8(U'\uF704' + static_cast<char32_t>(n - 1));
  }
  return std::string(key);
}

std::string accelerator(const std::string& key, Shortcut::Modifiers modifiers) {
  // An item without a key gets no accelerator, even if it has modifiers.
  if (key.empty()) return "";
  static const std::map<std::string, std::string> names = {
      {" ", "space"},         {",", "comma"},        {".", "period"},       {"+", "plus"},
      {"=", "equal"},         {"-", "minus"},        {"[", "bracketleft"},  {"]", "bracketright"},
      {"?", "question"},      {":", "colon"},        {";", "semicolon"},    {"/", "slash"},
      {"\\", "backslash"},    {"'", "apostrophe"},   {"`", "grave"},        {"\r", "Return"},
      {"\x1b", "Escape"},     {"\t", "Tab"},         {"\b", "BackSpace"},   {"\xEF\x9C\x80", "Up"},
      {"\xEF\x9C\x81", "Down"}, {"\xEF\x9C\x82", "Left"}, {"\xEF\x9C\x83", "Right"}};
  std::string name;
  // The table comes first because the arrow keys share the EF 9C prefix that a later branch turns
  // away.
  if (auto n = names.find(key); n != names.end()) {
    name = n->second;
  } else if (auto f = functionKeyNumber(key)) {
    name = "F" + std::to_string(*f);
  } else if (key.size() == 3 && static_cast<unsigned char>(key[0]) == 0xEF && static_cast<unsigned char>(key[1]) == 0x9C) {
    return "";  // a private-use key this menu does not know
  } else {
    // Letters and digits are already their own names, so z with shift and command becomes z after
    // the Shift and Control prefixes.
    name = key;
  }
  std::string out;
  // Command becomes the Control key here, so the table's control has to move to Super to stay
  // distinct. The second Fullscreen key, control-command-F, is therefore Super, Control and f.
  if (modifiers.contains(Shortcut::Modifiers::control)) out += "<Super>";
  if (modifiers.contains(Shortcut::Modifiers::option)) out += "<Alt>";
  if (modifiers.contains(Shortcut::Modifiers::shift)) out += "<Shift>";
  if (modifiers.contains(Shortcut::Modifiers::command)) out += "<Control>";
  return out + name;
}

}  // namespace quillet
