// What the page reports about itself over the bridge: its state ("state"), the
// commands it offers to the native menus ("commands") and its meeting capture as
// the user sees it ("recording"). Reading never fails: a missing or mistyped
// value takes its default, and only a command item can be rejected as a whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/bridge_message.h"
#include "quillet/route.h"

namespace quillet {

enum class PageRole { main };
std::string_view rawValue(PageRole role);
std::optional<PageRole> pageRoleFromRaw(std::string_view text);

struct PageCommand {
  std::string id;                       // 1 to 80 characters
  std::string title;                    // not empty, at most 80 characters
  std::string group = "note";           // file, edit, view, go, note, meeting or help
  std::optional<std::string> shortcut;  // as sent; resolved by the menu builder
  bool enabled = true;
  std::optional<bool> checked;

  static constexpr size_t kMaxCommands = 200;

  // One item of the "items" list; none without a usable id and title.
  static std::optional<PageCommand> fromItem(const Object& item);
  // The commands of a "commands" event, in the page's order, from the first 200
  // elements of "items" only.
  static std::vector<PageCommand> list(const BridgeMessage& message);

  friend bool operator==(const PageCommand&, const PageCommand&) = default;
};

struct PageState {
  struct CopyState {
    bool ready = false;
    bool stale = false;
    int64_t notes = 0;  // at least 1, else 0
    friend bool operator==(const CopyState&, const CopyState&) = default;
  };

  bool signedIn = false;
  std::optional<Route> route;
  std::string title;  // at most 200 characters
  bool canGoBack = false;
  bool canGoForward = false;
  bool recording = false;
  std::optional<CopyState> copy;

  static PageState fromMessage(const BridgeMessage& message);

  friend bool operator==(const PageState&, const PageState&) = default;
};

struct RecordingState {
  enum class Phase { idle, starting, recording, stopping };

  // An extra button the page asks the recording pill to show.
  struct Action {
    std::string id;     // begins with "meeting.", at most 80 characters
    std::string title;  // not empty, at most 30 characters
    friend bool operator==(const Action&, const Action&) = default;
  };

  Phase phase = Phase::idle;
  std::optional<std::string> title;
  double elapsed = 0;  // seconds
  bool paused = false;
  std::map<std::string, double> levels;
  std::optional<std::string> lastLine;  // at most 300 characters
  std::optional<Action> action;
  std::optional<std::string> status;  // only while stopping; at most 60 characters
  std::chrono::system_clock::time_point receivedAt = std::chrono::system_clock::now();

  // A capture runs in every phase but idle.
  bool isRunning() const { return phase != Phase::idle; }

  static RecordingState fromMessage(const BridgeMessage& message,
                                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  friend bool operator==(const RecordingState&, const RecordingState&) = default;
};

std::string_view rawValue(RecordingState::Phase phase);
std::optional<RecordingState::Phase> recordingPhaseFromRaw(std::string_view text);

}  // namespace quillet
