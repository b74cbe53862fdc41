/*
 * Checks the command line as tables of arguments and expected results: runs, printed answers and
 * refusals, then the layout of the help and the messages about a missing display. The parser is a
 * plain function of its arguments, so no window, display or process is needed. Expected texts are
 * mostly written out in full, so a change of wording in the messages has to be made here too.
 */
#include "quillet/application/command_line.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

using Args = std::vector<std::string>;

// The repeated --background shows that giving an option twice is harmless, and the last case that
// an empty argument list still runs.
TEST(CommandLine, RunsWithItsOwnOptionsAndHandsTheToolkitNone) {
  struct Case {
    Args args;
    bool background;
  } cases[] = {
      {{"quillet"}, false},
      {{"/usr/bin/quillet", "--background"}, true},
      {{"quillet", "--no-install", "--login-item"}, false},
      {{"quillet", "--login-item", "--background", "--no-install", "--background"}, true},
      {{"quillet", "--background", "--"}, true},
      {{}, false},
  };
  for (const Case& c : cases) {
    const CommandLine line = parseCommandLine(c.args, "1.2.3", "45");
    // back() is undefined on an empty list, and one case has no arguments at all.
    const std::string shown = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_TRUE(line.run) << shown;
    EXPECT_EQ(line.launch.background, c.background) << shown;
    // The program name is kept just as it was given, path included, while the options after it are
    // left out.
    EXPECT_EQ(line.toolkitArgs, Args{c.args.empty() ? "quillet" : c.args.front()}) << shown;
    EXPECT_EQ(line.output, "") << shown;
  }
}

// Order decides: --version before --bogus prints the version and the bad option is never reached,
// whereas --bogus before --help is refused. Abbreviations such as --vers and values such as
// --background=yes are unknown options, because only whole words match.
TEST(CommandLine, AnswersVersionAndHelpOrRefusesInTheOrderGiven) {
  const std::string version = "Quillet 1.2.3 (45)\n";
  const std::string help = helpText();
  struct Case {
    Args args;
    int status;
    bool error;
    std::string output;  // exact, or the error's first line
  } cases[] = {
      {{"quillet", "--version"}, 0, false, version},
      {{"quillet", "--background", "--version", "--bogus"}, 0, false, version},
      {{"quillet", "--help"}, 0, false, help},
      {{"quillet", "-h", "--version"}, 0, false, help},
      {{"quillet", "--bogus"}, 2, true, "quillet: unknown option '--bogus'"},
      {{"quillet", "--bogus", "--help"}, 2, true, "quillet: unknown option '--bogus'"},
      {{"quillet", "--background=yes"}, 2, true, "quillet: unknown option '--background=yes'"},
      {{"quillet", "--vers"}, 2, true, "quillet: unknown option '--vers'"},
      {{"quillet", "-v"}, 2, true, "quillet: unknown option '-v'"},
      // Options of the toolkit are not passed on either: the help lists every option taken.
      {{"quillet", "--gapplication-service"}, 2, true, "quillet: unknown option '--gapplication-service'"},
      {{"quillet", "--display=:1"}, 2, true, "quillet: unknown option '--display=:1'"},
      {{"quillet", "notes.txt"}, 2, true, "quillet: unexpected argument 'notes.txt': Quillet opens no files"},
      {{"quillet", "-"}, 2, true, "quillet: unexpected argument '-': Quillet opens no files"},
      {{"quillet", ""}, 2, true, "quillet: unexpected argument '': Quillet opens no files"},
      {{"quillet", "--", "--version"}, 2, true, "quillet: unexpected argument '--version': Quillet opens no files"},
      // What is echoed cannot drive the terminal.
      {{"quillet", "--\x1b]0;pwned\x07"}, 2, true, "quillet: unknown option '--?]0;pwned?'"},
  };
  for (const Case& c : cases) {
    const CommandLine line = parseCommandLine(c.args, "1.2.3", "45");
    const std::string shown = c.args.back();
    EXPECT_FALSE(line.run) << shown;
    EXPECT_EQ(line.exitStatus, c.status) << shown;
    EXPECT_EQ(line.outputIsError, c.error) << shown;
    if (c.error) {
      // The table holds the first line only; the hint that follows is the same for each refusal
      // and is added here.
      EXPECT_EQ(line.output, c.output + "\nTry 'quillet --help' to see the options.\n") << shown;
    } else {
      EXPECT_EQ(line.output, c.output) << shown;
    }
  }
}

TEST(CommandLine, HelpListsEveryOptionItTakesWithinEightyColumns) {
  const std::string& help = helpText();
  for (const char* option : {"--background", "--no-install", "--version", "--help", "-h,"}) {
    // The spaces on both sides make sure the whole option is found and not part of a longer word.
    // "-h," carries its comma because the help lists it as "-h, --help".
    EXPECT_NE(help.find(std::string(" ") + option + " "), std::string::npos) << option;
  }
  size_t start = 0;
  while (start < help.size()) {
    const size_t end = help.find('\n', start);
    // Has to stop the test: with no line feed found, `end + 1` would wrap round to 0 and the loop
    // would start over for ever.
    ASSERT_NE(end, std::string::npos) << "the help ends with a line feed";
    // The length leaves out the line feed and counts bytes, which equals columns as long as the
    // help is plain ASCII.
    EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
    start = end + 1;
  }
}

TEST(CommandLine, NoDisplayIsOneLineThatSaysWhichDisplayFailed) {
  EXPECT_EQ(noDisplayText(nullptr, nullptr),
            "quillet: there is no display (neither DISPLAY nor WAYLAND_DISPLAY is set); Quillet needs one.\n");
  EXPECT_EQ(noDisplayText("", ""), noDisplayText(nullptr, nullptr));
  EXPECT_EQ(noDisplayText(":99", nullptr), "quillet: can't open the display (DISPLAY=:99); Quillet needs one.\n");
  // With both set, both are named, Wayland first.
  EXPECT_EQ(noDisplayText(":99", "wayland-1"),
            "quillet: can't open the display (WAYLAND_DISPLAY=wayland-1, DISPLAY=:99); Quillet needs one.\n");
  // The line feed in the value becomes '?', which keeps the message on one line, and the empty
  // Wayland value is not mentioned.
  EXPECT_EQ(noDisplayText("\n:1", ""), "quillet: can't open the display (DISPLAY=?:1); Quillet needs one.\n");
}

}  // namespace
}  // namespace quillet
