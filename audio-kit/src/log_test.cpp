/*
 * Exercises LogWriter directly with a manual clock and a temporary folder, then log() end to end
 * through its held lines, its queue and the kit's configuration. A process settles its log's
 * identity once, so the cases about settling run in a child process under EXPECT_EXIT, and the
 * parent reads the files the child left behind. Because log() writes on a queue, a test has to
 * call flushLog(), or let the process exit, before it reads a file. The last test leaves the log
 * alone and covers the default configuration's origin check.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "log_internal.h"
#include "log_writer.h"
#include "quillet/audiokit/audio_kit.h"
#include "quillet/audiokit/log.h"
#include "quillet/audiokit/origin_policy.h"
#include "testing/manual_loop.h"

namespace quillet::audiokit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A missing file reads as an empty string, so a check that some text is absent also passes when
// the file was never created.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The folder name joins the process id and the test name, so test programs running side by side do
// not share files.
class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quillet-log-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier process with the same id would otherwise supply an old log file
    // to append to.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The callbacks read the fixture through `this`: a test can change name_ after the writer is
  // made, and the writer must not outlive the fixture.
  LogWriter makeWriter(bool terminal = false) {
    return LogWriter({[this] { return dir_ / "Logs"; }, [this] { return name_; }, terminal,
                      [this](std::string_view line) { stderr_ += line; }, &clock_});
  }
  fs::path file() const { return dir_ / "Logs" / "Quillet.log"; }

  fs::path dir_;
  std::string name_ = "Quillet.log";
  std::string stderr_;
  platform::testing::ManualClock clock_;
};

// An empty message still yields a stamp and a space, and a line break inside a message starts no
// second stamp.
TEST_F(LogWriterTest, WritesStampedLinesUnchangedAndCreatesTheFolder) {
  LogWriter writer = makeWriter();
  writer.write("hello");
  writer.write("");
  writer.write("two\nlines");
  const std::string text = readFile(file());
  // STAMP is swapped for the time pattern before the regex is built. Only `$` is special in the
  // replacement text, so its backslashes arrive unchanged.
  const std::string pattern = std::regex_replace(R"(^STAMP hello\nSTAMP \nSTAMP two\nlines\n$)", std::regex("STAMP"),
                                                 R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})");
  EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << text;
  EXPECT_TRUE(stderr_.empty());  // standard error is not a terminal
}

TEST_F(LogWriterTest, TerminalCopyMatchesTheFileAndTimeStampIsLocalWithMilliseconds) {
  // 1234 ms splits into 1 s and 234 ms. Only the milliseconds are compared, so the result does not
  // depend on the local time zone.
  clock_.set(1234ms);
  LogWriter writer = makeWriter(/*terminal=*/true);
  writer.write("x");
  EXPECT_EQ(stderr_, readFile(file()));
  // The date takes 10 characters, the space 1 and the time 8, so the dot is at offset 19 and the
  // message's leading space at 23.
  EXPECT_EQ(stderr_.substr(19, 4), ".234");
  EXPECT_EQ(stderr_.substr(23), " x\n");
  // A line held before the log settled keeps the time it was logged.
  stderr_.clear();
  writer.write("held", platform::Clock::WallTime(567ms));
  EXPECT_EQ(stderr_.substr(19), ".567 held\n");
}

TEST_F(LogWriterTest, OversizedFileIsRemovedOnlyAtTheFirstWriteOfARun) {
  // The limit itself is still allowed: 1,000,000 bytes stay and 1,000,001 are removed, since the
  // writer compares with a strict greater-than.
  for (const auto& [size, kept] : {std::pair{LogWriter::kMaxSizeAtStart, true}, {LogWriter::kMaxSizeAtStart + 1, false}}) {
    SCOPED_TRACE(size);
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << std::string(size, 'a');
    // A new writer stands for a new run, because the size is checked only while file_ is still
    // unset.
    LogWriter writer = makeWriter();
    writer.write("first");
    const auto after_first = fs::file_size(file());
    // A kept file has grown beyond its old size by one line, while a removed one was recreated
    // with just that short line.
    EXPECT_EQ(after_first > size, kept);
    // Growing past the limit during the run leaves the file alone.
    writer.write(std::string(LogWriter::kMaxSizeAtStart, 'b'));
    writer.write("last");
    EXPECT_GT(fs::file_size(file()), LogWriter::kMaxSizeAtStart);
    fs::remove(file());
  }
}

// The second write finds file_ already set and does not ask for the name again.
TEST_F(LogWriterTest, FileLocationIsFixedAtTheFirstWrite) {
  LogWriter writer = makeWriter();
  writer.write("one");
  name_ = "Other.log";
  writer.write("two");
  EXPECT_FALSE(fs::exists(dir_ / "Logs" / "Other.log"));
  EXPECT_NE(readFile(file()).find(" two\n"), std::string::npos);
}

// An empty folder stores an empty path in file_, which ends the write after the terminal copy has
// been made.
TEST_F(LogWriterTest, NoFolderMeansNoFileAndNoFailure) {
  LogWriter writer({[] { return fs::path(); }, [] { return std::string("x.log"); }, true,
                    [this](std::string_view line) { stderr_ += line; }, &clock_});
  writer.write("still on the terminal");
  EXPECT_NE(stderr_.find("still on the terminal"), std::string::npos);
}

