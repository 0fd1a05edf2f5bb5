/*
 * Computes an object's MD5 without keeping the whole body, either through a tap fed by a streamed
 * download or through successive range reads into one hash. A failed read gives no digest, only
 * its error text.
 */
#include "verify/content_digest.h"

#include <algorithm>
#include <memory>

#include "common/crypto.h"

namespace {

constexpr int64_t RANGE_BYTES = 8 << 20;

class DigestTap : public http::BodyTap {
 public:
  // A fresh hash per body: bytes fed before a new begin do not count.
  void begin() override { md5_ = std::make_unique<crypto::Md5Stream>(); }
  bool feed(std::string_view bytes) override {
    md5_->update(bytes);
    return true;
  }
  bool takes_body() const override { return true; }
  std::string finish() { return md5_->finish(); }

 private:
  std::unique_ptr<crypto::Md5Stream> md5_ = std::make_unique<crypto::Md5Stream>();
};

ContentDigest ranged_digest(SourceBackend& bucket, const std::string& key, int64_t size) {
  crypto::Md5Stream md5;
  for (int64_t first = 0; first < size; first += RANGE_BYTES) {
    // Both ends are inclusive. For 20 MiB the third range is 16777216 to 20971519, cut short by
    // the size.
    const int64_t last = std::min(size, first + RANGE_BYTES) - 1;
    const auto read = bucket.download(key, last - first + 1, ByteRange{first, last});
    if (!read.ok()) return {std::nullopt, read.errmsg_text()};
    md5.update(read.value());
  }
  return {md5.finish(), ""};
}

}  // namespace

ContentDigest content_digest(SourceBackend& bucket, const std::string& key, int64_t size) {
  // An empty object has no valid byte range (0 to -1), so its digest is given without a read.
  if (size <= 0) return {crypto::md5(""), ""};
  if (!bucket.streams_download()) return ranged_digest(bucket, key, size);
  DigestTap tap;
  const auto read = bucket.stream_download(key, ByteRange{0, size - 1}, ReadPin{}, tap);
  if (!read.ok()) return {std::nullopt, read.errmsg_text()};
  return {tap.finish(), ""};
}
