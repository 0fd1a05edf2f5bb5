#pragma once

#include <atomic>
#include <cctype>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/request_to_sign.h"
#include "common/crc64.h"
#include "common/crypto.h"
#include "support/http_stub.h"
#include "support/loopback_request.h"
#include "support/oss_wire_signature.h"

// A loopback OSS service holding one seeded bucket, path-style. Every
// request must carry a valid V1 or V4 signature of the server's key pair
// (V4 for `region`), checked by signing code of the tests' own from the
// request as it arrived; a bad one gets the service's 403
// SignatureDoesNotMatch. Reads pinned by If-Match must name the upper-case
// entity tag exactly as sent; a failed HEAD answers with headers only, its
// error in x-oss-err.
// It lists with markers and URL-encoded keys, heads, serves whole and ranged
// reads with the CRC-64 header, ACLs and tags, and can answer 503 or send a
// wrong CRC on request.
class OssTestServer {
 public:
  struct Object {
    std::string body;
    std::string storage_class = "Standard";
    std::string acl = "default";
    std::map<std::string, std::string> meta;  // name after x-oss-meta-, as sent
    // Further head and get headers, names as sent ("X-Oss-Meta-Size", "9").
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> tags;
    std::string content_type = "application/octet-stream";
    std::string last_modified = "Tue, 15 Dec 2026 10:20:30 GMT";
    std::string listed_time = "2026-12-15T10:20:30.000Z";
    bool send_crc = true;
    bool send_length = true;  // false: heads carry no Content-Length
    bool restored = false;   // an archived object whose copy can be read
    bool wrong_crc = false;  // whole reads announce a CRC its bytes do not have
  };

  static constexpr const char* ACCESS_KEY = "oss-test-ak";
  static constexpr const char* SECRET_KEY = "oss-test-sk";
  static constexpr const char* REGION = "cn-hangzhou";
  // Besides the standard HTTP headers an object keeps (Cache-Control,
  // Content-Disposition, Content-Encoding, Content-Language, Expires, all sent
  // as `headers`), OSS keeps no website redirect location of its own.
  static constexpr const char* WEBSITE_REDIRECT_HEADER = "";

  explicit OssTestServer(std::string bucket) : bucket_(std::move(bucket)), stub_([this](const std::string& r) {
    return respond(r);
  }) {}

  // A host name other than an IP address or "localhost" (such as
  // "oss.localhost", which resolves to loopback) takes virtual-host requests.
  std::string endpoint(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(stub_.port());
  }
  std::string domain_endpoint() const { return endpoint("oss.localhost"); }

  // Seed before the first request, or under `mutex` while serving.
  std::map<std::string, Object> objects;
  std::mutex mutex;
  std::string bucket_acl = "private";
  std::atomic<int> failures_503{0};    // the next this many requests get 503
  std::atomic<int> dropped{0};         // the next this many requests get no answer, the connection closed
  std::atomic<bool> wrong_crc{false};  // whole reads announce a wrong CRC
  // One request in four answers 503 and one whole read in five is cut short.
  std::atomic<bool> flaky{false};
  std::atomic<int> requests{0};
  std::atomic<int> wrong_crcs_sent{0};
  std::atomic<int> v1_requests{0};
  std::atomic<int> v4_requests{0};
  std::atomic<int> virtual_host_requests{0};

 private:
  using Parsed = LoopbackRequest;

