#include "backend/s3/s3_client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "backend/failures.h"
#include "backend/s3/multipart_etag.h"
#include "backend/s3/s3_reads.h"
#include "backend/s3/sigv4.h"
#include "common/utils.h"

namespace {

const std::set<std::string> THROTTLING_CODES = {
    "SlowDown", "RequestTimeout", "RequestTimeoutException", "Throttling", "ThrottlingException",
    "ThrottledException", "RequestThrottledException", "RequestThrottled", "TooManyRequestsException",
    "RequestLimitExceeded", "BandwidthLimitExceeded", "PriorRequestNotComplete", "InternalError",
    "ServiceUnavailable", "TransactionInProgressException", "EC2ThrottledException"};

std::string region_of(const std::string& host) {
  static const std::regex aws(R"(^(?:.*\.)?s3[.-]([a-z0-9-]+)\.amazonaws\.com(?:\.cn)?$)");
  std::smatch m;
  if (std::regex_match(host, m, aws) && m[1] != "external-1" && m[1] != "dualstack") return m[1];
  return "us-east-1";
}

bool retryable(const http::Response& r, const std::optional<s3xml::ErrorDocument>& error) {
  return r.status >= 500 || r.status == 429 || (error && THROTTLING_CODES.count(error->code));
}

std::optional<std::string> opt_header(const http::Response& r, const char* name) {
  const std::string* v = r.header(name);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

}  // namespace

S3Client::S3Client(Settings settings) : settings_(std::move(settings)) {
  const std::string& e = settings_.endpoint;
  const auto scheme_end = e.find("://");
  if (scheme_end == std::string::npos) throw Failure("Invalid endpoint: " + e);
  const auto path_start = e.find('/', scheme_end + 3);
  scheme_host_ = e.substr(0, path_start);
  base_path_ = path_start == std::string::npos ? "" : e.substr(path_start);
  while (!base_path_.empty() && base_path_.back() == '/') base_path_.pop_back();
  host_header_ = scheme_host_.substr(scheme_end + 3);
  const bool https = e.compare(0, 8, "https://") == 0;
  // curl drops the default port from Host; the signature must name the same.
  const std::string default_port = https ? ":443" : ":80";
  if (host_header_.size() > default_port.size() &&
      host_header_.compare(host_header_.size() - default_port.size(), default_port.size(), default_port) == 0)
    host_header_.resize(host_header_.size() - default_port.size());
  std::string host_only = host_header_;
  if (const auto colon = host_only.rfind(':'); colon != std::string::npos && host_only.find(']') == std::string::npos)
    host_only.resize(colon);
  region_ = region_of(host_only);
}

std::string S3Client::url_for(const Call& call, std::string* canonical_uri) const {
  std::string path = base_path_;
  if (call.bucket) path += "/" + sigv4::uri_encode(*call.bucket, false);
  if (call.key) path += "/" + sigv4::uri_encode(*call.key, true);
  if (path.empty()) path = "/";
  *canonical_uri = path;
  const std::string query = sigv4::canonical_query(call.query);
  return scheme_host_ + path + (query.empty() ? "" : "?" + query);
}

http::Response S3Client::send_once(const Call& call, const std::string& url,
                                   const std::string& canonical_uri) const {
  sigv4::Request sig;
  sig.method = call.method;
  sig.canonical_uri = canonical_uri;
  sig.query = call.query;
  sig.payload_hash = settings_.sign_payload ? sigv4::sha256_hex(call.body) : sigv4::UNSIGNED_PAYLOAD;
  const std::string date = sigv4::amz_date(std::time(nullptr));
  sig.headers = call.headers;
  sig.headers.emplace_back("host", host_header_);
  sig.headers.emplace_back("x-amz-date", date);
  sig.headers.emplace_back("x-amz-content-sha256", sig.payload_hash);

  http::Request request;
  request.method = call.method;
  request.url = url;
  request.body = call.body;
  request.expected_length = call.expected_length;
  request.headers = call.headers;
  request.headers.emplace_back("x-amz-date", date);
  request.headers.emplace_back("x-amz-content-sha256", sig.payload_hash);
  request.headers.emplace_back("Authorization",
                               sigv4::authorization(sig, {settings_.access_key, settings_.secret_key}, date, region_));
  return http::perform(request, {settings_.connect_timeout_s, settings_.read_timeout_s});
}

void S3Client::pause(int retry, const http::Response* response) const {
  std::optional<double> retry_after;
  if (const std::string* value = response ? response->header("retry-after") : nullptr)
    retry_after = retry::retry_after_seconds(*value, std::time(nullptr));
  thread_local std::mt19937 rng(std::random_device{}());
  const double unit = std::uniform_real_distribution<double>(0, 1)(rng);
  const double wait = retry::wait_seconds(settings_.backoff, retry, unit, retry_after);
  if (settings_.sleep) return settings_.sleep(wait);
  std::this_thread::sleep_for(std::chrono::duration<double>(wait));
}

http::Response S3Client::send(const Call& call) const {
  using Kind = http::TransportError::Kind;
  std::string canonical_uri;
  const std::string url = url_for(call, &canonical_uri);
  for (int retries = 0;; ++retries) {
    http::Response response;
    try {
      response = send_once(call, url, canonical_uri);
    } catch (const http::TransportError& e) {
      const int limit = e.kind == Kind::Closed ? settings_.max_retries : settings_.max_unreachable_retries;
      if (retries >= limit || e.kind == Kind::Other) raise_client_error(e, url);
      pause(retries, nullptr);
      continue;
    }
    if (response.length_mismatch) return response;
    const bool failed = response.status >= 300;
    // CompleteMultipartUpload may answer 200 and still carry an error document.
    std::optional<s3xml::ErrorDocument> error;
    if (failed || (call.method == "POST" && response.body.find("<Error") != std::string::npos))
      error = s3xml::parse_error(response.body);
    if (!failed && !error) return response;
    if (retries < settings_.max_retries && retryable(response, error)) {
      pause(retries, &response);
      continue;
    }
    raise_service_error(call, response, error);
  }
}

void S3Client::raise_service_error(const Call& call, const http::Response& response,
                                   const std::optional<s3xml::ErrorDocument>& doc) const {
  // An answer without an error document carries its status as the code.
  const std::string code = doc ? doc->code : std::to_string(response.status);
  const std::string message = doc ? doc->message : response.reason;
  Value::Dict error;
  if (doc) error = doc->fields.as_dict();
  if (!doc) error.items = {{"Code", Value(code)}, {"Message", Value(message)}};
  Value::Dict metadata{{{"HTTPStatusCode", Value(response.status)}}};
  if (const auto* id = response.header("x-amz-request-id")) metadata.items.emplace_back("RequestId", Value(*id));
  const Value parsed(Value::Dict{{{"Error", Value(error)}, {"ResponseMetadata", Value(std::move(metadata))}}});
  const std::string text =
      "An error occurred (" + code + ") when calling the " + call.operation + " operation: " + message;
  if (settings_.flavor == Flavor::UVS) throw UvsServiceError(Value(std::move(error)), text);
  throw S3ServiceError(text, Value(response.status), code, message, parsed);
}

void S3Client::raise_client_error(const http::TransportError& e, const std::string& url) const {
  using Kind = http::TransportError::Kind;
  const std::string quoted = "\"" + url + "\"";
  std::string text;
  switch (e.kind) {
    case Kind::Connect: text = "Could not connect to the endpoint URL: " + quoted; break;
    case Kind::ConnectTimeout: text = "Connect timeout on endpoint URL: " + quoted; break;
    case Kind::ReadTimeout: text = "Read timeout on endpoint URL: " + quoted; break;
    case Kind::Closed:
      text = "Connection was closed before we received a valid response from endpoint URL: " + quoted + ".";
      break;
    case Kind::Other: text = e.what(); break;
  }
  if (settings_.flavor == Flavor::UVS) {
    if (e.kind == Kind::ConnectTimeout) throw UvsConnectTimeout(text);
    throw UvsClientError(text);
  }
  throw S3ClientError(text);
}

void S3Client::add_put_headers(http::Headers& headers, const PutOptions& o) {
  for (const auto& [name, value] : o.metadata) headers.emplace_back("x-amz-meta-" + name, value);
  if (o.storage_class) headers.emplace_back("x-amz-storage-class", *o.storage_class);
  if (o.tagging && !o.tagging->empty()) headers.emplace_back("x-amz-tagging", *o.tagging);
  if (o.acl && !o.acl->empty()) headers.emplace_back("x-amz-acl", *o.acl);
  if (o.content_type) headers.emplace_back("Content-Type", *o.content_type);
  if (o.content_md5) headers.emplace_back("Content-MD5", *o.content_md5);
}

ClientAnswer S3Client::head_bucket(const std::string& bucket) const {
  const auto r = send({"HeadBucket", "HEAD", &bucket});
  ClientAnswer answer{r.status, {}};
  for (const auto& [k, v] : r.headers) answer.headers[k] = v;
  return answer;
}

s3xml::ListResult S3Client::list_objects(const std::string& bucket, const std::optional<std::string>& marker,
                                         std::optional<int> max_keys, const std::optional<std::string>& prefix,
                                         bool encoding_url) const {
  Call call{"ListObjects", "GET", &bucket};
  if (marker) call.query.emplace_back("marker", *marker);
  if (max_keys) call.query.emplace_back("max-keys", std::to_string(*max_keys));
  if (prefix) call.query.emplace_back("prefix", *prefix);
  if (encoding_url) call.query.emplace_back("encoding-type", "url");
  return s3xml::parse_list_bucket(send(call).body);
}

S3Client::HeadObjectAnswer S3Client::head_object(const std::string& bucket, const std::string& key) const {
  const auto r = send({"HeadObject", "HEAD", &bucket, &key});
  HeadObjectAnswer a;
  a.content_length = r.announced_length < 0 ? 0 : r.announced_length;
  a.etag = opt_header(r, "etag");
  a.storage_class = opt_header(r, "x-amz-storage-class");
  a.content_type = opt_header(r, "content-type");
  a.last_modified = opt_header(r, "last-modified");
  static const std::string meta_prefix = "x-amz-meta-";
  for (const auto& [name, value] : r.headers)
    if (name.rfind(meta_prefix, 0) == 0) a.metadata[name.substr(meta_prefix.size())] = value;
  return a;
}

Bytes S3Client::get_object(const std::string& bucket, const std::string& key, const std::string& range,
                           std::optional<int64_t> expected_length, const std::optional<std::string>& if_match) const {
  Call call{"GetObject", "GET", &bucket, &key};
  if (!range.empty()) call.headers.emplace_back("Range", range);
  if (if_match) call.headers.emplace_back("If-Match", *if_match);
  call.expected_length = expected_length;
  auto r = send(call);
  if (r.length_mismatch) {
    const std::string line = "error download ,content_length =  " + std::to_string(r.announced_length) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    throw Failure(CONTENT_MISMACH);
  }
  return std::move(r.body);
}

std::vector<Grant> S3Client::get_object_acl(const std::string& bucket, const std::string& key) const {
  return s3xml::parse_grants(send({"GetObjectAcl", "GET", &bucket, &key, {{"acl", ""}}}).body);
}

std::vector<Grant> S3Client::get_bucket_acl(const std::string& bucket) const {
  return s3xml::parse_grants(send({"GetBucketAcl", "GET", &bucket, nullptr, {{"acl", ""}}}).body);
}

std::vector<std::pair<std::string, std::string>> S3Client::get_object_tagging(const std::string& bucket,
                                                                               const std::string& key) const {
  return s3xml::parse_tag_set(send({"GetObjectTagging", "GET", &bucket, &key, {{"tagging", ""}}}).body);
}

std::string S3Client::create_multipart_upload(const std::string& bucket, const std::string& key,
                                              const PutOptions& options) const {
  Call call{"CreateMultipartUpload", "POST", &bucket, &key, {{"uploads", ""}}};
  add_put_headers(call.headers, options);
  return s3xml::parse_upload_id(send(call).body);
}

std::string S3Client::upload_part(const std::string& bucket, const std::string& key, const std::string& upload_id,
                                  int part_number, std::string_view body, const std::string& content_md5) const {
  Call call{"UploadPart", "PUT", &bucket, &key, {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}}};
  call.headers.emplace_back("Content-MD5", content_md5);
  call.body = body;
  const auto r = send(call);
  const std::string* etag = r.header("etag");
  return etag ? *etag : std::string();
}

