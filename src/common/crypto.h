#pragma once

#include <string>
#include <string_view>

// Digests, HMACs and encodings the request signers of every service share.
// Digest and HMAC results are raw bytes unless the name says hex.
namespace crypto {

// Lower-case hexadecimal text of `bytes`.
std::string hex(std::string_view bytes);

// Standard Base64 with padding.
std::string base64(std::string_view bytes);

std::string sha1(std::string_view data);
std::string sha256(std::string_view data);
std::string md5(std::string_view data);

std::string hmac_sha1(std::string_view key, std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);

inline std::string sha1_hex(std::string_view data) { return hex(sha1(data)); }
inline std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

}  // namespace crypto
