/*
 * Drives DefaultsStore against a real JSON file in a temporary folder, and checks the text form of
 * dates on its own at the end. The fixture's open() always uses the same path, so opening a second
 * store shows what reached the disk, while asking the first one shows what it holds in memory.
 * Tests that need odd contents write the file by hand before opening. Log lines of every store
 * made by open() collect in one vector, so a loop clears it before each case and counts are taken
 * from there. Two tests do their writing in a forked child and learn the outcome from its exit
 * status.
 */
#include "quillet/platform/defaults_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "defaults_file.h"
#include "testing/temp_folder.h"

namespace quillet::platform {
namespace {

using testing::readFileText;
using testing::TempFolder;
using testing::writeFileText;
using namespace std::chrono_literals;

// 1714564800 seconds is 2024-05-01T12:00:00Z. The nine-digit fraction makes any loss of precision
// below a second show up as an inequality.
const Date kDate = Date(std::chrono::seconds(1714564800) + std::chrono::nanoseconds(123456789));

class DefaultsStoreTest : public ::testing::Test {
 protected:
  // The "Quillet" folder is made by the tests that write the file by hand; the others leave that
  // to the store's first write.
  std::filesystem::path file() const { return folder_ / "Quillet" / "preferences.json"; }
  std::unique_ptr<DefaultsStore> open() {
    // Each line is copied into a string, as the view need not outlive the call. The callback holds
    // the fixture, so a store must not outlive it.
    return std::make_unique<DefaultsStore>(file(), [this](std::string_view line) { log_.emplace_back(line); });
  }

