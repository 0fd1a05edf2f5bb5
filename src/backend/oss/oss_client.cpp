#include "backend/oss/oss_client.h"

#include <cctype>
#include <charconv>

#include "backend/oss/oss_error_parser.h"
#include "backend/oss/oss_failures.h"
#include "backend/oss/oss_request_signer.h"
#include "backend/request_to_sign.h"
#include "common/crc64.h"

namespace {

std::string with_scheme(const std::string& endpoint) {
  return endpoint.find("://") == std::string::npos ? "http://" + endpoint : endpoint;
}

http::RestClient::Settings rest_settings(const OssClient::Settings& s) {
  http::RestClient::Settings r;
  r.endpoint = with_scheme(s.endpoint);
  const auto endpoint = http::Endpoint::parse(r.endpoint);
  r.addressing = OssClient::takes_path_style(endpoint.host) ? http::AddressingStyle::Path
                                                            : http::AddressingStyle::VirtualHost;
  r.signer = s.region ? std::make_shared<const OssRequestSigner>(signing::Credentials{s.access_key, s.secret_key}, s.region)
                     : std::make_shared<const OssRequestSigner>(
                           OssRequestSigner::for_endpoint({s.access_key, s.secret_key}, r.endpoint));
  r.error_parser = oss_error_failure;
  r.service = OSS_SERVER;
  // Every unanswered connect is worth another attempt at the next try.
  r.connect_failure = FailureCode::Timeout;
  r.connect_timeout = FailureCode::Timeout;
  r.connect_timeout_s = s.connect_timeout_s;
  r.read_timeout_s = s.read_timeout_s;
  r.sleep = s.sleep;
  return r;
}

std::optional<uint64_t> parse_crc(const std::string* text) {
  if (!text) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size())
    throw oss_failures::client_failure("Malformed x-oss-hash-crc64ecma header: " + *text);
  return value;
}

std::string strip_quotes(const std::string& etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag.substr(1, etag.size() - 2);
  return etag;
}

}  // namespace

OssClient::OssClient(Settings settings) : rest_(rest_settings(settings)) {}

bool OssClient::takes_path_style(const std::string& host) { return http::takes_path_style(host); }

const std::string* OssClient::HeadAnswer::header(std::string_view name) const {
  const std::string wanted = signing::lower(name);
  for (const auto& [n, v] : headers)
    if (signing::lower(n) == wanted) return &v;
  return nullptr;
}

http::Response OssClient::send(const http::Call& call) const {
  try {
    return rest_.send(call);
  } catch (const Failure& f) {
    // The REST client reports an unanswered request without a status: give
    // it the shape of the client's request error.
    if (f.status) throw;
    throw oss_failures::request_failure("RequestError: " + std::string(f.what()), f.code == FailureCode::Timeout);
  }
}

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
  const auto r = send({"GetBucketInfo", "GET", &bucket, nullptr, {{"bucketInfo", ""}}});
  ClientAnswer answer{r.status, {}};
  for (const auto& [k, v] : r.headers) answer.headers[k] = v;
  return answer;
}

oss_xml::ListPage OssClient::list_objects(const std::string& bucket, const std::string& marker,
                                          std::optional<int> max_keys, const std::string& prefix) const {
  http::Call call{"ListObjects", "GET", &bucket};
  call.query.emplace_back("encoding-type", "url");
  if (!marker.empty()) call.query.emplace_back("marker", marker);
  if (max_keys) call.query.emplace_back("max-keys", std::to_string(*max_keys));
  if (!prefix.empty()) call.query.emplace_back("prefix", prefix);
  return parse("ListObjects", send(call).body, oss_xml::parse_list);
}

OssClient::HeadAnswer OssClient::head_object(const std::string& bucket, const std::string& key) const {
  const auto r = send({"HeadObject", "HEAD", &bucket, &key});
  HeadAnswer a;
  a.content_length = r.announced_length < 0 ? 0 : r.announced_length;
  a.headers = r.headers;
  if (const auto* type = r.header("content-type")) a.content_type = *type;
  if (const auto* etag = r.header("etag")) a.etag = strip_quotes(*etag);
  return a;
}

OssClient::GetAnswer OssClient::get_object(const std::string& bucket, const std::string& key,
                                           const std::string& range, const std::optional<std::string>& if_match) const {
  http::Call call{"GetObject", "GET", &bucket, &key};
  if (!range.empty()) call.headers.emplace_back("Range", range);
  if (if_match) call.headers.emplace_back("If-Match", *if_match);
  auto r = send(call);
  GetAnswer answer;
  if (range.empty()) {
    answer.server_crc = parse_crc(r.header("x-oss-hash-crc64ecma"));
    answer.client_crc = crc64(r.body);
  }
  answer.body = std::move(r.body);
  return answer;
}

std::string OssClient::get_object_acl(const std::string& bucket, const std::string& key) const {
  return parse("GetObjectACL", send({"GetObjectACL", "GET", &bucket, &key, {{"acl", ""}}}).body, oss_xml::parse_acl);
}

std::string OssClient::get_bucket_acl(const std::string& bucket) const {
  return parse("GetBucketACL", send({"GetBucketACL", "GET", &bucket, nullptr, {{"acl", ""}}}).body,
               oss_xml::parse_acl);
}

std::vector<std::pair<std::string, std::string>> OssClient::get_object_tagging(const std::string& bucket,
                                                                               const std::string& key) const {
  return parse("GetObjectTagging", send({"GetObjectTagging", "GET", &bucket, &key, {{"tagging", ""}}}).body,
               oss_xml::parse_tagging);
}
