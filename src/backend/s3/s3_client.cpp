/*
 * Builds an HTTP call for an S3 operation, sends it through the shared REST client, and turns the
 * answer's headers or XML into typed results. Multipart work runs in order: creating the upload
 * yields the ID that the parts, the completion and the abort need, and the tags returned for the
 * parts go into the completion. Reads check that the bytes held match the length announced or
 * asked for. Writes that carry a digest check the returned entity tag against it, and a completion
 * whose answer proves nothing is settled by a HEAD of the key.
 */
#include "backend/s3/s3_client.h"

#include <algorithm>
#include <charconv>

#include "common/failures.h"
#include "backend/http/object_calls.h"
#include "backend/rest_common/reads.h"
#include "backend/s3/complete_answer.h"
#include "backend/s3/multipart_etag.h"
#include "backend/s3/sigv4_signer.h"
#include "backend/s3/stored_etag.h"
#include "common/utils.h"

namespace {

// Copies the value, so it outlives the response, and keeps an absent header (nullopt) apart from
// one sent empty.
std::optional<std::string> opt_header(const http::Response& r, const char* name) {
  const std::string* v = r.header(name);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

// The copy takes only the REST client's part of the settings, so the two keys go on only inside
// the signer. An address style or signer set by the caller is replaced.
http::RestClient::Settings rest_settings(const S3Client::Settings& s) {
  http::RestClient::Settings r = s;
  r.addressing = http::AddressingStyle::Path;
  // The signing region is derived from the endpoint's host, so changing the endpoint can change
  // the region that requests are signed for.
  r.signer = std::make_shared<const SigV4Signer>(sigv4::Credentials{s.access_key, s.secret_key},
                                                 SigV4Signer::region_of_host(http::Endpoint::parse(s.endpoint).host),
                                                 s.sign_payload);
  return r;
}

}  // namespace

S3Client::S3Client(const Settings& settings) : rest_(rest_settings(settings)) {}

// An empty tagging or ACL is left out like an absent one, while a storage class or content type
// that is present but empty is still sent.
void S3Client::add_put_headers(http::Headers& headers, const PutOptions& o) {
  for (const auto& [name, value] : o.metadata) headers.emplace_back("x-amz-meta-" + name, value);
  if (o.storage_class) headers.emplace_back("x-amz-storage-class", *o.storage_class);
  if (o.tagging && !o.tagging->empty()) headers.emplace_back("x-amz-tagging", *o.tagging);
  if (o.acl && !o.acl->empty()) headers.emplace_back("x-amz-acl", *o.acl);
  if (o.content_type) headers.emplace_back("Content-Type", *o.content_type);
  add_standard_headers(headers, o.standard_headers, HeaderDialect::S3);
  if (o.content_md5) headers.emplace_back("Content-MD5", *o.content_md5);
}

ClientAnswer S3Client::head_bucket(const std::string& bucket) const {
  const auto r = rest_.send({"HeadBucket", "HEAD", &bucket});
  ClientAnswer answer{r.status, {}};
  // When a header name comes twice, the later value replaces the earlier one.
  for (const auto& [k, v] : r.headers) answer.headers[k] = v;
  return answer;
}

// Fetches a single page; going on to the next one is the caller's work, through `marker`. An
// absent option leaves its parameter out of the query, so the service's own default applies.
s3xml::ListResult S3Client::list_objects(const std::string& bucket, const std::optional<std::string>& marker,
                                         std::optional<int> max_keys, const std::optional<std::string>& prefix,
                                         bool encoding_url) const {
  http::Call call{"ListObjects", "GET", &bucket};
  if (marker) call.query.emplace_back("marker", *marker);
  if (max_keys) call.query.emplace_back("max-keys", std::to_string(*max_keys));
  if (prefix) call.query.emplace_back("prefix", *prefix);
  if (encoding_url) call.query.emplace_back("encoding-type", "url");
  return s3xml::parse_list_bucket(rest_.send(call).body);
}

namespace {

// What a HEAD and a GET answer alike about the object.
S3Client::HeadObjectAnswer head_from(const http::Response& r) {
  S3Client::HeadObjectAnswer a;
  // A negative length means that none was announced. It becomes 0 here, which looks like an empty
  // object, so callers must rule that case out or overwrite the field: head_object throws before
  // it gets here, and get_object_start sets the length itself or refuses the answer.
  a.content_length = r.announced_length < 0 ? 0 : r.announced_length;
  a.etag = opt_header(r, "etag");
  a.storage_class = opt_header(r, "x-amz-storage-class");
  a.content_type = opt_header(r, "content-type");
  a.standard_headers = read_standard_headers(r.headers, HeaderDialect::S3);
  a.last_modified = opt_header(r, "last-modified");
  a.tagging_count = opt_header(r, "x-amz-tagging-count");
  // From the lower-cased headers: metadata names arrive lower-cased.
  a.metadata = http::user_metadata(r.headers, "x-amz-meta-");
  return a;
}

// A first-bytes read whose answer does not prove it holds only the first
// bytes: not tried again, the caller asks a plain head instead.
Failure range_ignored(const std::string& what) {
  Failure failure("GetObject: the service ignored the range of a first-bytes read (" + what + ")");
  // Callers can tell this case from other failures by the code, without reading the text.
  failure.error_code = RANGE_IGNORED;
  return failure;
}

}  // namespace

S3Client::HeadObjectAnswer S3Client::head_object(const std::string& bucket, const std::string& key) const {
  const auto r = rest_.send({"HeadObject", "HEAD", &bucket, &key});
  // No length is no size: an object taken as empty would be copied empty.
  if (r.announced_length < 0) throw content_mismatch("HeadObject: the answer names no Content-Length");
  return head_from(r);
}

S3Client::StartAnswer S3Client::get_object_start(const std::string& bucket, const std::string& key,
                                                 int64_t limit) const {
  http::Call call{"GetObject", "GET", &bucket, &key};
  // Both ends of an HTTP range are inclusive, hence the minus one: a limit of 1000 asks for
  // bytes=0-999. A limit of 0 would make a malformed range.
  call.headers.emplace_back("Range", "bytes=0-" + std::to_string(limit - 1));
  // A service that ignores the range would send the whole object: nothing
  // past the bytes asked for is read, whatever the answer's framing.
  call.max_length = limit;
  auto r = rest_.send(call);
  if (r.length_mismatch) throw range_ignored("sent more than the bytes asked for");
  // Only the body is moved out of `r`; its status and headers are still read below. `complete`
  // stays false until the whole object's length is known.
  StartAnswer a{head_from(r), std::move(r.body), false};
  const auto held = static_cast<int64_t>(a.body.size());
  if (r.status == 206) {
    const auto range = http::parse_content_range(r.header("content-range"));
    // The range must start at 0 and end at the limit or at the object's end, whichever comes
    // first. With a limit of 1000, an object of 5000 bytes must answer 0-999/5000 and one of 300
    // bytes 0-299/300.
    if (!range || range->first != 0 || range->last != std::min(limit, range->total) - 1)
      throw content_mismatch("GetObject: a first-bytes read answered with Content-Range " +
                             (r.header("content-range") ? *r.header("content-range") : std::string("(none)")));
    // On a 206 the announced length is that of the part sent, so the total from Content-Range
    // replaces it.
    a.head.content_length = range->total;
    if (held != range->last + 1) fail_length_mismatch(held);
  } else {
    // A 200 is the whole object only when it holds fewer bytes than were
    // asked for (one holding as many cannot show that nothing follows), and
    // its framing proves where it ends: a Content-Length it holds, or the
    // last chunk. An answer ended by a close may have been cut short.
    if (r.status != 200 || held >= limit) throw range_ignored("answered status " + std::to_string(r.status));
    // Searched as a substring, because the header may list several codings, as in "gzip, chunked".
    const std::string* coding = r.header("transfer-encoding");
    const bool chunked = coding && coding->find("chunked") != std::string::npos;
    if (r.announced_length < 0 && !chunked) throw range_ignored("a whole object ended by a close");
    if (chunked) a.head.content_length = held;  // what came before the last chunk is all there is
    // For an unchunked answer this compares with the announced length: 300 announced and 250 held
    // is a body cut short, not a smaller object.
    if (held != a.head.content_length) fail_length_mismatch(held);
  }
  // Holds for a 206 too when the object fits the limit: 300 bytes held of 300 is complete, 1000 of
  // 5000 is not.
  a.complete = held == a.head.content_length;
  return a;
}

Bytes S3Client::get_object(const std::string& bucket, const std::string& key, const http::ReadAsk& ask,
                           std::optional<int64_t> expected_length) const {
  return std::move(send_get(bucket, key, ask, expected_length, nullptr).body);
}

// The body goes to the sink during the transfer, so what the sink holds can be relied on only once
// this returns without throwing.
void S3Client::get_object_into(const std::string& bucket, const std::string& key, const http::ReadAsk& ask,
                               int64_t expected_length, http::BodyTap& sink) const {
  send_get(bucket, key, ask, expected_length, &sink);
}

// Shared by both reads, so they report a wrong length alike. A null `sink` leaves the body in the
// response, and an absent `expected_length` sets no length to compare with.
http::Response S3Client::send_get(const std::string& bucket, const std::string& key, const http::ReadAsk& ask,
                                  std::optional<int64_t> expected_length, http::BodyTap* sink) const {
  http::Call call = http::get_object_call(bucket, key, ask);
  call.expected_length = expected_length;
  call.tap = sink;
  auto r = rest_.send(call);
  // This mismatch comes back as a flag on the response, not as an exception, so it must be checked
  // before the body is used.
  if (r.length_mismatch) fail_length_mismatch(r.mismatched_length);
  return r;
}

std::vector<Grant> S3Client::get_object_acl(const std::string& bucket, const std::string& key) const {
  // The empty "acl" parameter selects the ACL; without it the same GET would read the object's
  // content.
  return s3xml::parse_grants(rest_.send({"GetObjectAcl", "GET", &bucket, &key, {{"acl", ""}}}).body);
}

std::vector<Grant> S3Client::get_bucket_acl(const std::string& bucket) const {
  // A null key addresses the bucket itself.
  return s3xml::parse_grants(rest_.send({"GetBucketAcl", "GET", &bucket, nullptr, {{"acl", ""}}}).body);
}

std::vector<std::pair<std::string, std::string>> S3Client::get_object_tagging(const std::string& bucket,
                                                                               const std::string& key) const {
  return s3xml::parse_tag_set(rest_.send({"GetObjectTagging", "GET", &bucket, &key, {{"tagging", ""}}}).body);
}

std::string S3Client::create_multipart_upload(const std::string& bucket, const std::string& key,
                                              const PutOptions& options) const {
  http::Call call{"CreateMultipartUpload", "POST", &bucket, &key, {{"uploads", ""}}};
  // Metadata, storage class and ACL must be given here: neither the parts nor the completion send
  // them.
  add_put_headers(call.headers, options);
  return s3xml::parse_upload_id(rest_.send(call).body);
}

// `content_md5` must be the digest of exactly `body`, in the form the Content-MD5 header takes. It
// serves twice: the service checks the bytes it receives against it, and the returned entity tag
// is checked against it here.
std::string S3Client::upload_part(const std::string& bucket, const std::string& key, const std::string& upload_id,
                                  int part_number, std::string_view body, const std::string& content_md5) const {
  http::Call call{"UploadPart", "PUT", &bucket, &key, {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}}};
  call.headers.emplace_back("Content-MD5", content_md5);
  call.body = body;
  const auto r = rest_.send(call);
  const auto etag = opt_header(r, "etag");
  prove_stored_etag("UploadPart", etag, content_md5);
  return etag.value_or("");
}

