#include "testing/temp_folder.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace quillet::platform::testing {

namespace {

// About five seconds of attempts, 50 ms apart.
constexpr int kRemovalAttempts = 100;

}  // namespace

TempFolder::TempFolder(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = tmpl;
}

TempFolder::~TempFolder() {
  for (int attempt = 0;; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    // Only a folder that something wrote into (or removed from) meanwhile is worth another try.
    const bool raced = ec == std::errc::directory_not_empty || ec == std::errc::no_such_file_or_directory;
    if (!raced || attempt == kRemovalAttempts) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string readFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFileText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace quillet::platform::testing
