/*
 * Turns the process's arguments into one decision: run with certain launch options, or print
 * something and exit with a status. The arguments are read from left to right, and the first one
 * that asks for text or can't be accepted settles the result, so later ones are not looked at.
 * Text taken from the arguments or the environment has its control characters replaced before it
 * goes into a message. Nothing here prints or exits; the caller acts on the returned value.
 */
#include "quillet/application/command_line.h"

#include "quillet/platform/login_item.h"

namespace quillet {
namespace {

// `arg` fit to be echoed on a terminal: control characters (an escape sequence could change
// the terminal) shown as '?'.
std::string printable(const std::string& arg) {
  std::string out = arg;
  for (char& c : out) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // control characters, which would spoil UTF-8 text.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

CommandLine refuse(const std::string& what) {
  CommandLine out;
  out.run = false;
  out.output = "quillet: " + what + "\nTry 'quillet --help' to see the options.\n";
  out.outputIsError = true;
  out.exitStatus = kUsageErrorStatus;
  return out;
}

CommandLine print(std::string text) {
  CommandLine out;
  out.run = false;
  out.output = std::move(text);
  return out;
}

}  // namespace

std::string versionText(const std::string& version, const std::string& build) {
  return "Quillet " + version + " (" + build + ")\n";
}

const std::string& helpText() {
  static const std::string text =
      "Usage: quillet [OPTION]...\n"
      "Quillet hosts the Quillet notes application in its own window, notices calls\n"
      "and transcribes meetings on this computer.\n"
      "\n"
      "Options:\n"
      "  --background   start without showing the window\n"
      "  --no-install   accepted for compatibility; has no effect on Linux\n"
      "  --version      print the name and version, then exit\n"
      "  -h, --help     print this help, then exit\n";
  return text;
}

std::string noDisplayText(const char* display, const char* wayland) {
  // A variable that is set but empty counts as not set.
  const bool hasDisplay = display && *display;
  const bool hasWayland = wayland && *wayland;
  if (!hasDisplay && !hasWayland) {
    return "quillet: there is no display (neither DISPLAY nor WAYLAND_DISPLAY is set); Quillet needs one.\n";
  }
  std::string named;
  if (hasWayland) named = "WAYLAND_DISPLAY=" + printable(wayland);
  if (hasDisplay) named += (named.empty() ? "" : ", ") + std::string("DISPLAY=") + printable(display);
  return "quillet: can't open the display (" + named + "); Quillet needs one.\n";
}

CommandLine parseCommandLine(const std::vector<std::string>& args, const std::string& version,
                             const std::string& build) {
  CommandLine out;
  // The toolkit gets the program name alone, with "quillet" standing in when even that is absent;
  // the loop below then has nothing to read.
  out.toolkitArgs = {args.empty() ? std::string("quillet") : args.front()};
  bool optionsEnded = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The empty check must come before front(), which is undefined on an empty string. After "--"
    // everything is refused, including a second "--"; a lone "-" is treated as a file name.
    if (optionsEnded || arg.empty() || arg.front() != '-' || arg == "-") {
      return refuse("unexpected argument '" + printable(arg) + "': Quillet opens no files");
    }
    if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--background") {
      out.launch.background = true;
    } else if (arg == "--no-install" || arg == platform::kLoginItemArgument) {
      // --no-install: there is no folder to install into. The login entry's mark is read
      // from the process's arguments at start-up.
    } else if (arg == "--version") {
      return print(versionText(version, build));
    } else if (arg == "--help" || arg == "-h") {
      return print(helpText());
    } else {
      return refuse("unknown option '" + printable(arg) + "'");
    }
  }
  return out;
}

}  // namespace quillet
