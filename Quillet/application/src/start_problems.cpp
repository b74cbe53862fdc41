/*
 * Words the messages for a start that can't go on: plain lines that end in a newline and, for a
 * folder, also a critical alert built from the same folder text and reason.
 */
#include "quillet/application/start_problems.h"

namespace quillet {

std::string alreadyRunningText() { return "quillet: Quillet is already running for this user.\n"; }

StartProblem folderProblem(const std::filesystem::path& folder, const std::string& reason) {
  // An empty path is left out, so neither text shows a gap.
  const std::string what = folder.empty() ? "its folder" : "its folder " + folder.string();
  StartProblem problem;
  problem.line = "quillet: can't make " + what + " (" + reason + "); Quillet needs it to start.\n";
  problem.alert.message = "Quillet cannot start";
  problem.alert.informative = "Quillet cannot make " + what + ": " + reason +
                              ".\n\nCheck that your home folder can be written to, then start Quillet again.";
  problem.alert.style = platform::Alert::Style::critical;
  problem.alert.buttons = {{"Quit", false}};
  return problem;
}

}  // namespace quillet
