// Where the application's own files are, found from the running executable: an installed
// copy (<prefix>/bin/quillet beside <prefix>/lib/quillet and <prefix>/share) or the build
// tree (<build>/Quillet/quillet, or a test deeper down, below <build>/web-extensions).
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace quillet::platform {

// The desktop entry's file name: the application id, so that the launcher matches windows,
// badges and notifications to it.
inline constexpr std::string_view kDesktopEntryName = "com.quillet.desktop.desktop";

// The file of the web-process extension that carries page messages.
inline constexpr std::string_view kWebExtensionFileName = "libquillet-web-extension.so";

struct InstallLayout {
  std::filesystem::path executable;  // symbolic links resolved; empty when unknown
  // <prefix>/bin/<executable> with the desktop entry in <prefix>/share/applications and the
  // library folder <prefix>/lib/quillet, and not inside a temporary folder.
  bool installed = false;
  // The folder of the web-process extension: <prefix>/lib/quillet/web-extensions when it
  // exists, else, for a program outside a bin folder, the build tree's: the nearest
  // web-extensions folder holding the extension in a folder above the executable's; empty
  // when there is neither.
  std::filesystem::path webExtensions;
  // The application's shared data (help, tray icons): <prefix>/share/quillet when laid out as
  // an installed copy, also one inside a temporary folder; empty otherwise.
  std::filesystem::path sharedData;
};

// The layout around `executable`. A path under one of `temporaryFolders` is never installed.
InstallLayout installLayoutOf(const std::filesystem::path& executable,
                              const std::vector<std::filesystem::path>& temporaryFolders);

// The folders a copy run from counts as not installed: $TMPDIR (when absolute), /tmp,
// /var/tmp and /dev/shm.
std::vector<std::filesystem::path> temporaryFolders();

// The layout of this process (/proc/self/exe), with temporaryFolders() as the temporary
// folders.
const InstallLayout& thisInstallLayout();

}  // namespace quillet::platform
