/*
 * Exercises the audio store on real files in a temporary folder, comparing raw little-endian
 * 16-bit samples with the floats passed in and read back. Some tests write files directly, so
 * reading, sweeping and listing can be checked apart from appending. Failures are provoked with a
 * blocked path and a file size limit, and races with a writer thread started from the store's own
 * hooks while its lock is held. Log lines are collected because a refused call is silent while a
 * failed write logs once.
 */
#include "quillet/meeting_audio_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>

#include "testing/temp_folder.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Lowercase matters, since the store refuses uppercase digits. kB sorts before kA, which the test
// of kept relies on.
constexpr const char* kA = "6f1c2b8e-3d4a-4e5f-9a0b-1c2d3e4f5a6b";
constexpr const char* kB = "00000000-0000-4000-8000-000000000001";

// A file that cannot be opened reads as an empty string.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Builds the expected file content, low byte first: -2 becomes FE FF. Values must fit in 16 signed
// bits.
std::string le16(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) {
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    out += static_cast<char>(u & 0xff);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

// Sets access and modification time alike, without following a symlink, just as the store's lstat
// looks at the entry itself. A failed assertion returns from this helper only, not from the
// calling test.
void set_modified(const fs::path& path, std::int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

MeetingAudioStore::Clock::time_point at(std::int64_t seconds) {
  return MeetingAudioStore::Clock::time_point(std::chrono::seconds(seconds));
}

// The body answers true each time, so reading goes on to the end of the file. A missing file gives
// an empty vector.
std::vector<float> read_all(const MeetingAudioStore& store, const char* meeting, const char* stream,
                           std::int64_t from = 0, std::int64_t chunk = 4096) {
  std::vector<float> all;
  store.read(meeting, stream, from, chunk, [&](const std::vector<float>& part) {
    all.insert(all.end(), part.begin(), part.end());
    return true;
  });
  return all;
}

// The root is only named here, not created, so a test can tell whether the store made it. Members
// depend on their order: root needs temp, and store needs root. Destruction runs in reverse, so
// the store closes its files before temp goes.
class MeetingAudioStoreTest : public ::testing::Test {
 protected:
  testing::TempFolder temp;
  fs::path root = temp.path() / "Quillet" / "Meetings";
  MeetingAudioStore store{root};
  std::vector<std::string> logged;

  void SetUp() override {
    store.log = [this](const std::string& line) { logged.push_back(line); };
  }
  fs::path file(const char* meeting, const char* stream) {
    return root / meeting / (std::string(stream) + ".pcm");
  }
};

TEST(MeetingAudioStoreNames, ValidMeeting) {
  EXPECT_TRUE(MeetingAudioStore::valid_meeting(kA));
  // Each string breaks the form in its own way. The one with "9a0b1-c" keeps the length of 36 but
  // has a digit at index 23, where a hyphen is required.
  for (const char* bad :
       {"6F1C2B8E-3D4A-4E5F-9A0B-1C2D3E4F5A6B", "6f1c2b8e3d4a4e5f9a0b1c2d3e4f5a6b",
        "6f1c2b8e-3d4a-4e5f-9a0b-1c2d3e4f5a6b ", "{6f1c2b8e-3d4a-4e5f-9a0b-1c2d3e4f5a6b}",
        "6f1c2b8e-3d4a-4e5f-9a0b-1c2d3e4f5a6g", "6f1c2b8e-3d4a-4e5f-9a0b1-c2d3e4f5a6b",
        "../../../../../../../../../../../etc", "", "6f1c2b8e-3d4a-4e5f-9a0b-1c2d3e4f5a6"}) {
    EXPECT_FALSE(MeetingAudioStore::valid_meeting(bad)) << bad;
  }
}

TEST_F(MeetingAudioStoreTest, ConvertsClampsAndZeroesNonFiniteSamples) {
  store.begin(kA);
  const float inf = std::numeric_limits<float>::infinity();
  // Scaling truncates towards zero: 0.5 x 32767 = 16383.5 becomes 16383, while -0.5 x 32768 is
  // exactly -16384. Infinities become 0 rather than full scale because the finite check comes
  // before the clamp.
  store.append("me", {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 2.0f, -2.0f, NAN, inf, -inf});
  EXPECT_EQ(file_bytes(file(kA, "me")),
            le16({0, 16383, -16384, 32767, -32768, 32767, -32768, 0, 0, 0}));
  EXPECT_EQ(store.samples(kA, "me"), 10);

  // Written without begin, since reading needs no current meeting. 16383 does not come back as
  // exactly 0.5, because positive values are divided by 32767.
  write_bytes(file(kB, "them"), le16({-32768, -16384, 0, 16383, 32767}));
  EXPECT_EQ(read_all(store, kB, "them"),
            (std::vector<float>{-1.0f, -0.5f, 0.0f, 16383.0f / 32767.0f, 1.0f}));
}

TEST_F(MeetingAudioStoreTest, RefusedAppendsWriteNothing) {
  store.append("me", {0.5f});  // no meeting yet
  store.begin(kA);
  for (const char* stream : {"Me", "../me", "me/../../x", "", "room.pcm"}) {
    store.append(stream, {0.5f});
  }
  store.append("me", std::vector<float>{});
  // Folders are made on the first accepted append, so neither begin nor a refused append leaves a
  // trace on disk.
  EXPECT_FALSE(fs::exists(root));
  store.begin("not-a-meeting");
  EXPECT_EQ(store.current(), kA);
  EXPECT_TRUE(logged.empty());
}

TEST_F(MeetingAudioStoreTest, StreamFilesOnlyGrow) {
  store.begin(kA);
  store.append("me", {0.5f});
  store.append("room", {0.25f});
  store.begin("6F1C2B8E-3D4A-4E5F-9A0B-1C2D3E4F5A6B");  // refused: a stays current, files open
  store.append("me", {-0.5f});
  store.end();
  EXPECT_EQ(store.current(), std::nullopt);
  store.append("me", {1.0f});  // idle: ignored
  store.begin(kA);
  store.append("me", {1.0f});
  // The second begin reopens the file in append mode, so the new sample follows the earlier two.
  // The 1.0 sent while idle is absent.
  EXPECT_EQ(file_bytes(file(kA, "me")), le16({16383, -16384, 32767}));
  EXPECT_EQ(store.samples(kA, "room"), 1);
  EXPECT_EQ(store.samples(kA, "them"), 0);
  EXPECT_EQ(fs::directory_iterator(root / kA) == fs::directory_iterator(), false);
  EXPECT_EQ(std::distance(fs::directory_iterator(root / kA), fs::directory_iterator()), 2);
}

TEST_F(MeetingAudioStoreTest, ReadChunksAndBounds) {
  // Eleven bytes hold five whole samples; the count drops the remainder.
  write_bytes(file(kA, "me"), le16({1, 2, 3, 4, 5}) + "x");  // a trailing odd byte
  EXPECT_EQ(store.samples(kA, "me"), 5);

  int calls = 0;
  // The comma expression counts the call, then answers true to keep reading.
  auto counting = [&](const std::vector<float>&) { return ++calls, true; };
  // Reading from sample 5 finds only the odd byte, which never completes a sample, so the body is
  // not called.
  EXPECT_EQ(store.read(kA, "me", 5, 10, counting), 0);
  // Doubling this position would overflow the byte offset; the store returns before it multiplies.
  EXPECT_EQ(store.read(kA, "me", std::numeric_limits<std::int64_t>::max(), 10, counting), 0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(store.read(kA, "me", 0, 0, counting), 5);
  EXPECT_EQ(calls, 5) << "chunk 0 reads one sample at a time";
  EXPECT_EQ(read_all(store, kA, "me", -5).size(), 5u);
  EXPECT_EQ(read_all(store, kA, "me", 3).size(), 2u);
  // The part handed over before the body answers false still counts towards the total.
  EXPECT_EQ(store.read(kA, "me", 0, 2, [](const std::vector<float>&) { return false; }), 2);
  // The chunk is clamped to 2^20 samples, so this does not ask for a huge buffer.
  EXPECT_EQ(store.read(kA, "me", 0, std::numeric_limits<std::int64_t>::max(), counting), 5);

  EXPECT_EQ(store.read(kA, "them", 0, 10, counting), 0);
  EXPECT_EQ(store.read(kA, "../me", 0, 10, counting), 0);
  EXPECT_EQ(store.samples("x", "me"), 0);
  EXPECT_TRUE(logged.empty());
}

TEST_F(MeetingAudioStoreTest, OddByteOfUnfinishedAppendNoLongerMisalignsSamples) {
  // The reader catches the file holding two and a half samples; the writer then adds
  // the rest of the third sample and a fourth. The samples must not slip by a byte.
  const std::string bytes = le16({1000, -2000, 3000, -4000});
  write_bytes(file(kA, "me"), bytes.substr(0, 5));
  std::vector<float> seen;
  const auto total = store.read(kA, "me", 0, 100, [&](const std::vector<float>& part) {
    // Runs inside the first call only, when the reader has taken 5 bytes: two samples and one
    // carried byte. The next read puts the 3 new bytes behind the carried one, which gives exactly
    // two more samples.
    if (seen.empty()) std::ofstream(file(kA, "me"), std::ios::binary | std::ios::app) << bytes.substr(5);
    seen.insert(seen.end(), part.begin(), part.end());
    return true;
  });
  EXPECT_EQ(total, 4);
  EXPECT_EQ(seen, (std::vector<float>{1000 / 32767.0f, -2000 / 32768.0f, 3000 / 32767.0f,
                                      -4000 / 32768.0f}));
}

TEST_F(MeetingAudioStoreTest, WriteFailureStopsTheMeetingUntilTheNextBegin) {
  fs::create_directories(temp.path());
  std::ofstream(temp.path() / "blocked") << "a file where the root should be";
  // A regular file stands where a parent folder is needed, so creating the meeting's folder fails
  // on append, not on begin.
  MeetingAudioStore blocked(temp.path() / "blocked" / "Meetings");
  std::vector<std::string> lines;
  blocked.log = [&](const std::string& line) { lines.push_back(line); };
  blocked.begin(kA);
  blocked.append("me", {0.1f});
  blocked.append("them", {0.1f});
  ASSERT_EQ(lines.size(), 1u) << "the other streams stop too, silently";
  EXPECT_THAT(lines[0], StartsWith("Keeping the meeting's audio stopped: "));
  EXPECT_EQ(blocked.current(), kA);
  blocked.begin(kA);
  blocked.append("me", {0.1f});
  EXPECT_EQ(lines.size(), 2u) << "begin clears the failure";
}

TEST_F(MeetingAudioStoreTest, FailedWriteNoLongerLeavesHalfASample) {
  // A file size limit of an odd number of bytes makes the write stop part way, as a
  // full disk would.
  store.begin(kA);
  store.append("me", {0.5f});
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ would end the test process. Ignored, it lets write fail with an error the
  // store can handle.
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  // Only the soft limit is lowered, so it can be raised again afterwards. With 2 bytes already in
  // the file, the 2000-byte append gets 999 bytes in and then fails, leaving an odd size until the
  // store truncates it.
  limited.rlim_cur = 1001;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  store.append("me", std::vector<float>(1000, 0.25f));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previousHandler);

  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], StartsWith("Keeping the meeting's audio stopped: "));
  EXPECT_EQ(fs::file_size(file(kA, "me")), 2u) << "back to the whole samples written before";
  // A new begin clears the failure, and the next sample lands at byte 2, still aligned.
  store.begin(kA);
  store.append("me", {-0.5f});
  EXPECT_EQ(file_bytes(file(kA, "me")), le16({16383, -16384}));
}

