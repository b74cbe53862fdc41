/*
 * Turns the loosely typed payloads of bridge messages into value types with bounded contents: the
 * page's state, the recording's state and a list of commands. Each field is read on its own, so
 * one that is absent or of another type falls back to a default or to none and leaves its
 * neighbours alone. A command or a recording action is dropped whole when its id or title is
 * unusable. An overlong id is refused, while most overlong display texts are shortened. Nothing is
 * kept between calls.
 */
#include "quillet/window/page_state.h"

#include <algorithm>
#include <array>

#include "quillet/graphemes.h"
#include "quillet/text.h"

namespace quillet {

namespace {

constexpr size_t kCommandIdCharacters = 80;
constexpr size_t kCommandTitleCharacters = 80;
constexpr size_t kPageTitleCharacters = 200;
constexpr size_t kLastLineCharacters = 300;
constexpr size_t kActionIdCharacters = 80;
constexpr size_t kActionTitleCharacters = 30;
constexpr size_t kStatusCharacters = 60;

constexpr std::array<std::string_view, 7> kGroups = {"file", "edit", "view", "go", "note", "meeting", "help"};
// Indexed by the numeric value of RecordingState::Phase in both directions, so the order here must
// follow the enum.
constexpr std::array<std::string_view, 4> kPhases = {"idle", "starting", "recording", "stopping"};

// Counts graphemes, not bytes: 300 two-byte letters pass a limit of 300 and take 600 bytes.
std::string cut(std::string_view text, size_t characters) { return std::string(grapheme_prefix(text, characters)); }

std::optional<std::string> cutOptional(const std::optional<std::string>& text, size_t characters) {
  if (!text) return std::nullopt;
  return cut(*text, characters);
}

// A text of 1 to `characters` characters, else none.
std::optional<std::string> boundedName(const Object& object, std::string_view key, size_t characters) {
  auto text = read_string(object, key);
  // Refuses instead of cutting, so an id that gets through is exactly the one the page sent.
  if (!text || text->empty() || !graphemes_at_most(*text, characters)) return std::nullopt;
  return text;
}

std::optional<RecordingState::Action> readAction(const Object* object) {
  if (object == nullptr) return std::nullopt;
  auto id = boundedName(*object, "id", kActionIdCharacters);
  auto title = read_string(*object, "title");
  // The prefix counts towards the 80 characters of the id, which leaves 72 for what follows
  // "meeting.".
  if (!id || !id->starts_with("meeting.") || !title || title->empty()) return std::nullopt;
  return RecordingState::Action{std::move(*id), cut(*title, kActionTitleCharacters)};
}

std::optional<std::string> readStatus(const Object& payload) {
  auto status = read_string(payload, "status");
  if (!status) return std::nullopt;
  // Trimming comes first, so leading blanks don't use up the 60 characters and a text of blanks
  // alone ends as none.
  std::string text = cut(trim_whitespace(*status), kStatusCharacters);
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::string_view rawValue(PageRole) { return "main"; }

std::optional<PageRole> pageRoleFromRaw(std::string_view text) {
  if (text == "main") return PageRole::main;
  return std::nullopt;
}

// There is no range check: a phase added to the enum needs its text in kPhases, or this reads past
// the array.
std::string_view rawValue(RecordingState::Phase phase) { return kPhases[static_cast<size_t>(phase)]; }

std::optional<RecordingState::Phase> recordingPhaseFromRaw(std::string_view text) {
  for (size_t i = 0; i < kPhases.size(); ++i) {
    if (kPhases[i] == text) return static_cast<RecordingState::Phase>(i);
  }
  return std::nullopt;
}

std::optional<PageCommand> PageCommand::fromItem(const Object& item) {
  auto id = boundedName(item, "id", kCommandIdCharacters);
  if (!id) return std::nullopt;
  auto title = read_string(item, "title");
  if (!title || title->empty()) return std::nullopt;
  PageCommand command{std::move(*id), cut(*title, kCommandTitleCharacters)};
  // A group that is unknown or not a text leaves the member's default in place and doesn't reject
  // the command.
  if (auto group = read_string(item, "group")) {
    for (std::string_view known : kGroups) {
      if (*group == known) command.group = std::move(*group);
    }
  }
  command.shortcut = read_string(item, "shortcut");
  // A command is enabled unless the page says false; `checked` stays optional, so "not checkable"
  // and "unchecked" remain distinct.
  command.enabled = read_bool(item, "enabled").value_or(true);
  command.checked = read_bool(item, "checked");
  return command;
}

std::vector<PageCommand> PageCommand::list(const BridgeMessage& message) {
  std::vector<PageCommand> commands;
  const Array* items = message.read_array("items");
  if (items == nullptr) return commands;
  // The limit counts elements looked at, not commands kept, so rejected elements use up places
  // too.
  const size_t looked_at = std::min(items->size(), kMaxCommands);
  for (size_t i = 0; i < looked_at; ++i) {
    const Object* item = (*items)[i].if_object();
    if (item == nullptr) continue;
    if (auto command = fromItem(*item)) commands.push_back(std::move(*command));
  }
  return commands;
}

PageState PageState::fromMessage(const BridgeMessage& message) {
  PageState state;
  // Comparing the optional with true makes an absent flag and a false one both come out false.
  state.signedIn = message.read_bool("signedIn") == true;
  state.route = Route::from_payload(message.read_object("route"));
  state.title = cut(message.read_string("title").value_or(""), kPageTitleCharacters);
  state.canGoBack = message.read_bool("canGoBack") == true;
  state.canGoForward = message.read_bool("canGoForward") == true;
  state.recording = message.read_bool("recording") == true;
  if (const Object* copy = message.read_object("copy")) {
    const int64_t notes = read_int(*copy, "notes").value_or(0);
    // A count below 1 becomes 0, so -4 notes are stored as 0.
    state.copy = CopyState{read_bool(*copy, "ready") == true, read_bool(*copy, "stale") == true, notes >= 1 ? notes : 0};
  }
  return state;
}

RecordingState RecordingState::fromMessage(const BridgeMessage& message, std::chrono::system_clock::time_point now) {
  RecordingState state;
  if (auto phase = message.read_string("state")) state.phase = recordingPhaseFromRaw(*phase).value_or(Phase::idle);
  state.title = message.read_string("title");
  state.elapsed = message.read_double("elapsed").value_or(0);
  state.paused = message.read_bool("paused") == true;
  if (const Object* levels = message.read_object("levels")) {
    for (const auto& [name, value] : *levels) {
      // Reading through read_double turns a whole number such as 1 into 1.0 and skips a level that
      // is no number.
      if (auto level = read_double(*levels, name)) state.levels.emplace(name, *level);
    }
  }
  state.lastLine = cutOptional(message.read_string("lastLine"), kLastLineCharacters);
  state.action = readAction(message.read_object("action"));
  // Needs the phase read above; in any other phase a status in the payload is ignored.
  if (state.phase == Phase::stopping) state.status = readStatus(message.payload);
  state.receivedAt = now;
  return state;
}

}  // namespace quillet
