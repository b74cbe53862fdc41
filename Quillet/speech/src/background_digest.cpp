/*
 * Passes copied pieces through a bounded queue to one hashing thread, which hands emptied strings
 * back for reuse. A single condition variable signals room, work, ending and completion. Feeding
 * must stop before finishHex.
 */
#include "background_digest.h"

namespace quillet {

// thread_ is declared last, so run() starts with every other member already built.
BackgroundDigest::BackgroundDigest() : thread_([this] { run(); }) {}

BackgroundDigest::~BackgroundDigest() {
  {
    std::lock_guard g(lock_);
    queued_.clear();
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void BackgroundDigest::update(std::string_view bytes) {
  if (bytes.empty()) return;
  std::unique_lock g(lock_);
  changed_.wait(g, [&] { return queued_.size() < kPieces; });
  std::string piece;
  if (!spare_.empty()) {
    piece = std::move(spare_.back());
    spare_.pop_back();
  }
  piece.assign(bytes);
  queued_.push_back(std::move(piece));
  g.unlock();
  changed_.notify_all();
}

std::string BackgroundDigest::finishHex() {
  {
    std::unique_lock g(lock_);
    ending_ = true;
    changed_.notify_all();
    changed_.wait(g, [&] { return done_; });
  }
  return hex_;
}

void BackgroundDigest::run() {
  std::unique_lock g(lock_);
  for (;;) {
    changed_.wait(g, [&] { return !queued_.empty() || ending_; });
    // Empty here means ending_ is set, so pieces queued before finishHex are still hashed first.
    if (queued_.empty()) break;
    std::string piece = std::move(queued_.front());
    queued_.pop_front();
    g.unlock();
    // Hashed without the lock, so update can queue more meanwhile.
    digest_.update(piece);
    g.lock();
    spare_.push_back(std::move(piece));
    changed_.notify_all();
  }
  hex_ = digest_.finish_hex();
  done_ = true;
  changed_.notify_all();
}

}  // namespace quillet
