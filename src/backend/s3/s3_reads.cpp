/*
 * Builds the read request from a range and a pin, and passes it to the S3 client with the length
 * to expect.
 */
#include "backend/s3/s3_reads.h"

#include "backend/base.h"

namespace s3reads {

Bytes download(const S3Client& client, const std::string& bucket, const std::string& key, int64_t expected_size,
               const std::optional<ByteRange>& byte_range, const ReadPin& pin) {
  return client.get_object(bucket, key, read_ask(byte_range, pin), expected_size);
}

void stream_download(const S3Client& client, const std::string& bucket, const std::string& key, ByteRange range,
                     const ReadPin& pin, http::BodyTap& sink) {
  // Both ends are inclusive, so 100 to 199 expects 100 bytes.
  client.get_object_into(bucket, key, read_ask(range, pin), range.last.value() - range.first.value() + 1, sink);
}

}  // namespace s3reads
