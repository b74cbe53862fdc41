/*
 * Checks model-file records and the lower-level readers against real files that each test creates
 * in its own temporary directory. Much of it turns on pointer identity: an unchanged address shows
 * that bytes were shared, cached or moved, and a different one shows that they were copied.
 * Failures are compared by their full message, so rewording an error in the implementation breaks
 * tests here. The order of steps inside a test matters, since later loads depend on what earlier
 * loads, frees and file rewrites left in the record.
 */
#include "larkspur-utils/file_information.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "larkspur-utils/testing_temp_dir.h"

namespace larkspur {
namespace {

using testing_support::TempDir;

// Turns the outcome of a load into text, so that a test can compare it in one expectation. A load
// that wrongly succeeds gives "(no error)", which matches no expected message. Other exception
// types are not caught and fail the test by themselves.
std::string load_error(FileInformation& record, bool null_size = false) {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  try {
    record.load(&data, null_size ? nullptr : &size);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(FileInformation, CallerMemoryIsHandedOutWithoutOpeningThePath) {
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  FileInformation record("/no/such/file", bytes, sizeof bytes);
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  record.load(&data, &size);
  // Comparing addresses, not contents, shows that the caller's buffer itself is handed out.
  EXPECT_EQ(data, bytes);
  EXPECT_EQ(size, 5u);
  record.free();  // a memory view survives free()
  record.load(&data, &size);
  EXPECT_EQ(data, bytes);
}

TEST(FileInformation, LoadFailuresNameTheirCause) {
  TempDir dir;
  const uint8_t byte = 7;
  // A non-null pointer with size 0 does not count as memory, so the load falls back to the path,
  // which is empty too.
  FileInformation no_memory("", &byte, 0);
  EXPECT_EQ(load_error(no_memory), "FileInformation::load: empty path and no memory buffer");
  // This record has usable memory, which leaves the null size pointer as the one reason to fail.
  FileInformation null_out("/no/such/file", &byte, 1);
  EXPECT_EQ(load_error(null_out, true), "FileInformation::load: null output pointer");
  FileInformation missing(dir.path() + "/missing.ort");
  EXPECT_EQ(load_error(missing),
            "FileInformation::load: cannot read " + dir.path() + "/missing.ort: No such file or directory");
  FileInformation folder(dir.path());
  EXPECT_EQ(load_error(folder), "FileInformation::load: cannot read " + dir.path() + ": not a regular file");
  EXPECT_TRUE(folder.file_data.empty());
}

// Regression: a model file that was a link to an endless device was read until memory ran
// out, and one that was a FIFO blocked the load for ever. Only regular files of bounded
// size are read, and opening never waits.
TEST(ModelFiles, OnlyBoundedRegularFilesAreReadAndOpeningNeverBlocks) {
  TempDir dir;
  const std::string fifo = dir.path() + "/encoder.ort";
  // Nothing ever opens the writing end, so an open that waited for a writer would hang the test
  // here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string endless = dir.path() + "/tokenizer.bin";
  // The link is followed and its target judged: a character device, whatever the link's own name
  // suggests.
  ASSERT_EQ(::symlink("/dev/zero", endless.c_str()), 0);
  // 2048 bytes lie between the two limits used below: over 1024, which is refused, and under 4096,
  // which is read whole.
  const std::string big = dir.write("streaming_config.json", std::string(2048, ' '));
  uint64_t size = 0;
  std::string problem;
  EXPECT_EQ(open_model_file(fifo, kMaxModelFileBytes, &size, &problem), -1);
  EXPECT_EQ(problem, "not a regular file");
  EXPECT_EQ(open_model_file(endless, kMaxModelFileBytes, &size, &problem), -1);
  EXPECT_EQ(problem, "not a regular file");
  EXPECT_EQ(open_model_file(big, 1024, &size, &problem), -1);
  EXPECT_EQ(problem, "larger than 1024 bytes");
  EXPECT_THROW(read_model_file(endless, kMaxModelFileBytes, "read"), std::runtime_error);
  EXPECT_EQ(read_model_file(big, 4096, "read").size(), 2048u);
  // The record's own load has to apply the same file check as the direct calls above.
  FileInformation record(fifo);
  EXPECT_EQ(load_error(record), "FileInformation::load: cannot read " + fifo + ": not a regular file");
}

TEST(ModelFiles, OrtFilesAreKnownByTheirOwnExtension) {
  // Folders named like model files and a further suffix after ".ort" must not match. A bare ".ort"
  // is a name without an extension, and null is accepted as no match.
  const std::pair<const char*, bool> cases[] = {
      {"models/encoder.ort", true}, {"encoder.ort", true}, {"x.ort.d/model.onnx", false},
      {"models.ort/encoder.onnx", false}, {"encoder.ort.bak", false}, {"encoder.onnx", false},
      {".ort", false}, {nullptr, false}};
  for (const auto& [path, ort] : cases) EXPECT_EQ(is_ort_file(path), ort) << (path ? path : "(null)");
}

TEST(FileInformation, FileIsReadOnceAndAgainAfterFree) {
  TempDir dir;
  const std::string path = dir.write("model.ort", "abcdef");
  FileInformation record(path);
  const uint8_t* first = nullptr;
  const uint8_t* second = nullptr;
  uint64_t size = 0;
  record.load(&first, &size);
  // An assertion, because the next line reads `size` bytes through the pointer.
  ASSERT_EQ(size, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first), size), "abcdef");
  // The file grows from 6 to 8 bytes while the record still holds the old ones; the next load must
  // return the same address and size, which proves that the disk was not read again.
  dir.write("model.ort", "changed!");
  record.load(&second, &size);
  EXPECT_EQ(second, first);
  EXPECT_EQ(size, 6u);

  record.free();
  // The view pointed into the bytes just dropped. Left set, it would pass for caller memory at the
  // next load and dangle.
  EXPECT_EQ(record.memory_data, nullptr);
  record.load(&second, &size);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(second), size), "changed!");
}

