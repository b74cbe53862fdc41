/*
 * Computes checksums piece by piece behind one interface, with the implementation picked by type
 * name. Bytes go in through update, finish turns the state into text, and matches compares that
 * text by the rules of its notation. The SHA-256 side owns an OpenSSL context for its lifetime;
 * the CRC side uses Boost and the base64 encoder below.
 */
#include "file_digest.h"

#include <openssl/evp.h>

#include <boost/crc.hpp>
#include <cctype>
#include <stdexcept>

namespace larkspur::voice {
namespace {

class Sha256 final : public FileDigest {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
  }
  ~Sha256() override { EVP_MD_CTX_free(ctx_); }
  void update(std::string_view bytes) override { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  std::string finish() override {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, out, &length);
    static const char* const kHex = "0123456789abcdef";
    std::string hex;
    // Two digits per byte, high half first: 0xA7 becomes "a7".
    for (unsigned int i = 0; i < length; ++i) {
      hex += kHex[out[i] >> 4];
      hex += kHex[out[i] & 15];
    }
    return hex;
  }
  // Only the expected text is lowered, since finish() writes lower-case digits.
  bool matches(const std::string& computed, const std::string& expected) const override {
    if (computed.size() != expected.size()) return false;
    for (size_t i = 0; i < computed.size(); ++i) {
      if (computed[i] != std::tolower(static_cast<unsigned char>(expected[i]))) return false;
    }
    return true;
  }

 private:
  EVP_MD_CTX* ctx_;
};

class Crc32c final : public FileDigest {
 public:
  void update(std::string_view bytes) override { crc_.process_bytes(bytes.data(), bytes.size()); }
  std::string finish() override {
    const uint32_t v = crc_.checksum();
    // Shifting puts the high byte first whatever the machine's byte order. Four bytes encode to
    // eight characters, the last two "==".
    const char be[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return base64(std::string_view(be, 4));
  }
  // Compared exactly, because case carries meaning in base64.
  bool matches(const std::string& computed, const std::string& expected) const override { return computed == expected; }

 private:
  boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true> crc_;
};

}  // namespace

std::unique_ptr<FileDigest> FileDigest::forType(const std::string& checksumType) {
  if (checksumType == "sha256") return std::make_unique<Sha256>();
  if (checksumType == "crc32c") return std::make_unique<Crc32c>();
  return nullptr;
}

// Must stay in step with forType(): a type added there belongs here too.
bool FileDigest::supports(const std::string& checksumType) {
  return checksumType == "sha256" || checksumType == "crc32c";
}

std::string base64(std::string_view bytes) {
  static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as an addition because size() is unsigned and subtracting 2 would wrap for short
  // input.
  for (; i + 2 < bytes.size(); i += 3) {
    // The uint8_t casts stop bytes above 127 from being sign-extended over their neighbours.
    const uint32_t n = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left and '=' fills the group of four: "M" becomes "TQ==", "Ma" becomes
  // "TWE=".
  if (i < bytes.size()) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace larkspur::voice
