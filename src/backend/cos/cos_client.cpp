/*
 * Talks to COS by building http::Call values, sending them through one REST client and parsing the
 * XML or headers that come back. The endpoint and signer are fixed at construction. Requests pass
 * through send, which separates service errors from calls that got no answer, and XML bodies pass
 * through parse, which turns parser errors into client failures. Callers therefore see one family
 * of failures, whichever step went wrong.
 */
#include "backend/cos/cos_client.h"

#include <algorithm>

#include "backend/cos/cos_failures.h"
#include "backend/cos/cos_request_signer.h"
#include "backend/rest_common/rest_settings.h"
#include "backend/http/object_calls.h"
#include "backend/rest_common/answers.h"
#include "backend/xml_error_failure.h"

namespace {

bool is_url(const std::string& location) {
  return location.rfind("http://", 0) == 0 || location.rfind("https://", 0) == 0;
}

// Accepts lower-case letters, digits and hyphens only. "ap-guangzhou" passes, while a bare host
// name fails on its dots, and so never ends up inside the built host name.
bool is_region(const std::string& location) {
  return !location.empty() && std::all_of(location.begin(), location.end(), [](unsigned char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
         });
}

// Adds the COS server tag and request-id header name to the shared XML error reading.
std::optional<Failure> cos_error_failure(const http::Call&, const http::Response& response) {
  return xml_error_failure(COS_SERVER, "x-cos-request-id", response);
}

// Resolves the location first, so a bad one throws while the CosClient is being constructed and no
// request is ever sent.
http::RestClient::Settings rest_settings(const CosClient::Settings& s) {
  const CosClient::Target target = CosClient::target_of(s.location);
  http::RestClient::Settings r;
  r.endpoint = target.endpoint;
  r.addressing = target.addressing;
  r.signer = std::make_shared<const CosRequestSigner>(signing::Credentials{s.access_key, s.secret_key});
  r.error_parser = cos_error_failure;
  r.service = COS_SERVER;
  rest_common::copy_waits(s, r);
  return r;
}

}  // namespace

CosClient::Target CosClient::target_of(const std::string& location) {
  if (is_url(location)) return {location, http::addressing_for(location)};
  if (!is_region(location))
    throw cos_failures::client_failure("Invalid COS srcUrl: " + location +
                                           " (give a region such as ap-guangzhou, or an endpoint URL starting with "
                                           "http:// or https://)",
                                       false);
  return {"https://cos." + location + ".myqcloud.com", http::AddressingStyle::VirtualHost};
}

CosClient::CosClient(Settings settings) : rest_(rest_settings(settings)) {}

const std::string* CosClient::HeadAnswer::header(std::string_view name) const {
  return http::find_header(headers, name);
}

http::Response CosClient::send(const http::Call& call) const {
  try {
    return rest_.send(call);
  } catch (const Failure& f) {
    // A status means the service did answer, so its failure goes on unchanged with its code and
    // error code, which get_object_tagging relies on.
    if (f.status) throw;
    // No answer came, after the REST client's own attempts: the client
    // error, which the next attempt may cure whatever went wrong on the way.
    throw cos_failures::client_failure(f.what(), true);
  }
}

// Runs a parser over a body and prefixes its error with the operation name. The template can live
// in this .cpp because it is private and used only by the methods below.
template <class Parse>
auto CosClient::parse(const char* operation, const std::string& body, Parse parse_body) const
    -> decltype(parse_body(body)) {
  try {
    return parse_body(body);
  } catch (const std::runtime_error& e) {
    // Passes false where send passes true: the answer did arrive, but its body could not be read.
    throw cos_failures::client_failure(std::string(operation) + ": " + e.what(), false);
  }
}

ClientAnswer CosClient::head_bucket(const std::string& bucket) const {
  return http::client_answer(send({"HeadBucket", "HEAD", &bucket}));
}

cos_xml::ListPage CosClient::list_objects(const std::string& bucket, const std::string& marker,
                                          std::optional<int> max_keys, const std::string& prefix) const {
  // The listing always asks for URL-encoded keys (list_objects_call).
  return parse("ListObjects", send(http::list_objects_call(bucket, marker, max_keys, prefix)).body,
               [](std::string_view xml) { return cos_xml::parse_list(xml, true); });
}

CosClient::HeadAnswer CosClient::head_object(const std::string& bucket, const std::string& key) const {
  http::Call call{"HeadObject", "HEAD", &bucket, &key};
  call.keeps_header_case = true;  // user-metadata names keep their case
  return {send(call).headers_as_sent};
}

http::ObjectRead CosClient::get_object(const std::string& bucket, const std::string& key, const http::ReadAsk& ask) const {
  // Routing the request through this class's send gives object reads the same failure mapping as
  // the other calls.
  return http::object_read([this](const http::Call& call) { return send(call); },
                           http::get_object_call(bucket, key, ask), !ask.ranged(),
                           "x-cos-hash-crc64ecma", [](const std::string& text) {
                             return cos_failures::client_failure("Malformed x-cos-hash-crc64ecma header: " + text,
                                                                 false);
                           });
}

std::string CosClient::canned_acl(const http::Call& call) const {
  const auto r = send(call);
  // A missing or empty header falls through to the grants in the body. The text is returned by
  // value, as the header belongs to the local response.
  if (const auto* canned = r.header("x-cos-acl"); canned && !canned->empty()) return *canned;
  return parse(call.operation, r.body, cos_xml::parse_canned_acl);
}

std::string CosClient::get_object_acl(const std::string& bucket, const std::string& key) const {
  return canned_acl({"GetObjectACL", "GET", &bucket, &key, {{"acl", ""}}});
}

std::string CosClient::get_bucket_acl(const std::string& bucket) const {
  // The null key makes this a request on the bucket itself.
  return canned_acl({"GetBucketACL", "GET", &bucket, nullptr, {{"acl", ""}}});
}

std::vector<std::pair<std::string, std::string>> CosClient::get_object_tagging(const std::string& bucket,
                                                                               const std::string& key) const {
  try {
    // send is evaluated before parse is entered, so a service error reaches the catch below
    // without passing through parse's own handler.
    return parse("GetObjectTagging", send({"GetObjectTagging", "GET", &bucket, &key, {{"tagging", ""}}}).body,
                 rest_common::parse_tag_set);
  } catch (const Failure& f) {
    // An object that never had tags has no tag set to read.
    if (f.code == FailureCode::NotFound && f.error_code == "NoSuchTagSet") return {};
    // Other failures go on, including a 404 with another error code, so a missing object is not
    // mistaken for an untagged one.
    throw;
  }
}
