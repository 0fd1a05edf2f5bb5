/*
 * Carries out the OSS read calls over the shared REST client. Each method describes its request as
 * an http::Call and passes it through send(), which gives requests without an answer the shape of
 * a request error. Where the answer is an XML document, parse() then runs the matching oss_xml
 * parser and turns its exception into a client failure naming the operation. Nothing but the REST
 * client is used by these calls as state, and it is set up once in the constructor.
 */
#include "backend/oss/oss_client.h"

#include <cctype>

#include "backend/http/object_calls.h"
#include "backend/oss/oss_error_parser.h"
#include "backend/oss/oss_failures.h"
#include "backend/oss/oss_request_signer.h"
#include "backend/request_to_sign.h"
#include "backend/rest_common/rest_settings.h"
#include "backend/rest_common/reads.h"

namespace {

http::RestClient::Settings rest_settings(const OssClient::Settings& s) {
  http::RestClient::Settings r;
  // Set first, because the addressing and, when no region is given, the signer are worked out from
  // the endpoint with its scheme.
  r.endpoint = rest_common::with_scheme(s.endpoint, "http://");
  r.addressing = http::addressing_for(r.endpoint);
  // A configured region takes precedence; otherwise the signer is made from the endpoint.
  r.signer = s.region ? std::make_shared<const OssRequestSigner>(signing::Credentials{s.access_key, s.secret_key}, s.region)
                     : std::make_shared<const OssRequestSigner>(
                           OssRequestSigner::for_endpoint({s.access_key, s.secret_key}, r.endpoint));
  r.error_parser = oss_error_failure;
  r.service = OSS_SERVER;
  // Every unanswered connect is worth another attempt at the next try.
  r.connect_failure = FailureCode::Timeout;
  r.connect_timeout = FailureCode::Timeout;
  rest_common::copy_waits(s, r);
  return r;
}

}  // namespace

OssClient::OssClient(Settings settings) : rest_(rest_settings(settings)) {}

const std::string* OssClient::HeadAnswer::header(std::string_view name) const {
  return http::find_header(headers, name);
}

http::Response OssClient::send(const http::Call& call) const {
  try {
    return rest_.send(call);
  } catch (const Failure& f) {
    // The REST client reports an unanswered request without a status: give
    // it the shape of the client's request error. Whatever went wrong on the
    // way (no connection, a read that timed out, a connection dropped
    // mid-answer), after the REST client's own attempts the next attempt
    // may cure it, as for COS and S3.
    if (f.status) throw;
    throw oss_failures::request_failure("RequestError: " + std::string(f.what()), true);
  }
}

// The result type follows the parser, so parse_acl yields a string here and parse_list a page.
// Callers evaluate send() as an argument, before the try block is entered, so its failures are not
// caught and relabelled as parse errors.
template <class Parse>
auto OssClient::parse(const char* operation, const std::string& body, Parse parse_body) const
    -> decltype(parse_body(body)) {
  try {
    return parse_body(body);
  } catch (const std::runtime_error& e) {
    throw oss_failures::client_failure(std::string(operation) + ": " + e.what());
  }
}

ClientAnswer OssClient::get_bucket_info(const std::string& bucket) const {
  // The null key makes this a request on the bucket itself.
  return http::client_answer(send({"GetBucketInfo", "GET", &bucket, nullptr, {{"bucketInfo", ""}}}));
}

oss_xml::ListPage OssClient::list_objects(const std::string& bucket, const std::string& marker,
                                          std::optional<int> max_keys, const std::string& prefix) const {
  // The response is a temporary that lives until the whole expression ends, so its body can be
  // passed by reference.
  return parse("ListObjects", send(http::list_objects_call(bucket, marker, max_keys, prefix)).body,
               oss_xml::parse_list);
}

OssClient::HeadAnswer OssClient::head_object(const std::string& bucket, const std::string& key) const {
  // The call holds pointers to bucket and key, so it must not outlive these arguments.
  http::Call call{"HeadObject", "HEAD", &bucket, &key};
  call.keeps_header_case = true;  // user-metadata names keep their case
  const auto r = send(call);
  HeadAnswer a;
  // A length of 0 is real and is stored; a negative one means none was announced, and the field
  // keeps its default.
  if (r.announced_length >= 0) a.content_length = r.announced_length;
  a.headers = r.headers_as_sent;
  if (const auto* type = r.header("content-type")) a.content_type = *type;
  if (const auto* etag = r.header("etag")) a.etag = rest_common::strip_quotes(*etag);
  return a;
}

http::ObjectRead OssClient::get_object(const std::string& bucket, const std::string& key, const http::ReadAsk& ask) const {
  // Sending through the lambda gives downloads the same failure shape as the other calls. The
  // checksum header covers the whole object, so it cannot be held against a ranged read, which is
  // why ranged() is passed negated.
  return http::object_read([this](const http::Call& call) { return send(call); },
                           http::get_object_call(bucket, key, ask), !ask.ranged(),
                           "x-oss-hash-crc64ecma", [](const std::string& text) {
                             return oss_failures::client_failure("Malformed x-oss-hash-crc64ecma header: " + text);
                           });
}

std::string OssClient::get_object_acl(const std::string& bucket, const std::string& key) const {
  return parse("GetObjectACL", send({"GetObjectACL", "GET", &bucket, &key, {{"acl", ""}}}).body, oss_xml::parse_acl);
}

// Uses the same sub-resource and parser as the object ACL; only the null key turns the question to
// the bucket.
std::string OssClient::get_bucket_acl(const std::string& bucket) const {
  return parse("GetBucketACL", send({"GetBucketACL", "GET", &bucket, nullptr, {{"acl", ""}}}).body,
               oss_xml::parse_acl);
}

std::vector<std::pair<std::string, std::string>> OssClient::get_object_tagging(const std::string& bucket,
                                                                               const std::string& key) const {
  return parse("GetObjectTagging", send({"GetObjectTagging", "GET", &bucket, &key, {{"tagging", ""}}}).body,
               oss_xml::parse_tagging);
}
