#pragma once

#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

// Digests, HMACs and encodings the request signers of every service share.
// Digest and HMAC results are raw bytes unless the name says hex.
namespace crypto {

// Lower-case hexadecimal text of `bytes`.
std::string hex(std::string_view bytes);

// Standard Base64 with padding.
std::string base64(std::string_view bytes);
// The bytes of a standard Base64 text with padding; nullopt when it is none.
std::optional<std::string> base64_decode(std::string_view text);

std::string sha1(std::string_view data);
std::string sha256(std::string_view data);
std::string md5(std::string_view data);

// An MD5 taken over bytes that arrive piece by piece.
class Md5Stream {
 public:
  Md5Stream();
  ~Md5Stream();
  Md5Stream(const Md5Stream&) = delete;
  Md5Stream& operator=(const Md5Stream&) = delete;
  void update(std::string_view bytes);
  // The raw digest of every byte given so far; ends the stream.
  std::string finish();

 private:
  ::evp_md_ctx_st* ctx_;
};

std::string hmac_sha1(std::string_view key, std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);

inline std::string sha1_hex(std::string_view data) { return hex(sha1(data)); }
inline std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

}  // namespace crypto
