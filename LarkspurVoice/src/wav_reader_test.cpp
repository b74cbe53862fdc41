// The WAV reader on hand-made files: sample conversion, chunk walking and every refusal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "larkspur/voice/wav_reader.h"
#include "testing/temp_folder.h"

namespace larkspur::voice {
namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
// A declared size replaces the true one in the header, for chunks that claim more than they hold.
// No pad byte is added; a test with an odd size adds its own.
void chunk(Bytes& b, const char* id, const Bytes& body, std::optional<uint32_t> declared = std::nullopt) {
  b.insert(b.end(), id, id + 4);
  put32(b, declared.value_or(uint32_t(body.size())));
  b.insert(b.end(), body.begin(), body.end());
}
// A size above 16 appends zeros, and one below cuts fields off: 14 loses the bits per sample.
Bytes fmt(uint32_t code, uint32_t channels, uint32_t rate, uint32_t bits, size_t size = 16) {
  Bytes f;
  put16(f, code);
  put16(f, channels);
  put32(f, rate);
  // This rate and the frame size after it are filled in for form; the reader uses neither.
  put32(f, rate * channels * bits / 8);
  put16(f, channels * bits / 8);
  put16(f, bits);
  f.resize(size);
  return f;
}
Bytes header() {
  // The RIFF size stays 0, which the reader accepts.
  Bytes b{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  return b;
}
Bytes wav(const Bytes& format, const Bytes& data) {
  Bytes b = header();
  chunk(b, "fmt ", format);
  chunk(b, "data", data);
  return b;
}
Bytes samples16(std::initializer_list<int16_t> values) {
  Bytes out;
  for (int16_t v : values) put16(out, uint16_t(v));
  return out;
}

WAVError::Kind failure(const Bytes& bytes) {
  try {
    readWAV(bytes);
  } catch (const WAVError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "read without error";
  // readWAV does not throw this kind, so the caller's comparison fails as well.
  return WAVError::Kind::fileNotFound;
}

TEST(WAVReader, ConvertsSampleWidthsAndAveragesChannels) {
  WAVData d = readWAV(wav(fmt(1, 1, 16000, 16), samples16({0, 16384, -32768, 32767})));
  EXPECT_EQ(d.sampleRate, 16000);
  // Exact comparison works because the scale factors are powers of two.
  EXPECT_EQ(d.audioData, (std::vector<float>{0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f}));

  // Low byte first: 0x800000 is the most negative 24-bit value, and 0x400000 is half of full
  // scale.
  d = readWAV(wav(fmt(1, 1, 44100, 24), Bytes{0, 0, 0x80, 0, 0, 0x40}));
  EXPECT_EQ(d.audioData, (std::vector<float>{-1.0f, 0.5f}));

  Bytes wide;
  // 2^30, half of the 2^31 that stands for full scale.
  put32(wide, 1073741824u);
  put32(wide, 0x80000000u);
  d = readWAV(wav(fmt(1, 1, 8000, 32), wide));
  EXPECT_EQ(d.audioData, (std::vector<float>{0.5f, -1.0f}));

  // The first frame averages 0.5 and 0 to 0.25. Five samples are 10 bytes, and a stereo frame
  // takes 4.
  d = readWAV(wav(fmt(1, 2, 48000, 16), samples16({16384, 0, 0, 0, 7})));  // the last partial frame is ignored
  EXPECT_EQ(d.audioData, (std::vector<float>{0.25f, 0.0f}));
}

TEST(WAVReader, WalksOtherChunksAndSkipsPadBytes) {
  Bytes b = header();
  chunk(b, "fmt ", fmt(1, 1, 16000, 16));
  chunk(b, "LIST", Bytes{'a', 'b', 'c', 'd'});
  // If the walk did not step over the pad byte, it would look for the next header one byte early
  // and miss the data.
  chunk(b, "odd ", Bytes{'x'});
  b.push_back(0);  // the pad byte of the odd-sized chunk
  chunk(b, "data", samples16({16384}));
  EXPECT_EQ(readWAV(b).audioData, (std::vector<float>{0.5f}));

  // A later fmt chunk replaces the first.
  b = header();
  chunk(b, "fmt ", fmt(1, 2, 8000, 16));
  // Mono here against stereo before, so the 4 data bytes give two samples where the first format
  // would give one. Its 18 bytes also show that a longer fmt chunk is accepted.
  chunk(b, "fmt ", fmt(1, 1, 22050, 16, 18));
  chunk(b, "data", samples16({16384, 0}));
  const WAVData d = readWAV(b);
  EXPECT_EQ(d.sampleRate, 22050);
  EXPECT_EQ(d.audioData.size(), 2u);
}

TEST(WAVReader, EmptyDataNeedsOneByteAfterItsHeader) {
  // The data header starts at 36 and the file ends at 44, so the walk stops before looking at it.
  // One more byte lets it in, and a size of 0 gives no frames.
  Bytes b = wav(fmt(1, 1, 16000, 16), {});
  EXPECT_EQ(failure(b), WAVError::Kind::noDataChunk);
  b.push_back(0);
  EXPECT_TRUE(readWAV(b).audioData.empty());
}

TEST(WAVReader, RefusesBrokenFiles) {
  Bytes dataFirst = header();
  chunk(dataFirst, "data", samples16({1}));
  chunk(dataFirst, "fmt ", fmt(1, 1, 16000, 16));
  Bytes claims4GiB = wav(fmt(1, 1, 16000, 16), {});
  // The data size sits at 40: 12 bytes of file header, 24 of fmt chunk and 4 of id.
  claims4GiB[40] = claims4GiB[41] = claims4GiB[42] = claims4GiB[43] = 0xFF;
  claims4GiB.push_back(0);
  Bytes hugeOtherChunk = header();
  chunk(hugeOtherChunk, "fmt ", fmt(1, 1, 16000, 16));
  // Its size carries the walk past the end with fmt already seen, so what is missing is the data.
  chunk(hugeOtherChunk, "LIST", {1, 2}, 0xFFFFFFFFu);
  Bytes fmtPastEnd = header();
  chunk(fmtPastEnd, "fmt ", fmt(1, 1, 16000, 16), 40);
  Bytes twelve = header();
  Bytes cutShort = wav(fmt(1, 1, 16000, 16), samples16({1, 2}));
  // The header still claims 4 bytes while 3 remain.
  cutShort.pop_back();

  struct Case {
    const char* name;
    Bytes bytes;
    WAVError::Kind kind;
    // The refused format code or bit depth; 0 for kinds that carry no number.
    int64_t value = 0;
  };
  const Case cases[] = {
      {"seven bytes", Bytes{'R', 'I', 'F', 'F', 0, 0, 0}, WAVError::Kind::invalidRIFF},
      {"not RIFF", Bytes{'R', 'I', 0xFF, 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, WAVError::Kind::invalidRIFF},
      {"eleven bytes", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'}, WAVError::Kind::invalidWAVE},
      {"twelve bytes", twelve, WAVError::Kind::noFmtChunk},
      {"float samples", wav(fmt(3, 1, 16000, 32), samples16({1, 1})), WAVError::Kind::unsupportedFormat, 3},
      {"extensible", wav(fmt(65534, 1, 16000, 16), samples16({1})), WAVError::Kind::unsupportedFormat, 65534},
      {"8 bits", wav(fmt(1, 1, 16000, 8), Bytes{1, 2}), WAVError::Kind::unsupportedBitDepth, 8},
      {"fmt of 14 bytes", wav(fmt(1, 1, 16000, 16, 14), samples16({1})), WAVError::Kind::noFmtChunk},
      {"zero channels", wav(fmt(1, 0, 16000, 16), samples16({1})), WAVError::Kind::noFmtChunk},
      {"data before fmt", dataFirst, WAVError::Kind::noFmtChunk},
      {"data past the end", cutShort, WAVError::Kind::noDataChunk},
      {"4 GiB data chunk in 45 bytes", claims4GiB, WAVError::Kind::noDataChunk},
      {"huge chunk before any data", hugeOtherChunk, WAVError::Kind::noDataChunk},
      {"fmt past the end", fmtPastEnd, WAVError::Kind::noFmtChunk},
  };
  for (const Case& c : cases) {
    try {
      readWAV(c.bytes);
      ADD_FAILURE() << c.name;
    } catch (const WAVError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name;
      EXPECT_EQ(e.value(), c.value) << c.name;
    }
  }
}

class WAVFiles : public ::testing::Test {
 protected:
  testing::TempFolder folder_;
  // Declared after folder_ because it is initialised from it.
  const std::filesystem::path dir_ = folder_.path();
};

TEST_F(WAVFiles, ReadsFilesAndRefusesWhatIsNotOne) {
  const auto path = dir_ / "a.wav";
  const Bytes bytes = wav(fmt(1, 1, 16000, 16), samples16({16384}));
  // The temporary stream closes at the end of this statement, so the bytes are on disk before they
  // are loaded.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  EXPECT_EQ(loadWAVFile(path).audioData, (std::vector<float>{0.5f}));

  try {
    loadWAVFile((dir_ / "missing.wav").string());
    FAIL();
  } catch (const WAVError& e) {
    EXPECT_EQ(e.kind(), WAVError::Kind::fileNotFound);
    // The error carries the path as it was given.
    EXPECT_EQ(e.path(), (dir_ / "missing.wav").string());
  }
  EXPECT_THROW(loadWAVFile(dir_.string()), std::filesystem::filesystem_error);
  const auto fifo = dir_ / "fifo";
  // The owner may read it, so the refusal comes from the kind of file and not from its
  // permissions.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(loadWAVFile(fifo.string()), std::filesystem::filesystem_error);  // no writer: must not wait
  EXPECT_THROW(loadWAVFile("/dev/zero"), std::filesystem::filesystem_error);    // would never end
}

}  // namespace
}  // namespace larkspur::voice
