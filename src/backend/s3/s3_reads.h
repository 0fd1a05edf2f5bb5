#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/s3/s3_client.h"
#include "backend/types.h"

// Reading steps that the S3-protocol backends share (the steps every bucket
// service shares are rest_common's).
namespace s3reads {

Bytes download(const S3Client& client, const std::string& bucket, const std::string& key, int64_t expected_size,
               const std::optional<ByteRange>& byte_range, const ReadPin& pin);

// The read of `range` (both ends given) whose body goes to `sink` as it arrives.
void stream_download(const S3Client& client, const std::string& bucket, const std::string& key, ByteRange range,
                     const ReadPin& pin, http::BodyTap& sink);

}  // namespace s3reads
