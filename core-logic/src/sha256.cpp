/*
 * Computes SHA-256 digests as lower-case hex through OpenSSL's EVP interface, for bytes in memory,
 * for data fed in pieces and for whole files. Each way starts a context with start_digest and ends
 * in finish_digest, which does the hex conversion. The in-memory forms signal failure by an empty
 * string, while the file form reports open and read errors through its error code and an empty
 * optional.
 */
#include "quillet/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace quillet {
namespace {

constexpr std::size_t kPiece = 1048576;

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

Digest start_digest() {
  Digest ctx(EVP_MD_CTX_new());
  // A context that cannot be initialised is dropped, so a non-null Digest is ready for updates.
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
  return ctx;
}

std::string finish_digest(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &size) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: the byte 0xaf becomes 'a', then 'f'.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace

struct Sha256::Context {
  Digest ctx = start_digest();
  // Members are initialised in declaration order, so ctx has to stay above this flag.
  bool failed = !ctx;
};

Sha256::Sha256() : context_(new Context) {}
Sha256::~Sha256() { delete context_; }

void Sha256::update(std::string_view bytes) {
  if (!context_->failed && EVP_DigestUpdate(context_->ctx.get(), bytes.data(), bytes.size()) != 1)
    context_->failed = true;
}

std::string Sha256::finish_hex() {
  if (context_->failed) return {};
  context_->failed = true;  // a second call has nothing left to finish
  return finish_digest(context_->ctx.get());
}

std::string sha256_hex(std::string_view bytes) {
  Digest ctx = start_digest();
  if (!ctx || EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) return {};
  return finish_digest(ctx.get());
}

std::optional<std::string> sha256_hex_of_file(const std::filesystem::path& path,
                                           std::error_code& error) {
  error.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::error_code(errno, std::system_category());
    return std::nullopt;
  }
  std::optional<std::string> result;
  Digest ctx = start_digest();
  if (!ctx) {
    error = std::make_error_code(std::errc::not_enough_memory);
  } else {
    std::vector<unsigned char> piece(kPiece);
    for (;;) {
      const ssize_t n = ::read(fd, piece.data(), piece.size());
      if (n < 0) {
        // A signal interrupted the read before it moved any data, so the same read is tried again.
        if (errno == EINTR) continue;
        error = std::error_code(errno, std::system_category());
        break;
      }
      // Zero means end of file. An empty file gets here on the first read and yields the digest of
      // no bytes.
      if (n == 0) {
        result = finish_digest(ctx.get());
        break;
      }
      EVP_DigestUpdate(ctx.get(), piece.data(), static_cast<std::size_t>(n));
    }
  }
  ::close(fd);  // a failure to close changes nothing about the digest
  return result;
}

}  // namespace quillet