void S3Client::complete_multipart_upload(const std::string& bucket, const std::string& key,
                                         const std::string& upload_id, const PartList& parts) const {
  std::vector<std::pair<int, std::string>> list;
  list.reserve(parts.size());
  for (const auto& p : parts) list.emplace_back(p.PartNumber, p.ETag);
  const std::string body = s3xml::complete_multipart_body(list);
  Call call{"CompleteMultipartUpload", "POST", &bucket, &key, {{"uploadId", upload_id}}};
  call.headers.emplace_back("Content-Type", "application/xml");
  call.body = body;
  try {
    send(call);
  } catch (const S3ServiceError& e) {
    if (e.code != "NoSuchUpload" || !holds_completed_upload(bucket, key, parts)) throw;
  }
}

bool S3Client::holds_completed_upload(const std::string& bucket, const std::string& key, const PartList& parts) const {
  const auto expected = multipart_etag(parts);
  if (!expected) return false;
  try {
    const auto head = head_object(bucket, key);
    return head.etag && s3reads::strip_quotes(*head.etag) == *expected;
  } catch (const std::exception&) {
    return false;
  }
}

void S3Client::abort_multipart_upload(const std::string& bucket, const std::string& key,
                                      const std::string& upload_id) const {
  send({"AbortMultipartUpload", "DELETE", &bucket, &key, {{"uploadId", upload_id}}});
}

void S3Client::put_object(const std::string& bucket, const std::string& key, std::string_view body,
                          const PutOptions& options) const {
  Call call{"PutObject", "PUT", &bucket, &key};
  add_put_headers(call.headers, options);
  call.body = body;
  send(call);
}

void S3Client::delete_object(const std::string& bucket, const std::string& key) const {
  send({"DeleteObject", "DELETE", &bucket, &key});
}

ClientAnswer S3Client::put_object_acl(const std::string& bucket, const std::string& key,
                                      const std::string& acl) const {
  Call call{"PutObjectAcl", "PUT", &bucket, &key, {{"acl", ""}}};
  call.headers.emplace_back("x-amz-acl", acl);
  return ClientAnswer{send(call).status, {}};
}

ClientAnswer S3Client::put_object_tagging(const std::string& bucket, const std::string& key,
                                          const std::vector<std::pair<std::string, std::string>>& tags) const {
  const std::string body = s3xml::tagging_body(tags);
  Call call{"PutObjectTagging", "PUT", &bucket, &key, {{"tagging", ""}}};
  call.headers.emplace_back("Content-Type", "application/xml");
  call.headers.emplace_back("Content-MD5", content_md5(body));
  call.body = body;
  return ClientAnswer{send(call).status, {}};
}
