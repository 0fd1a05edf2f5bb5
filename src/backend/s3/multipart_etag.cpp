/*
 * Predicts the entity tag of a multipart object from its parts alone. digest_of turns each part's
 * ETag back into 16 raw bytes; these are joined in list order and hashed again, so the parts must
 * be in the order of the completed object.
 */
#include "backend/s3/multipart_etag.h"

#include <openssl/evp.h>

#include <cctype>

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The 16 digest bytes of a quoted or bare 32-digit hex ETag.
std::optional<std::string> digest_of(std::string etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  // Also rejects tags with a "-2" style suffix, and the even length keeps etag[i + 1] in range
  // below.
  if (etag.size() != 32) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < etag.size(); i += 2) {
    const int high = hex_value(etag[i]);
    const int low = hex_value(etag[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

}  // namespace

std::optional<std::string> multipart_etag(const PartList& parts) {
  if (parts.empty()) return std::nullopt;
  std::string digests;
  for (const auto& part : parts) {
    const auto digest = digest_of(part.ETag);
    if (!digest) return std::nullopt;
    digests += *digest;
  }
  unsigned char md5[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(digests.data(), digests.size(), md5, &length, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[md5[i] >> 4];
    text += hex[md5[i] & 15];
  }
  // Three parts hash 48 bytes and give 32 hex digits followed by "-3".
  return text + "-" + std::to_string(parts.size());
}
