#include "quillet/platform/install_layout.h"

#include <cstdlib>
#include <system_error>

namespace quillet::platform {

namespace fs = std::filesystem;

namespace {

bool isFolder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Whether `path` is `folder` or lies inside it; both compared with links resolved.
bool inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(folder, ec);
  if (ec || root.empty() || !root.is_absolute()) return false;
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// A program of the build tree (the executable, a test or a benchmark, at any depth below the
// tree's top) finds the tree's extension folder among the folders above its own: the nearest
// one whose web-extensions folder holds the extension.
fs::path buildTreeExtensions(const fs::path& executableFolder) {
  for (fs::path above = executableFolder.parent_path(); !above.empty(); above = above.parent_path()) {
    if (isFile(above / "web-extensions" / kWebExtensionFileName)) return above / "web-extensions";
    if (above == above.root_path()) break;
  }
  return {};
}

}  // namespace

InstallLayout installLayoutOf(const fs::path& executable, const std::vector<fs::path>& temporaryFolders) {
  InstallLayout layout;
  std::error_code ec;
  layout.executable = fs::weakly_canonical(executable, ec);
  if (ec || layout.executable.empty() || !layout.executable.is_absolute()) return {};
  const fs::path folder = layout.executable.parent_path();
  const fs::path prefix = folder.parent_path();
  const fs::path library = prefix / "lib" / "quillet";
  if (isFolder(library / "web-extensions")) {
    layout.webExtensions = library / "web-extensions";
  } else if (folder.filename() != "bin") {
    layout.webExtensions = buildTreeExtensions(folder);
  }
  const bool laidOut = folder.filename() == "bin" && isFolder(library) &&
                       isFile(prefix / "share" / "applications" / kDesktopEntryName);
  if (!laidOut) return layout;
  layout.sharedData = prefix / "share" / "quillet";
  layout.installed = true;
  for (const fs::path& temporary : temporaryFolders) {
    if (!temporary.empty() && inside(layout.executable, temporary)) layout.installed = false;
  }
  return layout;
}

std::vector<fs::path> temporaryFolders() {
  std::vector<fs::path> temporary = {"/tmp", "/var/tmp", "/dev/shm"};
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp == '/') temporary.emplace_back(tmp);
  return temporary;
}

const InstallLayout& thisInstallLayout() {
  static const InstallLayout layout = [] {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? InstallLayout{} : installLayoutOf(exe, temporaryFolders());
  }();
  return layout;
}

}  // namespace quillet::platform
