// Keyboard shortcuts as small values with a text form such as "cmd+shift+space",
// and the resolver that hands out page-requested menu shortcuts without collisions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quillet {

class Shortcut {
 public:
  // A set of modifier keys over a signed 64-bit raw value.
  class Modifiers {
   public:
    static const Modifiers command, shift, option, control;

    constexpr Modifiers() = default;
    constexpr explicit Modifiers(int64_t raw_value) : raw_value_(raw_value) {}
    constexpr Modifiers(std::initializer_list<Modifiers> options) {
      for (Modifiers m : options) raw_value_ |= m.raw_value_;
    }
    constexpr int64_t raw_value() const { return raw_value_; }

    constexpr bool empty() const { return raw_value_ == 0; }
    constexpr bool contains(Modifiers m) const { return (raw_value_ & m.raw_value_) == m.raw_value_; }
    constexpr bool is_subset_of(Modifiers m) const { return (raw_value_ & ~m.raw_value_) == 0; }
    constexpr bool is_superset_of(Modifiers m) const { return m.is_subset_of(*this); }
    constexpr bool is_disjoint_with(Modifiers m) const { return (raw_value_ & m.raw_value_) == 0; }
    constexpr Modifiers union_with(Modifiers m) const { return Modifiers(raw_value_ | m.raw_value_); }
    constexpr Modifiers intersection(Modifiers m) const { return Modifiers(raw_value_ & m.raw_value_); }
    constexpr Modifiers symmetric_difference(Modifiers m) const { return Modifiers(raw_value_ ^ m.raw_value_); }
    constexpr Modifiers subtracting(Modifiers m) const { return Modifiers(raw_value_ & ~m.raw_value_); }
    // Each answers whether the set changed.
    constexpr bool insert(Modifiers m) {
      const int64_t before = raw_value_;
      raw_value_ |= m.raw_value_;
      return raw_value_ != before;
    }
    constexpr bool remove(Modifiers m) {
      const int64_t before = raw_value_;
      raw_value_ &= ~m.raw_value_;
      return raw_value_ != before;
    }
    constexpr void form_union(Modifiers m) { raw_value_ |= m.raw_value_; }
    constexpr void form_intersection(Modifiers m) { raw_value_ &= m.raw_value_; }
    constexpr void form_symmetric_difference(Modifiers m) { raw_value_ ^= m.raw_value_; }

    friend constexpr Modifiers operator|(Modifiers a, Modifiers b) { return a.union_with(b); }
    friend constexpr Modifiers operator&(Modifiers a, Modifiers b) { return a.intersection(b); }
    friend constexpr Modifiers operator^(Modifiers a, Modifiers b) { return a.symmetric_difference(b); }
    friend constexpr bool operator==(Modifiers, Modifiers) = default;

   private:
    int64_t raw_value_ = 0;
  };

  // Lower-cases `key`; checks nothing else.
  Shortcut(std::string_view key, Modifiers modifiers);

  // The shortcut a text stands for, or none. Never throws.
  static std::optional<Shortcut> parse(std::string_view text);

  const std::string& key() const { return key_; }
  Modifiers modifiers() const { return modifiers_; }

  // Canonical text: "ctrl", "alt", "shift", "cmd" as present, then the key, joined
  // by "+" ("shift+cmd+space"). Parses back to an equal shortcut.
  std::string description() const;
  // Display form in the desktop's notation, as GTK's accelerator labels write it: "cmd" is
  // Ctrl, "alt" Alt, "ctrl" Super ("cmd+shift+space" is "Shift+Ctrl+Space").
  std::string label() const;
  // Command, option or control is held; shift alone is not enough.
  bool is_usable_as_global_hot_key() const;

  // The shortcuts that neither the page nor the user may take.
  static const std::unordered_set<Shortcut>& reserved();
  // The named keys a key of more than one character must be.
  static const std::unordered_set<std::string>& named_keys();

  friend bool operator==(const Shortcut&, const Shortcut&) = default;

 private:
  std::string key_;
  Modifiers modifiers_;
};

struct ShortcutRequest {
  std::string id;
  std::optional<std::string> shortcut;
};

struct ShortcutResolver {
  // Grants, first come first served, each eligible requested shortcut that is
  // neither reserved nor in `taken`; the result maps request ids to grants.
  static std::map<std::string, Shortcut> resolve(const std::vector<ShortcutRequest>& requests,
                                                 const std::unordered_set<Shortcut>& taken);
};

inline constexpr Shortcut::Modifiers Shortcut::Modifiers::command{1};
inline constexpr Shortcut::Modifiers Shortcut::Modifiers::shift{2};
inline constexpr Shortcut::Modifiers Shortcut::Modifiers::option{4};
inline constexpr Shortcut::Modifiers Shortcut::Modifiers::control{8};

}  // namespace quillet

template <>
struct std::hash<quillet::Shortcut> {
  size_t operator()(const quillet::Shortcut& s) const;
};
