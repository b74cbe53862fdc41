// A P-256 key pair of the test's own that issues start passes the way the web service does.
#pragma once

#include <openssl/evp.h>

#include <string>

namespace quillet::audiokit::testing {

class PassSigner {
 public:
  PassSigner();  // a fresh key pair
  ~PassSigner();
  PassSigner(const PassSigner&) = delete;
  PassSigner& operator=(const PassSigner&) = delete;

  // Standard base64 of the uncompressed public point (88 characters).
  std::string publicKeyText() const;

  // Raw r||s signature (64 bytes) and DER signature over `bytes`.
  std::string signRaw(const std::string& bytes) const;
  std::string signDer(const std::string& bytes) const;

  // "<base64url payload>.<base64url raw signature>", without padding.
  std::string pass(const std::string& payloadJson) const;
  // A pass for {"v":1,"origin":origin,"iat":iat,"nonce":nonce}.
  std::string pass(const std::string& origin, double iat, const std::string& nonce) const;

  static std::string base64(const std::string& bytes);     // standard, padded
  static std::string base64url(const std::string& bytes);  // url alphabet, no padding

 private:
  EVP_PKEY* key_ = nullptr;
};

}  // namespace quillet::audiokit::testing
