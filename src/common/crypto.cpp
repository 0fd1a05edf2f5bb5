/*
 * Computes digests, HMACs and text encodings through OpenSSL's EVP interface. The one-shot digests
 * and Md5Stream draw on algorithm objects held in function-local statics, which all threads share
 * and which are not freed. The HMAC functions instead keep one HmacContext per thread and digest,
 * because signing changes the context; sign() restarts it with the given key on each call, so
 * calls on one thread don't affect each other's results.
 */
#include "common/crypto.h"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

namespace crypto {

namespace {

// Digests fetched once: OpenSSL 3 looks a digest up under a lock on every
// one-shot call otherwise.
const EVP_MD* fetched(const char* name) { return EVP_MD_fetch(nullptr, name, nullptr); }

const EVP_MD* sha1_md() {
  // C++ runs the initialiser of a function-local static once even when several threads arrive
  // together, so no lock of our own is needed here.
  static const EVP_MD* md = fetched("SHA1");
  return md;
}

const EVP_MD* sha256_md() {
  static const EVP_MD* md = fetched("SHA256");
  return md;
}

const EVP_MD* md5_md() {
  static const EVP_MD* md = fetched("MD5");
  return md;
}

// The buffer fits the largest digest OpenSSL has; `len` reports the bytes really written, such as
// 20 for SHA-1 or 32 for SHA-256.
std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// An HMAC context per thread and digest, fetched and set up once: the
// one-shot HMAC() of OpenSSL 3 fetches the MAC and the digest again on every
// call, which costs more than hashing a request's few hundred bytes.
class HmacContext {
 public:
  explicit HmacContext(const char* digest) : mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)), ctx_(EVP_MAC_CTX_new(mac_)) {
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(digest), 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(ctx_, params);
  }
  ~HmacContext() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  HmacContext(const HmacContext&) = delete;
  HmacContext& operator=(const HmacContext&) = delete;

  std::string sign(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t len = 0;
    // An empty key still needs a pointer for OpenSSL to take it as a key.
    static const unsigned char no_key = 0;
    const auto* key_bytes = key.empty() ? &no_key : reinterpret_cast<const unsigned char*>(key.data());
    // Passing no parameters keeps the digest chosen in the constructor, so only the key is set
    // anew. If any step fails the result is an empty string, which callers can tell from a real
    // HMAC by its length.
    if (EVP_MAC_init(ctx_, key_bytes, key.size(), nullptr) != 1 ||
        EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
        EVP_MAC_final(ctx_, out, &len, sizeof out) != 1)
      return {};
    return std::string(reinterpret_cast<char*>(out), len);
  }

 private:
  // Must stay declared before ctx_: members are initialised in declaration order, and ctx_ is
  // created from this one.
  EVP_MAC* mac_;
  EVP_MAC_CTX* ctx_;
};

}  // namespace

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Plain char may be signed, and a byte such as 0xAB would then shift to a negative index; as
    // unsigned it gives 10 and 11, "ab".
    const auto c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[c >> 4];
    out[2 * i + 1] = digits[c & 0xF];
  }
  return out;
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 5 bytes reserve 9, and the resize to the returned 8 drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes that padding stands for.
  const size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  // "TQ==" decodes to n = 3 with two padding characters, leaving the single byte "M".
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

std::string sha1(std::string_view data) { return digest(sha1_md(), data); }
std::string sha256(std::string_view data) { return digest(sha256_md(), data); }
std::string md5(std::string_view data) { return digest(md5_md(), data); }

Md5Stream::Md5Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, md5_md(), nullptr); }
Md5Stream::~Md5Stream() { EVP_MD_CTX_free(ctx_); }
void Md5Stream::update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
std::string Md5Stream::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hmac_sha1(std::string_view key, std::string_view data) {
  thread_local HmacContext context("SHA1");
  return context.sign(key, data);
}
std::string hmac_sha256(std::string_view key, std::string_view data) {
  thread_local HmacContext context("SHA256");
  return context.sign(key, data);
}

}  // namespace crypto