void S3Client::complete_multipart_upload(const std::string& bucket, const std::string& key,
                                         const std::string& upload_id, const PartList& parts) const {
  std::vector<std::pair<int, std::string>> list;
  list.reserve(parts.size());
  // The parts keep the caller's order. S3 expects ascending part numbers, and this loop does not
  // sort them.
  for (const auto& p : parts) list.emplace_back(p.PartNumber, p.ETag);
  const std::string body = s3xml::complete_multipart_body(list);
  http::Call call{"CompleteMultipartUpload", "POST", &bucket, &key, {{"uploadId", upload_id}}};
  call.headers.emplace_back("Content-Type", "application/xml");
  call.body = body;
  http::Response answer;
  try {
    answer = rest_.send(call);
  } catch (const Failure& e) {
    // Only NoSuchUpload can mean that an earlier attempt succeeded. When the key does not prove
    // it, the original failure goes on to the caller.
    if (e.error_code != "NoSuchUpload" || !holds_completed_upload(bucket, key, parts)) throw;
    return;
  }
  const auto etag = completed_etag(answer.body);
  // The quotes are stripped first, since a tag made of nothing but quotes names no object.
  if (etag && !rest_common::strip_quotes(*etag).empty()) return;
  // S3 may answer a Complete that failed late with a 200 and an error document.
  if (const auto error = s3xml::parse_error(answer.body)) {
    // The failure keeps the status of the answer, which may be 200, so callers must judge it by
    // its failure code or `error_code`, not by the status.
    Failure failure("CompleteMultipartUpload: " + error->code + " " + error->message, FailureCode::Unavailable);
    failure.service = NUV_SERVER;
    failure.status = Value(answer.status);
    failure.error_code = error->code;
    throw failure;
  }
  // Asked last, because an error document already settles the outcome without another request.
  if (!holds_completed_upload(bucket, key, parts))
    throw unproven_write("CompleteMultipartUpload: the destination answered without the completed object's "
                         "entity tag and holds no object of these parts under the key");
}