  TempFolder folder_{"quillet-defaults"};
  std::vector<std::string> log_;
};

TEST_F(DefaultsStoreTest, ValuesOfEveryKindSurviveReopeningAndStayApart) {
  {
    auto store = open();
    ASSERT_TRUE(store->set("b", true).ok());
    ASSERT_TRUE(store->set("i", int64_t{-7}).ok());
    ASSERT_TRUE(store->set("d", 1.0).ok());  // integral, still a Double
    // Non-ASCII letters and quotation marks have to come through JSON escaping in both directions.
    ASSERT_TRUE(store->set("s", std::string("tëxt \"q\"")).ok());
    ASSERT_TRUE(store->set("t", kDate).ok());
  }
  auto store = open();
  std::filesystem::remove(file());  // reads are served from memory
  EXPECT_EQ(store->boolValue("b"), true);
  EXPECT_EQ(store->intValue("i"), -7);
  EXPECT_EQ(store->doubleValue("d"), 1.0);
  EXPECT_EQ(store->stringValue("s"), "tëxt \"q\"");
  EXPECT_EQ(store->dateValue("t"), kDate);
  // Another kind under the key reads as absent.
  EXPECT_EQ(store->intValue("d"), std::nullopt);
  // Numbers are not converted either way: -7 does not answer as a double, just as 1.0 above does
  // not answer as an integer.
  EXPECT_EQ(store->doubleValue("i"), std::nullopt);
  EXPECT_EQ(store->boolValue("i"), std::nullopt);
  EXPECT_EQ(store->stringValue("t"), std::nullopt);
  EXPECT_EQ(store->boolValue("missing"), std::nullopt);
  EXPECT_TRUE(log_.empty());

  // The file was deleted above, so whatever the reopened store finds must have come from this
  // store's memory. Finding "t" there shows that a change to one key writes the others too.
  ASSERT_TRUE(store->remove("s").ok());  // writes the whole store back
  auto reopened = open();
  EXPECT_EQ(reopened->stringValue("s"), std::nullopt);
  EXPECT_EQ(reopened->dateValue("t"), kDate);
}

TEST_F(DefaultsStoreTest, RegisteredDefaultsAnswerInMemoryOnly) {
  std::filesystem::create_directories(file().parent_path());
  // "port" holds text although the default registered below is an integer; "zoom" matches the kind
  // of its default.
  writeFileText(file(), R"({"port": "not a number", "zoom": 2.5})");
  auto store = open();
  store->registerDefaults({{"port", int64_t{52849}}, {"zoom", 1.0}, {"flag", true}});
  EXPECT_EQ(store->intValue("port"), 52849);  // stored text is of another kind
  EXPECT_EQ(store->doubleValue("zoom"), 2.5);  // a stored value wins
  EXPECT_EQ(store->boolValue("flag"), true);
  // storedValue passes over registered defaults, so it tells a value that was set from one that is
  // merely assumed.
  EXPECT_EQ(store->storedValue("flag"), std::nullopt);
  // This write would carry "flag" and 52849 into the file if defaults were mixed with stored
  // values. The mismatched text under "port" must stay, though reads pass over it.
  ASSERT_TRUE(store->set("other", std::string("x")).ok());
  const std::string text = readFileText(file());
  EXPECT_EQ(text.find("flag"), std::string::npos) << text;
  EXPECT_EQ(text.find("52849"), std::string::npos) << text;
  EXPECT_NE(text.find("not a number"), std::string::npos) << text;
}

TEST_F(DefaultsStoreTest, AFileThatIsNotAJsonObjectIsKeptAsideOnceAndDefaultsApply) {
  // Some of these fail to parse and others parse to something that is not an object; both must end
  // the same way.
  const std::string bad[] = {
      "",
      "not json at all",
      R"({"helperPort": 5)",  // truncated
      "[1, 2, 3]",
      "null",
      R"("text")",
      "4000",
      std::string("{\"a\": \"\xff\"}"),  // not UTF-8: not JSON
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    log_.clear();
    // Clears the ".corrupt" copy of the previous case as well, so the checks below can only see
    // this one's.
    std::filesystem::remove_all(file().parent_path());
    std::filesystem::create_directories(file().parent_path());
    writeFileText(file(), text);
    {
      auto store = open();
      store->registerDefaults({{"helperPort", int64_t{52849}}});
      EXPECT_EQ(store->intValue("helperPort"), 52849);
      EXPECT_EQ(store->storedValue("a"), std::nullopt);
      EXPECT_EQ(log_.size(), 1u);
      EXPECT_FALSE(std::filesystem::exists(file()));
      // The bad file is moved, not rewritten: its name is free again and its bytes, even the
      // invalid one, are unchanged.
      EXPECT_EQ(readFileText(file().string() + ".corrupt"), text);
      ASSERT_TRUE(store->set("k", int64_t{1}).ok());
    }
    auto again = open();
    EXPECT_EQ(again->intValue("k"), 1);
    // The log was not cleared since the first opening, so a count of one means the second added
    // nothing.
    EXPECT_EQ(log_.size(), 1u);  // the new file is good: nothing more to say
  }
}

// What a later version may write: one value of a kind this one does not read costs only that
// value. The rest reads, nothing is set aside, and the value goes back into the file on the
// next write, so that the later version finds it again.
TEST_F(DefaultsStoreTest, AValueOfNoKnownKindIsLeftOutAloneAndKeptInTheFile) {
  // The kinds are matched word for word in the log. Two cases are well formed but impossible:
  // April has 30 days, so 2024-04-31 is no date, and 18446744073709551615 is the largest unsigned
  // 64-bit integer, beyond the 9223372036854775807 that int64_t can hold.
  const struct {
    std::string json;  // the value under "futureKey"
    std::string kind;  // what the log calls it
  } cases[] = {
      {"null", "null"},
      {"[true,{\"x\":1}]", "a list"},
      {"{\"x\":1}", "an object that is not a date"},
      {"{\"date\":\"yesterday\"}", "a date that does not read"},
      {"{\"date\":\"2024-04-31T00:00:00Z\"}", "a date that does not read"},
      {"18446744073709551615", "an integer out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    log_.clear();
    std::filesystem::remove_all(file().parent_path());
    std::filesystem::create_directories(file().parent_path());
    // "wrongType" holds a known kind that is not the one asked for: it reads as absent,
    // unremarked, and stays as it is.
    writeFileText(file(), R"({"helperPort": 4000, "futureKey": )" + c.json +
                              R"(, "lastURLAt": {"date": "2024-05-01T12:00:00.123456789Z"}, "wrongType": "7"})");
    {
      auto store = open();
      store->registerDefaults({{"helperPort", int64_t{52849}}, {"wrongType", int64_t{52849}}});
      EXPECT_EQ(store->intValue("helperPort"), 4000);
      EXPECT_EQ(store->dateValue("lastURLAt"), kDate);
      // The text "7" is not turned into the number 7; the registered default answers instead.
      EXPECT_EQ(store->intValue("wrongType"), 52849);
      EXPECT_EQ(store->storedValue("futureKey"), std::nullopt);
      EXPECT_FALSE(std::filesystem::exists(file().string() + ".corrupt"));
      ASSERT_EQ(log_.size(), 1u);
      // For the first case the line must contain: "futureKey" (null).
      EXPECT_NE(log_[0].find("\"futureKey\" (" + c.kind + ")"), std::string::npos) << log_[0];
      EXPECT_EQ(log_[0].find("helperPort"), std::string::npos) << log_[0];

      ASSERT_TRUE(store->set("k", int64_t{1}).ok());
    }
    // Written back whole: the left-out value as it was, beside the change.
    const auto written = nlohmann::json::parse(readFileText(file()));
    // Compared as parsed JSON, so spacing and the order of keys do not matter.
    EXPECT_EQ(written.at("futureKey"), nlohmann::json::parse(c.json));
    EXPECT_EQ(written.at("wrongType"), "7");
    EXPECT_EQ(written.at("k"), 1);
    EXPECT_EQ(written.at("helperPort"), 4000);

    // A change of this version replaces the value; then nothing is left out any more.
    {
      auto store = open();
      // The new value must take the place of the kept one; if both lived on, the old one could
      // return with the next write.
      ASSERT_TRUE(store->set("futureKey", true).ok());
    }
    // The store opened just above still found the unreadable value and logged it, so the log is
    // emptied before the next opening is judged.
    log_.clear();
    auto again = open();
    EXPECT_EQ(again->boolValue("futureKey"), true);
    EXPECT_TRUE(log_.empty());
    ASSERT_TRUE(again->remove("futureKey").ok());
    EXPECT_FALSE(nlohmann::json::parse(readFileText(file())).contains("futureKey"));
  }
}

TEST_F(DefaultsStoreTest, ManyLeftOutValuesMakeOneLineThatNamesTheFirstFew) {
  std::filesystem::create_directories(file().parent_path());
  std::string text = "{";
  // Makes k100 to k119. With three digits throughout, alphabetical and numeric order agree, so the
  // first few are the same in either.
  for (int i = 0; i < 20; ++i) text += "\"k" + std::to_string(100 + i) + "\": null, ";
  writeFileText(file(), text + "\"kept\": true}");
  auto store = open();
  EXPECT_EQ(store->boolValue("kept"), true);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("left out 20 values"), std::string::npos) << log_[0];
  // Eight keys are named, k100 to k107, which leaves 20 - 8 = 12 to be counted. k108 is the first
  // that must not appear.
  EXPECT_NE(log_[0].find("\"k107\" (null), and 12 more"), std::string::npos) << log_[0];
  EXPECT_EQ(log_[0].find("k108"), std::string::npos) << log_[0];
}

TEST_F(DefaultsStoreTest, AnOversizedFileIsNotRead) {
  std::filesystem::create_directories(file().parent_path());
  // The string alone fills the limit, and the key, quotes and braces add nine bytes. The JSON is
  // valid, so size is the only reason to turn it away.
  writeFileText(file(), "{\"a\": \"" + std::string(kMaxDefaultsFileBytes, 'x') + "\"}");
  auto store = open();
  EXPECT_EQ(store->stringValue("a"), std::nullopt);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("larger"), std::string::npos);
}

// Runs `body` in a child process and answers its exit status.
template <typename F>
int inChild(F body) {
  const pid_t pid = fork();
  // Test assertions made in the child would not reach the parent, so the body reports through its
  // return value. _exit skips the fixture's destructor and the exit handlers, which are the
  // parent's to run.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which no exit status can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(DefaultsStoreTest, AValueWrittenByOneProcessIsReadByTheNext) {
  const int written = inChild([&] {
    DefaultsStore store(file());
    return store.set("lastURL", std::string("https://app.quillet.com/notes")).ok() &&
                   store.set("lastURLAt", kDate).ok()
               ? 0
               : 1;
  });
  ASSERT_EQ(written, 0);
  auto store = open();
  EXPECT_EQ(store->stringValue("lastURL"), "https://app.quillet.com/notes");
  EXPECT_EQ(store->dateValue("lastURLAt"), kDate);
}

TEST_F(DefaultsStoreTest, AFailedWriteLeavesTheOldFileWhole) {
  ASSERT_TRUE(open()->set("keep", std::string("me")).ok());
  const std::string before = readFileText(file());
  // A file size limit makes writes fail as a full disk does, in a child so that the
  // limit goes away with it.
  const int child = inChild([&] {
    // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write returns an error instead.
    signal(SIGXFSZ, SIG_IGN);
    // 4096 bytes leave room for the small file but not for the 100000-character value.
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    DefaultsStore store(file());
    const Status status = store.set("big", std::string(100000, 'x'));
    if (status.ok()) return 1;
    // Separate exit codes let the parent's failure message tell a write that succeeded from a
    // value lost in memory.
    if (store.stringValue("big").value_or("").size() != 100000) return 2;  // memory keeps it
    return 0;
  });
  EXPECT_EQ(child, 0);
  EXPECT_EQ(readFileText(file()), before);
  // The failed write must not leave a partial or temporary file beside the real one.
  for (const auto& entry : std::filesystem::directory_iterator(file().parent_path())) {
    EXPECT_EQ(entry.path().filename(), "preferences.json") << "left behind: " << entry.path();
  }
}

TEST_F(DefaultsStoreTest, WithoutAFileValuesLiveInMemoryAndWritesSaySo) {
  DefaultsStore store({}, [this](std::string_view line) { log_.emplace_back(line); });
  // The set fails for want of a file, yet the value is taken and can be read below.
  const Status status = store.set("a", true);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(store.boolValue("a"), true);
  EXPECT_EQ(log_.size(), 1u);
}

TEST_F(DefaultsStoreTest, ObserversHearTheirKeyUntilCancelled) {
  auto store = open();
  std::vector<std::string> heard;
  auto a = store->observe("a", [&](std::string_view key) { heard.emplace_back(key); });
  // Declared ahead of the call so that the callback can refer to the observation that owns it.
  DefaultsStore::Observation self;
  self = store->observe("a", [&](std::string_view) {
    heard.emplace_back("self");
    self.cancel();  // may end itself from inside
  });
  ASSERT_TRUE(store->set("a", true).ok());
  ASSERT_TRUE(store->set("b", true).ok());
  ASSERT_TRUE(store->remove("a").ok());
  a.cancel();
  ASSERT_TRUE(store->set("a", false).ok());
  // The first set reaches both observers in the order they were added, and "self" then ends. The
  // removal reaches "a" alone. The set of "b" and the one after a.cancel() add nothing.
  EXPECT_EQ(heard, (std::vector<std::string>{"a", "self", "a"}));
}

TEST_F(DefaultsStoreTest, ReadersOnOtherThreadsSeeWholeValuesWhileOneWrites) {
  auto store = open();
  // Readers may start before the first set; the default keeps value() from throwing on an empty
  // optional in their threads.
  store->registerDefaults({{"n", int64_t{0}}});
  std::atomic<bool> done{false};
  std::atomic<int> notified{0};
  auto watch = store->observe("n", [&](std::string_view) { notified++; });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      int64_t last = 0;
      while (!done) {
        const int64_t now = store->intValue("n").value();
        // The writer only counts upwards, so a smaller number than the last would mean an older
        // value came back after a newer one.
        EXPECT_GE(now, last);
        last = now;
      }
    });
  }
  for (int64_t i = 1; i <= 50; ++i) ASSERT_TRUE(store->set("n", i).ok());
  done = true;
  for (auto& t : readers) t.join();
  // One notification for each of the 50 sets, with no waiting beyond joining the readers.
  EXPECT_EQ(notified, 50);
  EXPECT_EQ(open()->intValue("n"), 50);
}

