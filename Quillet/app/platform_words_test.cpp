// The words users read: no text of the application names a Mac facility or shows a Mac
// modifier glyph, and every text that names a facility of this computer says what Linux has
// (the sound server, the system tray, the launcher, the desktop's settings). The texts are
// read from the sources as the compiler joins them, so a new text is covered without a list.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace quillet {
namespace {

namespace fs = std::filesystem;

// One text as a user could read it, with the place where it starts, so that a failing check can
// point at it.
struct Literal {
  std::string file;
  int line = 0;
  std::string text;  // adjacent literals joined, escapes decoded
};

void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: for U+2026 they are 0xE0|2 = E2, 0x80|0 = 80 and
    // 0x80|0x26 = A6.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The string literals of one C++ source, with comments and character literals skipped.
std::vector<Literal> literalsOf(const fs::path& path) {
  // A file that cannot be opened reads as empty and gives no literals; no error is raised here.
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string s = buffer.str();
  std::vector<Literal> out;
  size_t i = 0;
  int line = 1;
  bool joining = false;  // only white space and comments since the last literal
  // Reads at most `count` hexadecimal digits from `from`, stopping early at another character or
  // the end of the source. `used` tells the caller how many digits to step over.
  auto hexValue = [&](size_t from, size_t count, size_t* used) {
    uint32_t v = 0;
    size_t n = 0;
    while (n < count && from + n < s.size() && std::isxdigit(static_cast<unsigned char>(s[from + n]))) {
      v = v * 16 + static_cast<uint32_t>(std::stoi(std::string(1, s[from + n]), nullptr, 16));
      ++n;
    }
    *used = n;
    return v;
  };
  while (i < s.size()) {
    const char c = s[i];
    // Newlines met between tokens are counted here. The branches that jump over several lines at
    // once, block comments and raw strings, must add their own or later line numbers drift.
    if (c == '\n') ++line;
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (s.compare(i, 2, "//") == 0) {
      // Stops on the newline itself, not after it, so that the next pass counts the line.
      i = s.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (s.compare(i, 2, "/*") == 0) {
      const size_t end = s.find("*/", i + 2);
      // An unclosed comment has `end` at npos; the bound keeps the count inside the source, and
      // the scan then finishes at its end.
      for (size_t k = i; k < std::min(end, s.size()); ++k) line += s[k] == '\n';
      i = end == std::string::npos ? s.size() : end + 2;
      continue;
    }
    // A quote right after a letter or digit is taken as a digit separator, as in 1'000, and passed
    // over as an ordinary character. Treating it as an opening quote would swallow the code up to
    // the next one.
    if (c == '\'' && (i == 0 || !std::isalnum(static_cast<unsigned char>(s[i - 1])))) {
      for (++i; i < s.size() && s[i] != '\''; ++i) {
        // Steps over the escaped character, so '\'' does not end at its middle quote. Skipping
        // whole character literals also keeps the quote in '"' from opening a string.
        if (s[i] == '\\') ++i;
      }
      ++i;
      joining = false;
      continue;
    }
    // An R that ends a longer word is not taken as a raw prefix.
    const bool raw = c == 'R' && i + 1 < s.size() && s[i + 1] == '"' &&
                     (i == 0 || !std::isalnum(static_cast<unsigned char>(s[i - 1])));
    if (c == '"' || raw) {
      std::string text;
      const int startLine = line;
      if (raw) {
        const size_t open = s.find('(', i + 2);
        // The closing mark repeats the delimiter between the quote and the parenthesis: R"js(x)js"
        // has the delimiter js and ends at )js", so a plain )" inside the text does not end it.
        const std::string close = ")" + s.substr(i + 2, open - i - 2) + "\"";
        const size_t end = s.find(close, open);
        // Raw text is taken as it stands, since a backslash has no special meaning in it.
        text = s.substr(open + 1, end - open - 1);
        for (char t : text) line += t == '\n';
        i = end + close.size();
      } else {
        for (++i; i < s.size() && s[i] != '"'; ++i) {
          if (s[i] != '\\') {
            text += s[i];
            continue;
          }
          // Moves to the character after the backslash, so an escaped quote is added as text and
          // does not end the loop.
          const char e = s[++i];
          size_t used = 0;
          switch (e) {
            case 'n': text += '\n'; break;
            case 't': text += '\t'; break;
            // Adds the value as a single byte, so a glyph spelled \xE2\x8C\x98 builds up its UTF-8
            // bytes one by one. Advancing by `used` leaves `i` on the last digit, and the loop's
            // own step moves past it.
            case 'x': text += static_cast<char>(hexValue(i + 1, 2, &used)); i += used; break;
            // Here the value is a code point, not a byte, and has to be encoded.
            case 'u': appendUtf8(text, hexValue(i + 1, 4, &used)); i += used; break;
            case 'U': appendUtf8(text, hexValue(i + 1, 8, &used)); i += used; break;
            // The other escapes keep the character after the backslash, which is right for \" and
            // \\.
            default: text += e;
          }
        }
        ++i;
      }
      // A joined piece keeps the line of the first one, so a failure points at where the whole
      // text begins.
      if (joining && !out.empty()) {
        out.back().text += text;
      } else {
        out.push_back({path.string(), startLine, text});
      }
      joining = true;
      continue;
    }
    // Code between two literals separates them. Quoted include names are collected too, but the #
    // of the next directive keeps them from running together.
    joining = false;
    ++i;
  }
  return out;
}

// Every source that makes the application's texts; tests, doubles and tools stay out.
std::vector<Literal> applicationLiterals() {
  std::vector<Literal> all;
  const fs::path root = QUILLET_SOURCE_DIR;
  for (const char* folder : {"Quillet/base", "Quillet/animation", "Quillet/window", "Quillet/speech", "Quillet/capture",
                             "Quillet/web-services", "Quillet/application", "Quillet/settings", "Quillet/app",
                             "Quillet/gtk", "platform/src", "platform/include", "platform/webkit", "audio-kit/src",
                             "audio-kit/include",
                             "core-logic/src", "core-logic/include", "LarkspurVoice/src", "LarkspurVoice/include"}) {
    // Throws when a folder of the list does not exist, so a renamed folder cannot drop out of the
    // scan unnoticed.
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const fs::path& p = entry.path();
      const std::string name = p.filename().string();
      if (p.string().find("/testing/") != std::string::npos) continue;
      if (p.extension() != ".cpp" && p.extension() != ".h") continue;
      if (name.ends_with("_test.cpp") || name.ends_with("_fuzz.cpp")) continue;
      for (Literal& l : literalsOf(p)) {
        // Replaces the full path with one relative to the source root, the form in which the cases
        // below name their files.
        l.file = fs::relative(p, root).string();
        all.push_back(std::move(l));
      }
    }
  }
  return all;
}

// Whether one joined literal of exactly `file` contains `text`. A sentence put together at run
// time from several literals can only be matched by a part that lies within one of them.
bool holds(const std::vector<Literal>& literals, const std::string& file, const std::string& text) {
  for (const Literal& l : literals) {
    if (l.file == file && l.text.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(PlatformWords, NoTextNamesAMacFacilityOrShowsAMacGlyph) {
  const std::vector<Literal> literals = applicationLiterals();
  // Without this an empty scan would pass, as the loop below would have nothing to check.
  ASSERT_GT(literals.size(), 1000u);  // the scan read the sources
  // Wire values keep their lower-case "macos"; the words below are what users would read.
  const std::regex mac(
      "\\bmacOS\\b|\\bMacs?\\b|\\bDock\\b|[Mm]enu [Bb]ar|\\bFinder\\b|System (Settings|Preferences)|Applications "
      "folder|Apple|Login Items|Reduce Motion|Privacy & Security|Full Screen|Match Style|\xE2\x8C\x98|\xE2\x8C\xA5|\xE2\x8C\x83|\xE2\x87\xA7");
  // The match is case-sensitive and the short names need word boundaries: "Mac" and "Macs" are
  // caught but "Machine" is not, and "Full Screen" is caught while "Fullscreen" passes. The loop
  // goes on after a hit, so one run lists every offending text.
  for (const Literal& l : literals) {
    EXPECT_FALSE(std::regex_search(l.text, mac)) << l.file << ":" << l.line << ": " << l.text;
  }
}

// Each text that names a facility of the computer, with the file that holds it: the Linux
// words stay where they are.
TEST(PlatformWords, TextsNamingAFacilityUseTheLinuxWords) {
  const std::vector<Literal> literals = applicationLiterals();
  // `text` is a fragment that must appear letter for letter, so rewording a message or moving it
  // to another file means changing its case here too.
  struct Case {
    const char* file;
    const char* text;
  } cases[] = {
      {"Quillet/window/src/offline_view_model.cpp", "Quillet will reconnect when this computer is back online."},
      {"Quillet/base/src/app_info.cpp", "?subject=Quillet%20for%20Linux"},
      {"Quillet/application/src/app_broadcasts.cpp", "The sound server refused access to system audio, so only your microphone"},
      {"Quillet/application/src/app_offers.cpp", "They are turned off for Quillet: turn them on in the desktop's settings."},
      {"Quillet/application/src/app_offers.cpp", "Open Desktop Settings"},
      {"Quillet/settings/src/general_settings.cpp", "manage it with the startup applications in the desktop's settings."},
      {"Quillet/settings/include/quillet/settings/general_settings.h", "No notification server is running, so Quillet can't tell you"},
      {"Quillet/settings/include/quillet/settings/general_settings.h", "as when the desktop's animations are off."},
      {"Quillet/gtk/settings/general_pane.cpp", "Keep Quillet running in the system tray when its window is closed"},
      {"Quillet/gtk/settings/general_pane.cpp", "Show Quillet in the system tray"},
      {"Quillet/gtk/settings/general_pane.cpp", "Show today's open tasks on the launcher icon"},
      {"Quillet/capture/src/meeting_audio.cpp", "Quillet listens to your computer's audio output through the sound server."},
      {"Quillet/capture/src/meeting_audio.cpp", "model_error:No speech model is available on this computer."},
      {"Quillet/settings/src/meeting_settings.cpp", "not available on Linux"},
      {"Quillet/settings/include/quillet/settings/meeting_settings.h", "No sound server is reachable, so Quillet"},
      {"Quillet/settings/include/quillet/settings/meeting_settings.h", "this build of Quillet neither includes it"},
      {"Quillet/speech/include/quillet/speech/model_errors.h", "This build of Quillet can't download "},
      {"Quillet/settings/src/meeting_settings.cpp", "Remove More Accurate from this computer?"},
      {"Quillet/speech/src/model_store.cpp", "Not available on Linux."},
      {"Quillet/settings/include/quillet/settings/meeting_settings.h", "on this computer, with Smaller, built into Quillet"},
      {"Quillet/speech/include/quillet/speech/parakeet_transcriber.h", "More Accurate isn't downloaded on this computer yet."},
      {"audio-kit/src/system_audio_capture.cpp", "The sound server refused access to system audio."},
      {"audio-kit/src/helper_protocol.cpp", "The sound server has not yet let "},
      {"platform/src/pulse_system_audio.cpp", "The sound server refused access to the output's monitor."},
      {"core-logic/src/self_hosted_ai_answer.cpp", "Self-hosted is for a server on this computer or your local network"},
      {"core-logic/src/self_hosted_ai_answer.cpp", " on this computer or your local network. Check the API base URL"},
      {"core-logic/src/self_hosted_ai_answer.cpp", "This computer doesn't trust "},
      {"core-logic/src/self_hosted_ai_answer.cpp", "Check that this computer is connected to the network"},
      {"LarkspurVoice/src/tts_playback.cpp", "as it is when the computer is asleep."},
      // The menus name the window states and the plain paste as the desktop does.
      {"Quillet/application/src/menu_builder.cpp", "Maximize"},
      {"Quillet/application/src/menu_builder.cpp", "Fullscreen"},
      {"Quillet/application/src/app_controller.cpp", "Leave Fullscreen"},
      {"Quillet/application/src/menu_builder.cpp", "Paste as Plain Text"},
  };
  // Each missing wording is reported by itself, with the file where it was expected.
  for (const Case& c : cases) EXPECT_TRUE(holds(literals, c.file, c.text)) << c.file << ": " << c.text;
  // Wire values stay as the page and browser peers know them.
  EXPECT_TRUE(holds(literals, "Quillet/speech/src/speech_shared.cpp", " (macos)"));
}

}  // namespace
}  // namespace quillet
