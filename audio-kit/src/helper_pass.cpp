/*
 * Checks a signed start pass made of two base64url parts joined by a dot: a JSON payload and a raw
 * P-256 signature over the payload's decoded bytes. check() goes from shape to signature, payload
 * fields, origin and issue time, and the first step that fails decides the verdict. The nonce is
 * recorded last, under a mutex, so a refused pass can be presented again while an accepted one is
 * spent. The trusted keys are built once, on first use, and check() reads them without a lock.
 */
#include "quillet/audiokit/helper_pass.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "helper_pass_internal.h"
#include "quillet/base64.h"
#include "quillet/text.h"
#include "quillet/json_text.h"

#ifndef QUILLET_HELPER_PASS_KEY
#define QUILLET_HELPER_PASS_KEY ""
#endif
#ifndef QUILLET_HELPER_PASS_EXTRA_KEYS
#define QUILLET_HELPER_PASS_EXTRA_KEYS ""
#endif

namespace quillet::audiokit::HelperPass {
namespace {

// The limit is inclusive: with iat = 1000 a pass is in time from 700 to 1300.
constexpr double kValidity = 300;   // seconds either side of "iat"
// Twice kValidity, the longest an accepted pass can stay in time: one accepted 300 s before its
// iat lasts until 300 s after it.
constexpr double kRemember = 600;   // seconds a spent nonce is kept at least

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Takes base64 of 65 bytes, 0x04 followed by x and y of 32 bytes each, and returns null for a text
// that gives no usable key.
Pkey parseKey(const std::string& text) {
  const std::optional<std::string> decoded = base64::decode(text);
  if (!decoded || decoded->size() != 65 || (*decoded)[0] != 0x04) return nullptr;
  const std::string& point = *decoded;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return nullptr;
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  // The builder only refers to the pushed data until OSSL_PARAM_BLD_to_param copies it, so point
  // must stay alive until then.
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  if (!params) return nullptr;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  // key stays null when any of these calls fails, so the test after the frees covers them all.
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (!key) return nullptr;
  // fromdata accepts any octets; make sure the point really lies on the curve.
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  const bool onCurve = check && EVP_PKEY_public_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  if (!onCurve) {
    // No Pkey owns the key yet, so this path has to free it by hand.
    EVP_PKEY_free(key);
    return nullptr;
  }
  return Pkey(key);
}

// Splits at commas and semicolons and drops empty items and spaces, even spaces inside an item:
// "a, b;;c d" gives "a", "b" and "cd".
std::vector<std::string> splitList(const char* list) {
  std::vector<std::string> out;
  std::string item;
  // The loop has no end condition because the terminator also acts as a separator: the last item
  // must be stored before the break.
  for (const char* p = list;; ++p) {
    if (*p == ',' || *p == ';' || *p == '\0') {
      if (!item.empty()) out.push_back(item);
      item.clear();
      if (*p == '\0') break;
    } else if (*p != ' ') {
      item.push_back(*p);
    }
  }
  return out;
}

struct State {
  std::once_flag keysOnce;
  // Not covered by mu: built under keysOnce and only read after that, except by resetForTesting.
  std::vector<Pkey> keys;
  std::mutex mu;  // the nonce memory
  std::map<std::string, double> nonces;  // nonce -> last instant it must still be refused
};

State& state() {
  static State* s = new State;  // never destroyed: checks may run while the process exits
  return *s;
}

// Texts that parseKey refuses are skipped. If none is left, no signature can verify and check()
// refuses with "signature".
void loadKeys(State& s, const std::vector<std::string>& texts) {
  s.keys.clear();
  for (const auto& t : texts)
    if (auto key = parseKey(t)) s.keys.push_back(std::move(key));
}

const std::vector<Pkey>& trustedKeys() {
  State& s = state();
  std::call_once(s.keysOnce, [&s] {
    std::vector<std::string> texts;
    if (*QUILLET_HELPER_PASS_KEY) texts.emplace_back(QUILLET_HELPER_PASS_KEY);
    for (auto& extra : splitList(QUILLET_HELPER_PASS_EXTRA_KEYS)) texts.push_back(std::move(extra));
    loadKeys(s, texts);
  });
  return s.keys;
}

// The group order of P-256: a raw signature's r and s must lie in [1, n-1].
constexpr std::array<uint8_t, 32> kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// Both numbers are 32 big-endian bytes, so comparing them byte by byte orders them as numbers. The
// comparison is strict, so n itself is refused.
bool scalarInRange(const uint8_t* s) {
  const bool zero = std::all_of(s, s + 32, [](uint8_t b) { return b == 0; });
  return !zero && std::lexicographical_compare(s, s + 32, kOrder.begin(), kOrder.end());
}

// The raw r||s signature in the DER form OpenSSL verifies; empty when it is not valid.
std::string rawToDer(const std::string& raw) {
  if (raw.size() != 64) return {};
  const auto* bytes = reinterpret_cast<const uint8_t*>(raw.data());
  if (!scalarInRange(bytes) || !scalarInRange(bytes + 32)) return {};
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(bytes, 32, nullptr);
  BIGNUM* s = BN_bin2bn(bytes + 32, 32, nullptr);
  std::string der;
  if (sig && r && s && ECDSA_SIG_set0(sig, r, s) == 1) {
    r = s = nullptr;  // owned by sig now
    unsigned char* out = nullptr;
    // With out null, i2d allocates the buffer itself, hence the OPENSSL_free below.
    const int len = i2d_ECDSA_SIG(sig, &out);
    if (len > 0) der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
  }
  // Does nothing once sig has taken r and s over; otherwise both are still ours to free.
  BN_free(r);
  BN_free(s);
  ECDSA_SIG_free(sig);
  return der;
}

// Only a result of exactly 1 counts, since OpenSSL also reports errors with other values, some of
// them negative.
bool verifies(EVP_PKEY* key, const std::string& der, const std::string& payload) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                             reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace

// On failure *bytes keeps its old content.
bool decodePart(std::string_view part, std::string* bytes) {
  std::optional<std::string> decoded = base64::decode_url(part);
  if (!decoded) return false;
  *bytes = std::move(*decoded);
  return true;
}

std::string normalizeOrigin(std::string_view origin) {
  std::string out(trim_spaces(origin));
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

void resetForTesting(const std::vector<std::string>& keyTexts) {
  State& s = state();
  trustedKeys();  // settle the once-only build so that it never overwrites these keys
  loadKeys(s, keyTexts);
  // The lock covers only the nonces. The keys were replaced without it, so no check may run at the
  // same time as this function.
  std::lock_guard<std::mutex> lock(s.mu);
  s.nonces.clear();
}

bool required(const std::string&) { return true; }

Verdict check(const std::optional<std::string>& pass, const std::string& origin,
              std::chrono::system_clock::time_point now) {
  if (!pass || pass->empty()) return Verdict::missing();

  const size_t dot = pass->find('.');
  // Exactly one dot is allowed, so the two substr calls below split the pass without remainder.
  if (dot == std::string::npos || pass->find('.', dot + 1) != std::string::npos)
    return Verdict::invalid("malformed");
  std::string payload, signature;
  if (!decodePart(std::string_view(*pass).substr(0, dot), &payload) ||
      !decodePart(std::string_view(*pass).substr(dot + 1), &signature))
    return Verdict::invalid("malformed");
  const std::string der = rawToDer(signature);
  if (der.empty()) return Verdict::invalid("malformed");

  const auto& keys = trustedKeys();
  // One matching key is enough. The signature covers the decoded bytes, so padding in the base64
  // text makes no difference.
  if (std::none_of(keys.begin(), keys.end(), [&](const Pkey& k) { return verifies(k.get(), der, payload); }))
    return Verdict::invalid("signature");

  const auto json = json_from_text(payload);
  if (!json.is_object()) return Verdict::invalid("payload");
  const auto v = json.find("v");
  const auto passOrigin = json.find("origin");
  const auto iat = json.find("iat");
  const auto nonce = json.find("nonce");
  // The version is the number 1 exactly: 1.0 is the same number, 1.9 is not.
  if (v == json.end() || !v->is_number() || v->get<double>() != 1.0 ||
      passOrigin == json.end() || !passOrigin->is_string() || iat == json.end() || !iat->is_number() ||
      nonce == json.end() || !nonce->is_string() || nonce->get_ref<const std::string&>().empty())
    return Verdict::invalid("payload");

  if (normalizeOrigin(passOrigin->get_ref<const std::string&>()) != normalizeOrigin(origin))
    return Verdict::invalid("origin");

  const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  const double issued = iat->get<double>();
  // The negated form refuses a NaN too, which "> kValidity" would let through.
  if (!(std::fabs(nowSeconds - issued) <= kValidity)) return Verdict::invalid("expired");

  // A spent nonce is kept until the pass it came with can no longer be accepted (its issue
  // time plus the validity, inclusive), and never less than ten minutes.
  State& s = state();
  const std::string& key = nonce->get_ref<const std::string&>();
  // Held from lookup to insertion: otherwise two threads with the same nonce could both find it
  // absent and both accept.
  std::lock_guard<std::mutex> lock(s.mu);
  // Strictly less, so an entry survives its last instant. A pass with iat 1300 accepted at 1000 is
  // kept until 1600: at 1600 it is still in time and must be found here, and after that it is
  // expired.
  std::erase_if(s.nonces, [nowSeconds](const auto& entry) { return entry.second < nowSeconds; });
  if (s.nonces.count(key)) return Verdict::invalid("used");
  s.nonces.emplace(key, std::max(nowSeconds + kRemember, issued + kValidity));
  return Verdict::ok();
}

}  // namespace quillet::audiokit::HelperPass
