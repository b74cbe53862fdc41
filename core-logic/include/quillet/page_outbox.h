// A bounded backlog of messages (and actions) for a page while its owner cannot
// deliver them. While holding, lossy traffic (levels, partial lines, superseded
// progress) is dropped, queued audio is capped by duration, and the queue by item
// count; the rest is handed back in order on release.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quillet/payload.h"

namespace quillet {

struct OutboxMessage {
  std::string type;
  Object payload;
  friend bool operator==(const OutboxMessage&, const OutboxMessage&) = default;
};

// Seconds of audio in Base64 text of 32-bit float samples at 16000 Hz, from the
// text's length alone (padding counts like any other character).
double outbox_audio_seconds(std::string_view b64);

// Not thread-safe: its owner uses it from one thread at a time.
template <typename Action>
class PageOutbox {
 public:
  using Item = std::variant<OutboxMessage, Action>;

  PageOutbox(double max_audio_seconds, int64_t max_items)
      : max_audio_seconds_(max_audio_seconds), max_items_(max_items) {}

  bool holding() const { return holding_; }
  double max_audio_seconds() const { return max_audio_seconds_; }
  int64_t max_items() const { return max_items_; }
  const std::vector<Item>& items() const { return items_; }
  double audio_seconds() const { return audio_seconds_; }
  // Messages dropped since creation; never reset.
  int64_t dropped() const { return dropped_; }

  void hold() { holding_ = true; }

  // Stops holding and hands over the backlog, oldest first.
  std::vector<Item> release() {
    holding_ = false;
    audio_seconds_ = 0;
    return std::exchange(items_, std::vector<Item>());
  }

  // True: send the message now. False: it was queued or dropped.
  bool offer(std::string type, Object payload) {
    if (passes_through()) return true;
    if (type == "audio.levels") return drop();
    if (type == "transcribe.line" && read_bool(payload, "final") != true) return drop();
    if (type == "transcribe.progress") {
      std::erase_if(items_, [](const Item& item) { return is_message(item, "transcribe.progress"); });
    }
    if (type == "audio.frame") {
      audio_seconds_ += frame_seconds(payload);
      while (audio_seconds_ > max_audio_seconds_ && remove_oldest_message("audio.frame")) {
      }
    }
    append(OutboxMessage{std::move(type), std::move(payload)});
    return false;
  }

  // True: run the action now. False: it was queued.
  bool offer(Action action) {
    if (passes_through()) return true;
    append(std::move(action));
    return false;
  }

 private:
  static bool is_message(const Item& item, std::string_view type) {
    const auto* m = std::get_if<OutboxMessage>(&item);
    return m != nullptr && (type.empty() || m->type == type);
  }

  static double frame_seconds(const Object& payload) {
    const auto it = payload.find("b64");
    const std::string* b64 = it == payload.end() ? nullptr : it->second.if_string();
    return outbox_audio_seconds(b64 == nullptr ? std::string_view() : std::string_view(*b64));
  }

  bool passes_through() const { return !holding_ && items_.empty(); }

  bool drop() {
    ++dropped_;
    return false;
  }

  // Removes the oldest message of `type` (any message when empty) and counts the
  // drop; false when there is none.
  bool remove_oldest_message(std::string_view type) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (!is_message(*it, type)) continue;
      const auto& m = std::get<OutboxMessage>(*it);
      if (m.type == "audio.frame") audio_seconds_ -= frame_seconds(m.payload);
      items_.erase(it);
      ++dropped_;
      return true;
    }
    return false;
  }

  void append(Item item) {
    items_.push_back(std::move(item));
    // Actions are never dropped, so a queue of actions may exceed the limit.
    while (static_cast<int64_t>(items_.size()) > max_items_ && remove_oldest_message("")) {
    }
  }

  bool holding_ = false;
  double max_audio_seconds_;
  int64_t max_items_;
  std::vector<Item> items_;
  double audio_seconds_ = 0;
  int64_t dropped_ = 0;
};

// The user-agent suffix of the phone and tablet client: "QuilletDesktop/<version>
// (ios; iPad)" or "(ios; iPhone)".
struct AppLabel {
  static std::string ios_user_agent_suffix(std::string_view version, bool is_pad);
};

}  // namespace quillet
