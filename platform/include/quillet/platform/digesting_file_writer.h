// Writes a stream of bytes (a download as it is received) to an open file in whole pieces of
// one size, and hands the same bytes to a digest. The digest runs on a helper thread while
// the caller goes on receiving; when the helper falls behind (a busy machine gives it no
// processor), the caller digests the waiting pieces itself instead of letting them pile up
// or waiting for it. The digest sees every byte once, in order, from memory: the file is
// never read back.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace quillet::platform {

class DigestingFileWriter {
 public:
  // `fd` stays the caller's: it is written to, never closed. `digest` is called with every
  // byte appended, in order, in pieces, on one thread at a time (the helper's or the
  // caller's).
  // Pieces of 64 KiB keep the receiving thread's writes short, so that it goes back to the
  // connection soon; much larger ones let the connection stall while they are written.
  DigestingFileWriter(int fd, std::function<void(std::string_view)> digest, std::size_t pieceBytes = 64 * 1024);
  ~DigestingFileWriter();  // drops what is not digested yet and joins the helper
  DigestingFileWriter(const DigestingFileWriter&) = delete;
  DigestingFileWriter& operator=(const DigestingFileWriter&) = delete;

  // Takes a copy of `bytes`, writing each piece to the file as it fills. False once a write
  // has failed: nothing more is written (finish() tells why). A piece not yet full when the
  // writer is dropped is never written, so the file always holds whole pieces.
  bool append(std::string_view bytes);
  // Bytes in the file so far, and the first write error. The caller's thread only.
  std::int64_t written() const { return written_; }
  std::error_code error() const { return error_; }
  // Writes the last piece, waits until every byte is digested, and gives the bytes written
  // in all and the first write error. Call once, after the last append; the digest has had
  // its last call when it returns.
  struct Outcome {
    std::int64_t written = 0;
    std::error_code error;
  };
  Outcome finish();

 private:
  // Pieces kept for the digest at most, and how many may wait before the caller digests
  // them itself: with pieces of 64 KiB, 4 MiB and 1 MiB.
  static constexpr std::size_t kPieces = 64;
  static constexpr std::size_t kCatchUp = 16;

  void writePiece();
  // With lock_ held and `digesting_` set: digests the next piece, without the lock meanwhile.
  void digestNext(std::unique_lock<std::mutex>& g);
  // With lock_ held and no one digesting: digests every waiting piece on this thread.
  void digestWaiting(std::unique_lock<std::mutex>& g);
  void help();

  const int fd_;
  const std::function<void(std::string_view)> digest_;
  const std::size_t pieceBytes_;
  std::vector<std::unique_ptr<char[]>> pieces_;  // piece n of the stream is pieces_[n % kPieces]
  std::vector<std::size_t> sizes_;               // set by the caller before it hands a piece on
  // The caller's alone:
  std::size_t filling_ = 0;  // bytes in the piece being filled
  std::int64_t written_ = 0;
  std::error_code error_;
  // Guarded by lock_ (the caller alone changes handed_):
  std::mutex lock_;
  std::condition_variable changed_;
  std::uint64_t handed_ = 0;    // pieces written and handed to the digest
  std::uint64_t digested_ = 0;  // pieces digested; a piece is filled again only after that
  bool digesting_ = false;      // a thread is digesting piece digested_
  bool dropping_ = false;       // the helper stops at once
  std::thread helper_;
};

}  // namespace quillet::platform