TEST_F(MeetingAudioStoreTest, DiscardAndKept) {
  store.begin(kA);
  store.append("me", {0.1f});
  store.begin(kB);
  store.append("them", {0.1f});
  fs::create_directories(root / "6F1C2B8E-3D4A-4E5F-9A0B-1C2D3E4F5A6B");
  fs::create_directories(root / "notes");
  // The uppercase folder and "notes" are left out because their names are not valid meetings.
  EXPECT_EQ(store.kept(), (std::vector<std::string>{kB, kA}));

  store.discard(kB);  // the current one: ends it
  EXPECT_EQ(store.current(), std::nullopt);
  EXPECT_FALSE(fs::exists(root / kB));
  store.discard("ffffffff-ffff-ffff-ffff-ffffffffffff");  // no folder: nothing happens
  // Refused by the name check, so nothing above the root is deleted.
  store.discard("..");
  EXPECT_TRUE(fs::exists(root / "notes"));
  EXPECT_EQ(store.kept(), (std::vector<std::string>{kA}));
  EXPECT_TRUE(logged.empty());
  EXPECT_TRUE(MeetingAudioStore(temp.path() / "missing").kept().empty());
}

TEST_F(MeetingAudioStoreTest, SweepKeepsThirtyDaysAfterTheNewestWrite) {
  const std::int64_t t = 1'700'000'000;
  const std::int64_t thirtyDays = 30 * 86400;
  for (const char* meeting : {kA, kB}) {
    store.begin(meeting);
    store.append("me", {0.1f});
    store.append("room", {0.1f});
  }
  // Without this kB would still be current, and the first sweep would skip it without looking at
  // its age.
  store.end();
  const fs::path upper = root / "6F1C2B8E-3D4A-4E5F-9A0B-1C2D3E4F5A6B";
  fs::create_directories(upper);
  for (const char* meeting : {kA, kB}) {
    set_modified(file(meeting, "me"), t - 100);
    set_modified(file(meeting, "room"), t);  // the newest write
    // The folder and "me" are older than "room", so the result depends on taking the newest time
    // of all three.
    set_modified(root / meeting, t - 200);
  }
  set_modified(upper, 0);

  // The limit falls exactly on the newest write, which still counts as kept; one second later it
  // is expired.
  EXPECT_TRUE(store.sweep(at(t + thirtyDays)).empty());
  // This begin touches no file, so kB is as old as kA and survives only by being current.
  store.begin(kB);  // the current meeting is never swept
  EXPECT_EQ(store.sweep(at(t + thirtyDays + 1)), (std::vector<std::string>{kA}));
  EXPECT_FALSE(fs::exists(root / kA));
  EXPECT_TRUE(fs::exists(root / kB));
  EXPECT_TRUE(fs::exists(upper));
}

