// Starting the application when the user logs in.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "quillet/platform/status.h"

namespace quillet::platform {

// The values are the ones the start-up log line prints ("Start at login: on (1)").
enum class LoginItemStatus { notRegistered = 0, enabled = 1 };

// The argument the login entry puts after the executable, so that start-up can tell a launch
// at login from one by the user.
inline constexpr std::string_view kLoginItemArgument = "--login-item";

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual LoginItemStatus status() const = 0;
  // Makes the application start at the next login; replaces an entry that was switched off.
  virtual Status registerItem() = 0;
  // Removes the entry; nothing to remove is success.
  virtual Status unregisterItem() = 0;
};

// The XDG autostart entry of the application: a desktop entry that starts `executable` with
// kLoginItemArgument. Enabled while the file exists and neither hides itself ("Hidden=true")
// nor is switched off by the desktop ("X-GNOME-Autostart-enabled=false").
class AutostartLoginItem final : public LoginItem {
 public:
  AutostartLoginItem(std::filesystem::path entryFile, std::filesystem::path executable);

  // $XDG_CONFIG_HOME/autostart/quillet.desktop ($HOME/.config/... without it; an empty
  // path, which fails to register, without either) for this process's executable with
  // symbolic links resolved.
  static std::unique_ptr<AutostartLoginItem> forThisProcess();

  LoginItemStatus status() const override;
  Status registerItem() override;
  Status unregisterItem() override;

  const std::filesystem::path& entryFile() const { return entryFile_; }

 private:
  std::filesystem::path entryFile_;
  std::filesystem::path executable_;
};

}  // namespace quillet::platform
