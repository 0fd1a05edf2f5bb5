// Seconds of CPU per GiB for the whole-object checks a download can run:
// CRC-64/XZ (ISA-L) against MD5 (OpenSSL), over the same buffer.
//
// Usage: checksum_bench [MiB per pass, default 256] [passes, default 8]
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/crc64.h"

namespace {

constexpr size_t kPiece = 64 * 1024;  // what a socket read hands over at a time

template <class Update>
double seconds_per_gib(const std::string& buffer, int passes, Update update) {
  const auto start = std::chrono::steady_clock::now();
  for (int p = 0; p < passes; ++p)
    for (size_t at = 0; at < buffer.size(); at += kPiece) update(buffer.data() + at, std::min(kPiece, buffer.size() - at));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count() / (static_cast<double>(buffer.size()) * passes / (1 << 30));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int passes = argc > 2 ? std::atoi(argv[2]) : 8;
  std::string buffer(mib << 20, '\0');
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>(i * 2654435761u >> 13);

  Crc64 crc;
  const double crc_s = seconds_per_gib(buffer, passes, [&](const char* d, size_t n) { crc.update(d, n); });

  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
  const double md5_s = seconds_per_gib(buffer, passes, [&](const char* d, size_t n) { EVP_DigestUpdate(md5, d, n); });
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md5, digest, &len);
  EVP_MD_CTX_free(md5);

  std::printf("crc64 s/GiB=%.4f  md5 s/GiB=%.4f  ratio crc64/md5=%.3f  (crc=%016llx md5[0]=%02x)\n", crc_s, md5_s,
              crc_s / md5_s, static_cast<unsigned long long>(crc.value()), digest[0]);
  return 0;
}
