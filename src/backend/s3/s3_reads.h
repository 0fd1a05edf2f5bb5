#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/s3/s3_client.h"
#include "backend/types.h"

// Reading steps that the S3-protocol backends share.
namespace s3reads {

// The entity tag without its enclosing double quotes (unchanged without them).
std::string strip_quotes(const std::string& etag);

// Epoch seconds of a listing time or an HTTP date; throws Failure when the
// service sent something else.
double listing_time(const std::string& iso8601);
double header_time(const std::optional<std::string>& http_date);

// A page of keys as listed, with times, and sizes when `with_sizes`.
// `decode` turns listed keys and the marker into real ones (identity for S3).
// A listed key taken as it stands (a listing that did not encode its keys).
std::string as_listed(std::string_view key);

// What a sized listing adds for one listed key: its size, and its entity tag
// (quotes taken off) and storage class when the entry names them.
void add_listed_details(ListingPage& page, const std::string& key, int64_t size, const std::string& quoted_etag,
                        const std::string& storage_class);

ListingPage page_from(const s3xml::ListResult& result, bool with_sizes, std::string (*decode)(std::string_view));

Bytes download(const S3Client& client, const std::string& bucket, const std::string& key, int64_t expected_size,
               const std::optional<ByteRange>& byte_range, const ReadPin& pin);

// The read of `range` (both ends given) whose body goes to `sink` as it arrives.
void stream_download(const S3Client& client, const std::string& bucket, const std::string& key, ByteRange range,
                     const ReadPin& pin, http::BodyTap& sink);

}  // namespace s3reads
