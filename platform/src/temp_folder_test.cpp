// The tests' temporary folder goes even when a writer lets go of it late, as a web engine's
// processes do while they end.
#include "testing/temp_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;

// Writers keep adding files to the folder while it is being removed, for a while after the
// removal began, then let go (or stop once the folder is gone). The folder is gone once all
// are done, and its removal did not throw. A removal can win the race by chance, so there
// are a few rounds.
TEST(TempFolderTest, GoesEvenWhenAWriterLetsGoOfItLate) {
  for (int round = 0; round < 3; ++round) {
    auto folder = std::make_unique<testing::TempFolder>("quillet-late-writer");
    const fs::path path = folder->path();
    std::atomic<int> written{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
      writers.emplace_back([&, w] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
          const fs::path file = path / ("late-" + std::to_string(w) + "-" + std::to_string(n));
          const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
          if (fd < 0) break;  // the folder is gone
          ::close(fd);
          ++written;
        }
      });
    while (written < 100) std::this_thread::yield();
    EXPECT_NO_THROW(folder.reset());
    for (auto& writer : writers) writer.join();
    EXPECT_FALSE(fs::exists(path)) << "round " << round << ": left with " << written << " files written";
  }
}

}  // namespace
}  // namespace quillet::platform