// A writer that begins a meeting and appends two samples to "me" from another thread,
// started from inside a store hook that runs between a check and a deletion.
class RacingWriter {
 public:
  RacingWriter(MeetingAudioStore& store, const char* meeting) : store_(store), meeting_(meeting) {}
  // The thread uses the mutex and condition variable below, so it must finish before they are
  // destroyed. The store must outlive this object.
  ~RacingWriter() { join(); }

  // Starts the writer once and gives it every chance to slip in before the hook returns.
  void start_and_wait() {
    // A finished thread stays joinable until joined, so a repeated hook call does not start a
    // second writer.
    if (thread_.joinable()) return;
    thread_ = std::thread([this] {
      store_.begin(meeting_);
      store_.append("me", {0.2f, 0.3f});
      std::lock_guard<std::mutex> g(m_);
      written_ = true;
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> g(m_);
    // The wait must be bounded: the hook's caller holds the store's lock, which the writer needs,
    // so waiting for written_ alone would deadlock. Running into the timeout is the expected
    // course.
    cv_.wait_for(g, std::chrono::milliseconds(300), [&] { return written_; });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  MeetingAudioStore& store_;
  const char* meeting_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  // Guarded by m_; set once both samples have been appended.
  bool written_ = false;
};

TEST_F(MeetingAudioStoreTest, SweepNoLongerDeletesMeetingBegunAfterItsCheck) {
  // A meeting begun and written to while the sweep has judged it expired must not lose
  // its audio: the sweep finishes the deletion first, then the writer gets the lock and
  // starts a fresh folder.
  store.begin(kA);
  store.append("me", {0.1f});
  store.end();
  // Both times must be old, since the newer of file and folder decides.
  set_modified(file(kA, "me"), 0);
  set_modified(root / kA, 0);

  RacingWriter writer(store, kA);
  store.set_sweep_hook_for_testing([&](const std::string& meeting) {
    if (meeting == kA) writer.start_and_wait();
  });
  EXPECT_EQ(store.sweep(at(1'700'000'000)), (std::vector<std::string>{kA}));
  // The writer may still be waiting for the lock when sweep returns, so the checks below need it
  // finished.
  writer.join();
  EXPECT_EQ(store.current(), kA);
  // Two samples, not three: the old one went with the expired folder.
  EXPECT_EQ(store.samples(kA, "me"), 2);
}

TEST_F(MeetingAudioStoreTest, DiscardNoLongerDeletesMeetingBegunAgainMeanwhile) {
  // The page discards the meeting being kept while audio for it is begun again on
  // another thread. The new audio must land in a folder that survives, not in files
  // unlinked under the writer.
  store.begin(kA);
  store.append("me", {0.1f});

  RacingWriter writer(store, kA);
  store.set_discard_hook_for_testing([&](const std::string&) { writer.start_and_wait(); });
  store.discard(kA);
  writer.join();
  EXPECT_EQ(store.current(), kA);
  EXPECT_EQ(store.samples(kA, "me"), 2);
  // This goes through the file the writer left open, while samples looks it up by path. A count of
  // 3 shows that both are the same file.
  store.append("me", {0.4f});
  EXPECT_EQ(store.samples(kA, "me"), 3);
}

TEST_F(MeetingAudioStoreTest, StreamsAppendedFromSeveralThreads) {
  store.begin(kA);
  std::vector<std::thread> threads;
  for (const char* stream : {"me", "them", "room"}) {
    threads.emplace_back([this, stream] {
      for (int i = 0; i < 200; ++i) store.append(stream, std::vector<float>(160, 0.25f));
    });
  }
  std::atomic<bool> done{false};
  // Reading takes no lock, so this runs alongside the appends and may meet a file that is still
  // growing.
  std::thread reader([&] {
    while (!done) read_all(store, kA, "them");
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  for (const char* stream : {"me", "them", "room"}) {
    EXPECT_EQ(store.samples(kA, stream), 200 * 160);
    // 0.25 x 32767 = 8191.75 is cut to 8191. Any slipped byte or mixed-up append would show as
    // another value.
    for (float v : read_all(store, kA, stream)) ASSERT_EQ(v, 8191.0f / 32767.0f);
  }
}

TEST(MeetingAudioStoreRoot, DefaultRootFollowsXdgDataHome) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards saved only
  // tells whether the variable was set, so that an unset one is not restored as empty.
  const std::string keep = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", "/tmp/quillet-data", 1);
  EXPECT_EQ(MeetingAudioStore::default_root(), fs::path("/tmp/quillet-data/Quillet/Meetings"));
  if (saved) ::setenv("XDG_DATA_HOME", keep.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace quillet
