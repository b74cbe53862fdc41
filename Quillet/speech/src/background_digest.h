// SHA-256 of a stream of bytes, computed on a thread of its own while the caller goes on
// (receiving a download): the caller only copies each piece into one of a few buffers.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quillet/sha256.h"

namespace quillet {

class BackgroundDigest {
 public:
  BackgroundDigest();
  ~BackgroundDigest();  // drops what is still queued and joins the thread
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  // Queues a copy of `bytes`; waits while kPieces pieces are already queued.
  void update(std::string_view bytes);
  // Waits for every queued piece, then gives the digest as 64 lower-case hexadecimal
  // characters (empty when it could not be computed). Call once, after the last update.
  std::string finishHex();

 private:
  static constexpr std::size_t kPieces = 8;
  void run();

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::string> queued_;
  std::vector<std::string> spare_;
  bool ending_ = false;  // no more pieces come
  bool done_ = false;    // the thread has hashed everything and stopped
  Sha256 digest_;        // the thread's alone until done_
  std::string hex_;
  std::thread thread_;
};

}  // namespace quillet
