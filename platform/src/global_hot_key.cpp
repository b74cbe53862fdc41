/*
 * Registers one system-wide shortcut per object and runs its handler on the main loop. A key
 * combination becomes an accelerator string, which the binder ties to a callback that knows only
 * an id. Each press posts a task that looks the id up in the registry, so erasing the entry is
 * enough to silence presses still queued.
 */
#include "quillet/platform/global_hot_key.h"

#include <array>
#include <utility>

namespace quillet::platform {
namespace {

// The 68 keys a shortcut can name, with their X key symbols.
constexpr std::array<std::pair<std::string_view, std::string_view>, 42> kNamed = {{
    {"=", "equal"},      {"-", "minus"},         {"]", "bracketright"}, {"[", "bracketleft"},
    {"'", "apostrophe"}, {";", "semicolon"},     {"\\", "backslash"},   {",", "comma"},
    {"/", "slash"},      {".", "period"},        {"`", "grave"},        {"return", "Return"},
    {"tab", "Tab"},      {"space", "space"},     {"delete", "BackSpace"}, {"escape", "Escape"},
    {"left", "Left"},    {"right", "Right"},     {"down", "Down"},      {"up", "Up"},
    {"f1", "F1"},        {"f2", "F2"},           {"f3", "F3"},          {"f4", "F4"},
    {"f5", "F5"},        {"f6", "F6"},           {"f7", "F7"},          {"f8", "F8"},
    {"f9", "F9"},        {"f10", "F10"},         {"f11", "F11"},        {"f12", "F12"},
    {"0", "0"},          {"1", "1"},             {"2", "2"},            {"3", "3"},
    {"4", "4"},          {"5", "5"},             {"6", "6"},            {"7", "7"},
    {"8", "8"},          {"9", "9"},
}};

}  // namespace

// Never deleted, so tasks still queued and hot keys destroyed during process exit can go on using
// it.
HotKeyRegistry& HotKeyRegistry::shared() {
  static auto* registry = new HotKeyRegistry;  // lives as long as the process
  return *registry;
}

GlobalHotKey::GlobalHotKey(Executor& mainLoop, HotKeyBinder& binder, HotKeyRegistry& registry)
    : loop_(mainLoop), binder_(binder), registry_(registry) {}

GlobalHotKey::~GlobalHotKey() { unregister(); }

// Names match exactly and in lower case: "a" passes through as itself, "delete" gives "BackSpace",
// and "A" gives nothing.
std::optional<std::string> GlobalHotKey::keySym(std::string_view keyName) {
  if (keyName.size() == 1 && keyName[0] >= 'a' && keyName[0] <= 'z') return std::string(keyName);
  for (const auto& [name, sym] : kNamed) {
    if (name == keyName) return std::string(sym);
  }
  return std::nullopt;
}

// The modifiers change names on the way: command with shift and "return" gives
// "<Control><Shift>Return", while control gives "<Super>".
std::optional<std::string> GlobalHotKey::accelerator(const HotKeyCombination& c) {
  std::optional<std::string> sym = keySym(c.key);
  if (!sym) return std::nullopt;
  std::string text;
  if (c.command) text += "<Control>";
  if (c.option) text += "<Alt>";
  if (c.control) text += "<Super>";
  if (c.shift) text += "<Shift>";
  return text + *sym;
}

// The former shortcut is dropped before any check, so a failed call leaves this object with none.
Status GlobalHotKey::registerCombination(const HotKeyCombination& combination, Handler handler) {
  unregister();
  // Shift alone is refused, as it doesn't count among the required modifiers.
  if (!combination.command && !combination.option && !combination.control) {
    return Status::failed("A global shortcut needs Control, Alt or Super");
  }
  std::optional<std::string> accel = accelerator(combination);
  if (!accel) return Status::failed("The key \"" + combination.key + "\" can't be a global shortcut");
  const uint32_t id = registry_.takeId();
  id_ = id;
  // The callbacks capture these pointers and the id rather than this object, so a queued press
  // doesn't depend on its lifetime. The loop and the registry must outlive such presses.
  HotKeyRegistry* registry = &registry_;
  Executor* loop = &loop_;
  // The binder calls from inside the window system's event handling; the handler runs in a
  // later turn of the loop, found by id, so that a press after unregister() does nothing.
  Status bound = binder_.bind(*accel, [loop, registry, id](uint32_t eventTime) {
    loop->post([registry, id, eventTime] {
      auto it = registry->handlers.find(id);
      if (it == registry->handlers.end()) return;
      Handler run = it->second;  // the handler may unregister itself
      run(eventTime);
    });
  });
  if (!bound.ok()) return bound;
  // Set only once the bind has succeeded, so unregister() never unbinds an accelerator that was
  // refused.
  accelerator_ = std::move(accel);
  registry_.handlers[id] = std::move(handler);
  return Status::success();
}

// Can be called repeatedly: without an accelerator there is nothing to unbind, and erasing an
// absent id does nothing.
void GlobalHotKey::unregister() {
  if (accelerator_) binder_.unbind(*accelerator_);
  accelerator_.reset();
  registry_.handlers.erase(id_);
}

}  // namespace quillet::platform