// This settles the log of the test process itself, so later cases that need an unsettled log
// cannot run here.
TEST(Log, DefaultConfigurationWritesToTheHelperLogInTheStateFolder) {
  const char* state = std::getenv("XDG_STATE_HOME");
  ASSERT_NE(state, nullptr) << "the test runner points XDG_STATE_HOME at a private folder";
  const fs::path file = fs::path(state) / "Quillet" / "QuilletAudioHelper.log";
  // The process id keeps a line left by an earlier run from satisfying the search.
  const std::string marker = "log line from the default configuration " + std::to_string(::getpid());
  log(marker);
  flushLog();
  EXPECT_NE(readFile(file).find(" " + marker + "\n"), std::string::npos);
  EXPECT_EQ(AudioKit::config().port(), HelperInfo::defaultPort);
  EXPECT_EQ(AudioKit::config().logSubsystem, "com.quillet.audiohelper");
  EXPECT_FALSE(AudioKit::config().product.has_value());
  EXPECT_FALSE(AudioKit::config().isOriginAllowed(std::nullopt));
}

// Each case runs in a fresh copy of the test program, whose log has not settled yet. The
// copy has a private folder of its own: it logs into this process's state folder instead,
// handed down in the environment.
class LogIdentityTest : public ::testing::Test {
 protected:
  static constexpr const char* kParentState = "QUILLET_LOG_TEST_STATE";

  void SetUp() override {
    // The "threadsafe" style starts the program again for the child. A plain fork would inherit a
    // log that an earlier test may have settled, and its queue without the thread behind it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* state = std::getenv("XDG_STATE_HOME");
    ASSERT_NE(state, nullptr) << "the test runner points XDG_STATE_HOME at a private folder";
    ::setenv(kParentState, state, /*overwrite=*/0);  // the copy keeps its parent's
    // SetUp also runs in the child, where this path points at the child's own folder; the checks
    // use only the parent's value.
    folder_ = fs::path(state) / "Quillet";
  }
  // In the copy: log where the test looks.
  static void logIntoTheTestsFolder() { ::setenv("XDG_STATE_HOME", std::getenv(kParentState), 1); }
  static AudioKitConfig config(const char* logFileName) {
    return AudioKitConfig("Host", "com.quillet.host", logFileName, std::nullopt, [] { return uint16_t{52849}; },
                          [](const std::optional<std::string>&) { return false; });
  }

  fs::path folder_;
};

// The two early lines are held until setConfig settles the log, then queued ahead of the late one.
// The serial queue keeps that order.
TEST_F(LogIdentityTest, LinesLoggedBeforeTheHostsConfigurationLandInTheHostsLogInOrder) {
  EXPECT_EXIT(
      {
        logIntoTheTestsFolder();
        log("early line");
        log("early line again");
        AudioKit::setConfig(config("Host.log"));
        log("late line");
        flushLog();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string text = readFile(folder_ / "Host.log");
  // The leading space and the closing line break make each search match a whole message, so "early
  // line" is not found inside "early line again".
  const size_t first = text.find(" early line\n"), second = text.find(" early line again\n"),
               third = text.find(" late line\n");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  ASSERT_NE(third, std::string::npos) << text;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_EQ(readFile(folder_ / "QuilletAudioHelper.log").find("early line"), std::string::npos);
}

// Nothing flushes explicitly here: std::exit runs the hook that the first held line registered,
// and the hook settles and flushes.
TEST_F(LogIdentityTest, AProcessThatNeverConfiguresTheKitKeepsItsLinesInTheDefaultLog) {
  EXPECT_EXIT(
      {
        logIntoTheTestsFolder();
        log("never configured");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_NE(readFile(folder_ / "QuilletAudioHelper.log").find(" never configured\n"), std::string::npos);
}

// The first setConfig settles the log, so settling again for the second one returns early and the
// file name stays Host.log.
TEST_F(LogIdentityTest, AConfigurationAssignedAfterTheLogSettledKeepsItsFile) {
  EXPECT_EXIT(
      {
        logIntoTheTestsFolder();
        AudioKit::setConfig(config("Host.log"));
        log("first");
        AudioKit::setConfig(config("Other.log"));
        log("later");
        flushLog();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_NE(readFile(folder_ / "Host.log").find(" later\n"), std::string::npos);
  EXPECT_EQ(readFile(folder_ / "Other.log").find("later"), std::string::npos);
}

// With no built-in origins the first loop checks nothing, and the guesses below must all be
// refused.
TEST(Log, DefaultOriginCheckAcceptsExactlyTheOriginsTheBuildNames) {
  // Only what the build configured: no guessed origin of the maker's sites is let in.
  const std::vector<std::string>& builtIn = HelperInfo::builtInOrigins();
  for (const std::string& origin : builtIn) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(OriginPolicy::normalizePattern(origin), origin) << "built-in origins are canonical";
    EXPECT_TRUE(AudioKit::config().isOriginAllowed(origin));
    EXPECT_TRUE(AudioKit::config().isOriginAllowed(origin + "/"));
  }
  for (const char* guess : {"https://app.quillet.com", "https://quillet.com", "https://www.quillet.com",
                            "https://elsewhere.example"}) {
    // The expected answer comes from the built-in list, so the test also holds for a build that
    // names one of these origins.
    const bool named = std::find(builtIn.begin(), builtIn.end(), guess) != builtIn.end();
    EXPECT_EQ(AudioKit::config().isOriginAllowed(std::string(guess)), named) << guess;
  }
}

}  // namespace
}  // namespace quillet::audiokit