// Parts whose tags are no MD5 (keys managed by the service) predict no tag:
// nothing then proves what the key holds, and the upload is not taken as done.
bool S3Client::holds_completed_upload(const std::string& bucket, const std::string& key, const PartList& parts) const {
  // The entity tag of a multipart object depends on its parts' tags and their number, so an older
  // object under the same key, made of other content, does not match.
  const auto expected = multipart_etag(parts);
  if (!expected) return false;
  try {
    const auto head = head_object(bucket, key);
    return head.etag && rest_common::strip_quotes(*head.etag) == *expected;
  } catch (const std::exception&) {
    // A HEAD that fails proves nothing either, so it counts as a no, and the caller reports its
    // own failure instead of this one.
    return false;
  }
}

void S3Client::abort_multipart_upload(const std::string& bucket, const std::string& key,
                                      const std::string& upload_id) const {
  rest_.send({"AbortMultipartUpload", "DELETE", &bucket, &key, {{"uploadId", upload_id}}});
}

void S3Client::put_object(const std::string& bucket, const std::string& key, std::string_view body,
                          const PutOptions& options) const {
  http::Call call{"PutObject", "PUT", &bucket, &key};
  add_put_headers(call.headers, options);
  call.body = body;
  const auto r = rest_.send(call);
  // Without a digest from the caller, the returned entity tag is not looked at.
  if (options.content_md5) prove_stored_etag("PutObject", opt_header(r, "etag"), *options.content_md5);
}

void S3Client::delete_object(const std::string& bucket, const std::string& key) const {
  rest_.send({"DeleteObject", "DELETE", &bucket, &key});
}

ClientAnswer S3Client::put_object_acl(const std::string& bucket, const std::string& key,
                                      const std::string& acl) const {
  http::Call call{"PutObjectAcl", "PUT", &bucket, &key, {{"acl", ""}}};
  call.headers.emplace_back("x-amz-acl", acl);
  return ClientAnswer{rest_.send(call).status, {}};
}

ClientAnswer S3Client::put_object_tagging(const std::string& bucket, const std::string& key,
                                          const std::vector<std::pair<std::string, std::string>>& tags) const {
  const std::string body = s3xml::tagging_body(tags);
  http::Call call{"PutObjectTagging", "PUT", &bucket, &key, {{"tagging", ""}}};
  call.headers.emplace_back("Content-Type", "application/xml");
  // The digest must cover the exact bytes sent, so the XML is built once and used for both the
  // header and the body.
  call.headers.emplace_back("Content-MD5", content_md5(body));
  call.body = body;
  return ClientAnswer{rest_.send(call).status, {}};
}
