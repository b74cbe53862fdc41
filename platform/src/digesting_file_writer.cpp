/*
 * Writes a stream of bytes to a file descriptor and feeds the same bytes to a digest callback,
 * with a helper thread sharing that work. append() copies into a ring of reusable pieces, and
 * writePiece() writes a full one, then hands it over by raising handed_. Digesting raises
 * digested_, so slots between the two counts still belong to the digest. digesting_ admits one
 * thread to the callback at a time. finish() must follow the last append(), to write the partial
 * piece and wait for the digest.
 */
#include "quillet/platform/digesting_file_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quillet::platform {

// A piece size of 0 becomes 1, since append() would loop forever on pieces that hold nothing.
DigestingFileWriter::DigestingFileWriter(int fd, std::function<void(std::string_view)> digest, std::size_t pieceBytes)
    : fd_(fd), digest_(std::move(digest)), pieceBytes_(std::max<std::size_t>(pieceBytes, 1)), pieces_(kPieces),
      sizes_(kPieces, 0), helper_([this] { help(); }) {}

DigestingFileWriter::~DigestingFileWriter() {
  {
    std::lock_guard g(lock_);
    dropping_ = true;
  }
  changed_.notify_all();
  helper_.join();
}

bool DigestingFileWriter::append(std::string_view bytes) {
  while (!bytes.empty()) {
    auto& piece = pieces_[handed_ % kPieces];
    if (filling_ == 0) {
      // The piece's last use must be digested before it is filled again.
      std::unique_lock g(lock_);
      // With 64 pieces, handed_ 64 and digested_ 0 mean that the next piece would overwrite slot 0
      // before its digest.
      while (handed_ - digested_ >= kPieces) {
        if (digesting_) {
          changed_.wait(g);
        } else {
          digestWaiting(g);
        }
      }
      g.unlock();
      if (!piece) piece = std::make_unique_for_overwrite<char[]>(pieceBytes_);
    }
    const std::size_t take = std::min(bytes.size(), pieceBytes_ - filling_);
    std::memcpy(piece.get() + filling_, bytes.data(), take);
    filling_ += take;
    bytes.remove_prefix(take);
    if (filling_ == pieceBytes_) writePiece();
  }
  return !error_;
}

void DigestingFileWriter::writePiece() {
  const std::size_t n = handed_ % kPieces;
  const char* data = pieces_[n].get();
  std::size_t done = 0;
  while (!error_ && done < filling_) {
    const ssize_t wrote = ::write(fd_, data + done, filling_ - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // A write of 0 bytes sets no errno, so it is reported as EIO instead of being retried
      // forever.
      error_ = std::error_code(wrote < 0 ? errno : EIO, std::generic_category());
      break;
    }
    done += static_cast<std::size_t>(wrote);
  }
  written_ += static_cast<std::int64_t>(done);
  // Stored before handed_ rises under the lock, which is what lets the other thread read this
  // slot.
  sizes_[n] = filling_;
  filling_ = 0;
  {
    std::unique_lock g(lock_);
    ++handed_;
    // The helper has fallen behind: digest what waits here rather than let it pile up.
    if (handed_ - digested_ >= kCatchUp && !digesting_) digestWaiting(g);
  }
  changed_.notify_all();
}

// Needs the lock held and digesting_ set. The lock is released during the callback, and digested_
// rises only afterwards, so the slot can't be refilled while it is being read.
void DigestingFileWriter::digestNext(std::unique_lock<std::mutex>& g) {
  const std::size_t n = digested_ % kPieces;
  g.unlock();
  if (digest_) digest_(std::string_view(pieces_[n].get(), sizes_[n]));
  g.lock();
  ++digested_;
}

void DigestingFileWriter::digestWaiting(std::unique_lock<std::mutex>& g) {
  digesting_ = true;
  while (digested_ < handed_) digestNext(g);
  digesting_ = false;
}

DigestingFileWriter::Outcome DigestingFileWriter::finish() {
  if (filling_ > 0) writePiece();
  std::unique_lock g(lock_);
  while (digested_ < handed_) {
    if (digesting_) {
      changed_.wait(g);
    } else {
      digestWaiting(g);
    }
  }
  return Outcome{written_, error_};
}

// One piece at a time, so that the caller can take over between two.
void DigestingFileWriter::help() {
  std::unique_lock g(lock_);
  for (;;) {
    changed_.wait(g, [&] { return dropping_ || (digested_ < handed_ && !digesting_); });
    if (dropping_) return;
    digesting_ = true;
    digestNext(g);
    digesting_ = false;
    // Releasing the lock here lets a waiting caller claim the remaining pieces.
    g.unlock();
    changed_.notify_all();
    g.lock();
  }
}

}  // namespace quillet::platform