  static std::string error_document(const std::string& code, const std::string& message) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + message +
           "</Message><RequestId>test-id</RequestId><HostId>loopback</HostId></Error>";
  }
  // The service answers a HEAD with headers only, the error document
  // base64-encoded in x-oss-err.
  static std::string error(const Parsed& p, int status, const std::string& code, const std::string& message) {
    if (p.method == "HEAD")
      return HttpStub::answer(status, "x-oss-request-id: test-id\r\nx-oss-ec: 0000-00000000\r\nx-oss-err: " +
                                          crypto::base64(error_document(code, message)) + "\r\n");
    return HttpStub::answer(status, "Content-Type: application/xml\r\nx-oss-request-id: test-id\r\n",
                            error_document(code, message));
  }
  static std::string xml(const std::string& body) {
    return HttpStub::answer(200, "Content-Type: application/xml\r\n", "<?xml version=\"1.0\"?>\n" + body);
  }

  // Checked from the request as it arrived: the bucket and key it was
  // addressed to, its query and its headers as received.
  bool signed_right(const Parsed& p) {
    ++(p.authorization.rfind("OSS4-HMAC-SHA256 ", 0) == 0 ? v4_requests : v1_requests);
    oss_wire::Arrived arrived{p.method, p.bucket, p.key, p.query, p.headers};
    arrived.headers.emplace_back("Host", p.host);
    return oss_wire::verifies(p.authorization, arrived, ACCESS_KEY, SECRET_KEY, REGION);
  }

  std::string respond(const std::string& head) {
    const int number = ++requests;
    const Parsed sent = LoopbackRequest::parse(head);
    // Names other than an IP address or localhost carry the bucket in the host.
    const std::string host = sent.host.substr(0, sent.host.rfind(':'));
    const bool virtual_host = host != "localhost" && host.rfind("[", 0) != 0 &&
                              host.find_first_not_of("0123456789.") != std::string::npos;
    const Parsed p = virtual_host ? sent.as_virtual_host() : sent;
    if (virtual_host) ++virtual_host_requests;
    const std::lock_guard<std::mutex> lock(mutex);
    if (dropped > 0) {
      --dropped;
      return "";
    }
    if (!signed_right(p)) return error(p, 403, "SignatureDoesNotMatch", "The request signature we calculated does not match");
    if (failures_503 > 0 || (flaky && number % 4 == 0)) {
      if (failures_503 > 0) --failures_503;
      return error(p, 503, "ServiceUnavailable", "Please reduce your request rate.");
    }
    if (p.bucket != bucket_) return error(p, 404, "NoSuchBucket", "The specified bucket does not exist.");
    if (p.key.empty()) return bucket_call(p);
    const auto it = objects.find(p.key);
    if (it == objects.end()) return error(p, 404, "NoSuchKey", "The specified key does not exist.");
    return object_call(p, it->second);
  }

  std::string bucket_call(const Parsed& p) {
    if (p.has("bucketInfo")) return xml("<BucketInfo><Bucket><Name>" + bucket_ + "</Name></Bucket></BucketInfo>");
    if (p.has("acl")) return acl_answer(bucket_acl);
    return list(p);
  }

  static std::string acl_answer(const std::string& grant) {
    return xml("<AccessControlPolicy><Owner><ID>1</ID></Owner><AccessControlList><Grant>" + grant +
               "</Grant></AccessControlList></AccessControlPolicy>");
  }

  std::string list(const Parsed& p) {
    const bool url = p.param("encoding-type") == "url";
    const auto enc = [url](const std::string& k) { return url ? signing::percent_encode(k, false) : k; };
    const std::string marker = p.param("marker"), prefix = p.param("prefix");
    const int max_keys = p.has("max-keys") ? std::stoi(p.param("max-keys")) : 100;
    bool truncated = false;
    std::string contents, last;
    for (const auto& it : listing_page(objects, marker, prefix, max_keys, truncated)) {
      contents += "<Contents><Key>" + enc(it->first) + "</Key><LastModified>" + it->second.listed_time +
                  "</LastModified><Size>" + std::to_string(it->second.body.size()) + "</Size></Contents>";
      last = it->first;
    }
    return xml("<ListBucketResult><Name>" + bucket_ + "</Name>" + (url ? "<EncodingType>url</EncodingType>" : "") +
               "<IsTruncated>" + (truncated ? "true" : "false") + "</IsTruncated>" +
               (truncated ? "<NextMarker>" + enc(last) + "</NextMarker>" : "") + contents + "</ListBucketResult>");
  }

  std::string object_headers(const Object& o) {
    std::string h = "Content-Type: " + o.content_type + "\r\nETag: \"" + etag_of(o) +
                    "\"\r\nx-oss-storage-class: " + o.storage_class + "\r\nLast-Modified: " + o.last_modified + "\r\n";
    for (const auto& [name, value] : o.meta) h += "x-oss-meta-" + name + ": " + value + "\r\n";
    for (const auto& [name, value] : o.headers) h += name + ": " + value + "\r\n";
    return h;
  }

  static std::string etag_of(const Object& o) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(crc64(o.body)));
    return std::string(buf) + std::string(buf);
  }

  std::string object_call(const Parsed& p, const Object& o) {
    if (p.has("acl")) return acl_answer(o.acl);
    if (p.has("tagging")) {
      std::string tags;
      for (const auto& [k, v] : o.tags) tags += "<Tag><Key>" + k + "</Key><Value>" + v + "</Value></Tag>";
      return xml("<Tagging><TagSet>" + tags + "</TagSet></Tagging>");
    }
    if (p.method == "HEAD")
      return "HTTP/1.1 200 OK\r\n" + object_headers(o) +
             (o.send_length ? "Content-Length: " + std::to_string(o.body.size()) + "\r\n" : "") +
             "Connection: close\r\n\r\n";
    if ((o.storage_class == "Archive" || o.storage_class == "ColdArchive") && !o.restored)
      return error(p, 403, "InvalidObjectState", "The operation is not valid for the object's state");
    // Entity tags compare strictly, character by character, with the tag
    // as the service sends it.
    if (const auto if_match = p.header("if-match"); if_match && *if_match != "\"" + etag_of(o) + "\"")
      return error(p, 412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold.");
    if (const auto range = p.header("range")) {
      const auto span = range_span(*range, o.body.size());
      if (!span) return error(p, 416, "InvalidRange", "The requested range is not satisfiable");
      const auto [first, last] = *span;
      return HttpStub::answer(206, object_headers(o) + "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(o.body.size()) + "\r\n", o.body.substr(first, last - first + 1));
    }
    std::string extra = object_headers(o);
    const bool corrupt = wrong_crc || o.wrong_crc;
    if (o.send_crc) extra += "x-oss-hash-crc64ecma: " + std::to_string(crc64(o.body) + (corrupt ? 1 : 0)) + "\r\n";
    if (o.send_crc && corrupt) ++wrong_crcs_sent;
    if (flaky && ++whole_reads_ % 5 == 0)
      return "HTTP/1.1 200 OK\r\n" + extra + "Content-Length: " + std::to_string(o.body.size()) +
             "\r\nConnection: close\r\n\r\n" + o.body.substr(0, o.body.size() / 2);
    return HttpStub::answer(200, extra, o.body);
  }

  int whole_reads_ = 0;
  std::string bucket_;
  HttpStub stub_;
};