TEST(FileInformation, EmptyFileLoadsAsZeroBytesAtNull) {
  TempDir dir;
  FileInformation record(dir.write("empty.bin", ""));
  // Both outputs start with values that a correct load must overwrite; the made-up address is
  // never dereferenced.
  const uint8_t* data = reinterpret_cast<const uint8_t*>(1);
  uint64_t size = 9;
  record.load(&data, &size);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
}

TEST(FileInformation, CopiesOwnReadBytesButShareCallerMemory) {
  TempDir dir;
  FileInformation loaded(dir.write("a.bin", "xyz"));
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  loaded.load(&data, &size);
  FileInformation copy(loaded);
  const uint8_t* copy_data = nullptr;
  copy.load(&copy_data, &size);
  // A copy needs its view to point at its own bytes, or it would dangle once the source is freed
  // or destroyed.
  EXPECT_NE(copy_data, data);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy_data), size), "xyz");

  const uint8_t bytes[2] = {9, 8};
  FileInformation view("v", bytes, 2);
  FileInformation assigned;
  assigned = view;
  assigned.load(&copy_data, &size);
  EXPECT_EQ(copy_data, bytes);

  loaded = *&loaded;  // self-assignment changes nothing
  loaded.load(&copy_data, &size);
  // The address from the first load must stay valid, so self-assignment may not reallocate the
  // bytes.
  EXPECT_EQ(copy_data, data);

  FileInformation moved(std::move(loaded));
  moved.load(&copy_data, &size);
  // Moving a vector passes on its buffer, hence pointers obtained before the move remain good.
  EXPECT_EQ(copy_data, data);
  EXPECT_EQ(loaded.memory_data, nullptr);  // NOLINT(bugprone-use-after-move): the source must not keep a view
}

TEST(FileInformationMap, SetMemoryNamesAndReplacesEntries) {
  const uint8_t first[3] = {1, 2, 3};
  const uint8_t second[1] = {4};
  FileInformationMap files;
  files.set_memory("tokenizer.bin", first, 3);
  EXPECT_EQ(files.find("tokenizer.bin")->second.path, "tokenizer.bin");
  files.set_memory("tokenizer.bin", second, 1, "/models/tokenizer.bin");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.find("tokenizer.bin")->second.path, "/models/tokenizer.bin");
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  files.load("tokenizer.bin", &data, &size);
  EXPECT_EQ(data, second);
  EXPECT_EQ(size, 1u);
  try {
    files.load("encoder.ort", &data, &size);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "FileInformationMap::load: missing key 'encoder.ort'");
  }
  // The failed lookup must not have inserted an empty entry, as the map's operator[] would.
  EXPECT_EQ(files.size(), 1u);
}

TEST(FreadExact, ShortReadIsWordedAndNamesWhatWasRead) {
  TempDir dir;
  const std::string path = dir.write("five.bin", "12345");
  struct Case {
    const char* what;
    const char* named;
  } cases[] = {{"tokenizer token bytes", "tokenizer token bytes"}, {nullptr, "file"}};
  // Five bytes hold two whole elements of size 2 and half of a third, so asking for 4 reports 2.
  for (const Case& c : cases) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    char buffer[8] = {};
    // Each capture must be ended by GetCapturedStderr before the loop starts another, since only
    // one can be active.
    testing::internal::CaptureStderr();
    try {
      fread_exact(buffer, 2, 4, file, c.what);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      const std::string message = std::string("Failed to read ") + c.named +
                                  ": expected 4 element(s) of size 2 but read only 2 (unexpected end of file)";
      // Only the two ends of the message are compared, which leaves what stands between them free
      // to change.
      EXPECT_TRUE(std::string(e.what()).starts_with("file_information.cpp:")) << e.what();
      EXPECT_TRUE(std::string(e.what()).ends_with(":fread_exact - " + message)) << e.what();
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("fread_exact(): Failed to read"), std::string::npos);
    EXPECT_EQ(std::string(buffer, 4), "1234");
    // Elements of size 0 need no bytes, so this succeeds even at the end of the file. std::fread
    // itself returns 0 here, not the count.
    EXPECT_EQ(fread_exact(buffer, 0, 3, file, nullptr), 3u);
    std::fclose(file);
  }
}

}  // namespace
}  // namespace larkspur
