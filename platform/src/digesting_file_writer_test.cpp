#include "quillet/platform/digesting_file_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "testing/http_test_server.h"
#include "testing/temp_folder.h"

namespace quillet::platform {
namespace {

using testing::TempFolder;

// What the digest saw, in order; fails the test when two calls overlap.
struct Recorder {
  std::string seen;
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  void operator()(std::string_view piece) {
    if (inside.exchange(true)) ++overlaps;
    seen.append(piece);
    inside = false;
  }
};

int openNew(const std::filesystem::path& file) { return ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644); }

std::int64_t sizeOf(const std::filesystem::path& file) {
  struct stat st{};
  return ::stat(file.c_str(), &st) == 0 ? st.st_size : -1;
}

// Appends of every size against pieces of several sizes, with many more pieces than are kept
// for the digest: the file and the digest each get every byte once, in order, and the digest
// is never called on two threads at once (the helper's and the caller's calls take turns:
// tiny pieces arrive faster than the helper can take them).
TEST(DigestingFileWriterTest, TheFileAndTheDigestGetEveryByteInOrder) {
  const std::string bytes = testing::patternBody(3 << 20);
  TempFolder folder{"quillet-writer"};
  struct Case {
    std::size_t piece;
    std::size_t append;
    std::size_t total;
  };
  for (const Case& c : {Case{65536, 1, 200000}, Case{65536, 4095, bytes.size()}, Case{65536, 262144, bytes.size()},
                        Case{1, 7, 20000}, Case{1000, 999, 999 * 300}, Case{65536, 65536, 0}}) {
    const auto file = folder.path() / ("out-" + std::to_string(c.piece) + "-" + std::to_string(c.append));
    const int fd = openNew(file);
    ASSERT_GE(fd, 0);
    Recorder digest;
    DigestingFileWriter writer(fd, std::ref(digest), c.piece);
    for (std::size_t at = 0; at < c.total; at += c.append)
      ASSERT_TRUE(writer.append(std::string_view(bytes).substr(at, std::min(c.append, c.total - at))));
    const auto outcome = writer.finish();
    ::close(fd);
    const std::string expected = bytes.substr(0, c.total);
    EXPECT_FALSE(outcome.error) << c.piece << "/" << c.append;
    EXPECT_EQ(outcome.written, std::int64_t(expected.size())) << c.piece << "/" << c.append;
    EXPECT_TRUE(testing::readFileText(file) == expected) << c.piece << "/" << c.append;
    EXPECT_TRUE(digest.seen == expected) << c.piece << "/" << c.append;
    EXPECT_EQ(digest.overlaps, 0) << c.piece << "/" << c.append;
  }
}

// The helper is held inside its first digest call: the caller writes ahead only as far as
// the pieces kept for the digest reach (64 pieces), then waits instead of overwriting a
// piece not yet digested; released, both finish with every byte in order.
TEST(DigestingFileWriterTest, TheCallerWaitsForADigestThatFallsBehind) {
  const std::string bytes = testing::patternBody(100 * 1000);
  TempFolder folder{"quillet-writer"};
  const auto file = folder.path() / "held";
  const int fd = openNew(file);
  ASSERT_GE(fd, 0);
  const auto caller = std::this_thread::get_id();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  Recorder digest;
  auto onPiece = [&](std::string_view piece) {
    if (std::this_thread::get_id() != caller && !held.exchange(true)) released.wait();
    digest(piece);
  };
  constexpr std::size_t kPiece = 1000;
  std::future<DigestingFileWriter::Outcome> done;
  {
    DigestingFileWriter writer(fd, onPiece, kPiece);
    // One piece: too few for the caller to digest itself, so the helper takes it.
    const std::size_t at = kPiece;
    writer.append(std::string_view(bytes).substr(0, at));
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!held && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    ASSERT_TRUE(held.load());
    done = std::async(std::launch::async, [&] {
      writer.append(std::string_view(bytes).substr(at));
      return writer.finish();
    });
    while (sizeOf(file) < std::int64_t(64 * kPiece) && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::yield();
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(sizeOf(file), std::int64_t(64 * kPiece)) << "the pieces the digest still needs, and no more";
    release.set_value();
    const auto outcome = done.get();
    EXPECT_EQ(outcome.written, std::int64_t(bytes.size()));
  }
  ::close(fd);
  EXPECT_TRUE(testing::readFileText(file) == bytes);
  EXPECT_TRUE(digest.seen == bytes);
  EXPECT_EQ(digest.overlaps, 0);
}

// A writer dropped before finish() (a transfer that failed) leaves whole pieces only; a
// write that fails stops the writing and is reported.
TEST(DigestingFileWriterTest, DroppedWritersLeaveWholePiecesAndWriteErrorsAreReported) {
  const std::string bytes = testing::patternBody(10000);
  TempFolder folder{"quillet-writer"};
  const auto file = folder.path() / "dropped";
  const int fd = openNew(file);
  ASSERT_GE(fd, 0);
  {
    DigestingFileWriter writer(fd, nullptr, 4096);
    EXPECT_TRUE(writer.append(bytes));
    EXPECT_EQ(writer.written(), 8192);
  }
  ::close(fd);
  EXPECT_EQ(sizeOf(file), 8192);

  const int readOnly = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  DigestingFileWriter writer(readOnly, nullptr, 4096);
  EXPECT_FALSE(writer.append(bytes));
  EXPECT_FALSE(writer.append(bytes));
  const auto outcome = writer.finish();
  ::close(readOnly);
  EXPECT_EQ(outcome.error, std::error_code(EBADF, std::generic_category()));
  EXPECT_EQ(outcome.written, 0);
  EXPECT_EQ(sizeOf(file), 8192);
}

}  // namespace
}  // namespace quillet::platform
