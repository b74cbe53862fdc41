/*
 * Makes signed passes from a P-256 key that lives as long as the object. A pass is built in
 * layers: the JSON payload is signed with ECDSA over SHA-256 in DER form, the signature is
 * repacked as fixed-width r and s, and both parts are encoded for use in a URL. OpenSSL failures
 * in making the key, exporting it or signing are thrown as runtime_error.
 */
#include "testing/helper_pass_signer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

namespace quillet::audiokit::testing {

PassSigner::PassSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {
  if (!key_) throw std::runtime_error("could not make a P-256 key");
}

PassSigner::~PassSigner() { EVP_PKEY_free(key_); }

std::string PassSigner::publicKeyText() const {
  unsigned char point[65];
  size_t len = 0;
  // An uncompressed point is one prefix byte and two 32-byte coordinates; the length check rules
  // out the 33-byte compressed form.
  if (EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len) != 1 ||
      len != 65)
    throw std::runtime_error("could not export the public key");
  return base64(std::string(reinterpret_cast<char*>(point), len));
}

std::string PassSigner::signDer(const std::string& bytes) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::vector<unsigned char> sig;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, data, bytes.size()) == 1) {
    sig.resize(len);
    if (EVP_DigestSign(ctx, sig.data(), &len, data, bytes.size()) != 1) len = 0;
  }
  EVP_MD_CTX_free(ctx);
  // Thrown only after the context is freed, so a failure does not leak it.
  if (len == 0) throw std::runtime_error("could not sign");
  return std::string(reinterpret_cast<char*>(sig.data()), len);
}

std::string PassSigner::signRaw(const std::string& bytes) const {
  const std::string der = signDer(bytes);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i moves the pointer it is given, hence the separate p.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (!sig) throw std::runtime_error("bad DER signature");
  unsigned char raw[64];
  // Padding to 32 bytes keeps s at offset 32 even when r has leading zero bytes. Both numbers
  // still belong to sig and are freed with it.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
  ECDSA_SIG_free(sig);
  return std::string(reinterpret_cast<char*>(raw), 64);
}

std::string PassSigner::pass(const std::string& payloadJson) const {
  // The signature covers the JSON bytes themselves, not their base64url text.
  return base64url(payloadJson) + "." + base64url(signRaw(payloadJson));
}

std::string PassSigner::pass(const std::string& origin, double iat, const std::string& nonce) const {
  return pass(nlohmann::json{{"v", 1}, {"origin", origin}, {"iat", iat}, {"nonce", nonce}}.dump());
}

std::string PassSigner::base64(const std::string& bytes) {
  // Four characters for each three bytes begun, and one for the NUL that EVP_EncodeBlock writes:
  // 65 bytes need 88 + 1. The resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string PassSigner::base64url(const std::string& bytes) {
  std::string out = base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

}  // namespace quillet::audiokit::testing
