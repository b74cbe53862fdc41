// A fresh folder under /tmp for one test, removed with everything in it when it goes away.
#pragma once

#include <filesystem>
#include <string>

namespace quillet::platform::testing {

class TempFolder {
 public:
  // Makes /tmp/<prefix>-XXXXXX; aborts the test process when /tmp is unusable.
  explicit TempFolder(const std::string& prefix = "quillet-test");
  // Removes the folder; never throws. A writer that lets go of it a moment late (a helper
  // process still ending) can add a file while it is being removed, which fails the
  // removal: it is tried again for a few seconds before the folder is left behind.
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Reads a whole file; empty when it cannot be read.
std::string readFileText(const std::filesystem::path& path);
// Writes a whole file, replacing it.
void writeFileText(const std::filesystem::path& path, const std::string& text);

}  // namespace quillet::platform::testing