TEST(DefaultsFileTest, DatesReadBackExactlyAndOnlyInTheirOneForm) {
  EXPECT_EQ(formatDate(kDate), "2024-05-01T12:00:00.123456789Z");
  EXPECT_EQ(parseDate("2024-05-01T12:00:00.123456789Z"), kDate);
  EXPECT_EQ(parseDate("2024-05-01T12:00:00Z"), Date(std::chrono::seconds(1714564800)));
  EXPECT_EQ(parseDate("2024-05-01T12:00:00.5Z"), Date(std::chrono::seconds(1714564800) + 500ms));
  // This is 0.75 seconds before 1970. The seconds must be rounded down, to 23:59:59 and .25;
  // rounding towards zero would leave a negative fraction.
  const Date before_1970 = Date(std::chrono::seconds(-1) + 250ms);
  EXPECT_EQ(parseDate(formatDate(before_1970)), before_1970);
  // Each text breaks one rule, among them a missing zone letter, an offset in place of Z, month
  // 13, 30 February, a point without digits, a tenth fraction digit and a trailing character.
  for (const char* bad : {"", "2024-05-01", "2024-05-01T12:00:00", "2024-05-01T12:00:00+01:00",
                          "2024-13-01T12:00:00Z", "2024-02-30T12:00:00Z", "2024-05-01T12:00:00.Z",
                          "2024-05-01T12:00:00.1234567890Z", "2024-05-01 12:00:00Z", "2024-05-01T12:00:00ZZ"}) {
    EXPECT_EQ(parseDate(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace quillet::platform
