#pragma once

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/cos/cos_xml.h"
#include "backend/request_to_sign.h"
#include "common/crc64.h"
#include "support/cos_wire_signature.h"
#include "support/http_stub.h"
#include "support/loopback_request.h"

// A loopback COS service holding one seeded bucket, reached path style
// (127.0.0.1) or virtual-host style ("<bucket>.<name>.localhost"). Every
// request must carry a valid COS signature of the server's key pair, within
// its key time, checked by signing code of the tests' own against the path,
// query and headers that arrived; a bad one gets the service's 403. Reads
// pinned by If-Match must name the entity tag exactly as sent. It lists with markers and
// URL-encoded keys, heads, serves whole and ranged reads with the CRC-64
// header, answers ACLs with grants (the all-users group by URI or by the
// anyone id) and the x-cos-acl header of an object that follows its bucket,
// answers tags or 404 NoSuchTagSet, and injects faults on request.
class CosTestServer {
 public:
  struct Object {
    std::string body;
    std::string storage_class = "STANDARD";  // empty: no x-cos-storage-class header
    // "default" (follows the bucket), "private", "public-read" or "public-read-write".
    std::string acl = "default";
    std::map<std::string, std::string> meta;  // name after x-cos-meta-, as sent
    // Further head and get headers, names as sent ("X-Cos-Meta-Size", "9").
    std::vector<std::pair<std::string, std::string>> headers;
    // nullopt: the object has no tag set (404 NoSuchTagSet).
    std::optional<std::vector<std::pair<std::string, std::string>>> tags;
    std::string content_type = "application/octet-stream";
    std::string last_modified = "Tue, 15 Dec 2026 10:20:30 GMT";
    std::string listed_time = "2026-12-15T10:20:30.000Z";
    bool send_crc = true;
    bool send_length = true;  // false: heads carry no Content-Length
  };

  static constexpr const char* ACCESS_KEY = "AKIDcosTestKey";
  static constexpr const char* SECRET_KEY = "cos-test-secret";
  // How COS names an object's website redirect location; the standard HTTP
  // headers it keeps (Cache-Control, Content-Disposition, Content-Encoding,
  // Content-Language, Expires) go as `headers` under their own names.
  static constexpr const char* WEBSITE_REDIRECT_HEADER = "x-cos-website-redirect-location";

  explicit CosTestServer(std::string bucket) : bucket_(std::move(bucket)), stub_([this](const std::string& r) {
    return respond(r);
  }) {}

  // Path style: the bucket goes in the path.
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(stub_.port()); }
  // Virtual-host style: requests go to <bucket>.cos.localhost, which curl
  // resolves to the loopback address.
  std::string domain_endpoint() const { return "http://cos.localhost:" + std::to_string(stub_.port()); }

  // Seed before the first request, or under `mutex` while serving.
  std::map<std::string, Object> objects;
  std::mutex mutex;
  std::string bucket_acl = "private";
  std::atomic<int> failures_503{0};        // the next this many requests get 503 SlowDown
  std::atomic<int> dropped{0};             // the next this many requests get no answer, the connection closed
  std::atomic<bool> wrong_crc{false};      // whole reads announce a wrong CRC
  std::atomic<bool> corrupt_body{false};   // whole reads flip a byte, length and CRC header kept
  std::atomic<bool> drop_next_marker{false};  // truncated pages name no NextMarker
  std::atomic<bool> omit_encoding_type{false};  // URL-encoded pages do not say <EncodingType>
  // One request in four answers 503 and one whole read in five is cut short.
  std::atomic<bool> flaky{false};
  std::atomic<int> requests{0};
  std::atomic<int> virtual_host_requests{0};
  std::atomic<int> bad_signatures{0};
  std::vector<std::string> denied_keys;  // requests for these keys answer 403 AccessDenied (under `mutex`)

 private:
  static std::string error(int status, const std::string& code, const std::string& message) {
    return HttpStub::answer(status, "Content-Type: application/xml\r\nx-cos-request-id: test-id\r\n",
                            "<?xml version='1.0' encoding='utf-8' ?>\n<Error><Code>" + code + "</Code><Message>" +
                                message + "</Message><Resource>loopback</Resource><RequestId>test-id</RequestId>"
                                          "<TraceId>trace</TraceId></Error>");
  }
  static std::string xml(const std::string& body, const std::string& extra_headers = "") {
    return HttpStub::answer(200, "Content-Type: application/xml\r\n" + extra_headers,
                            "<?xml version='1.0' encoding='utf-8' ?>\n" + body);
  }
  static std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    return out;
  }

  // Takes the bucket from the host name for a virtual-host request.
  LoopbackRequest addressed(const std::string& head) {
    LoopbackRequest p = LoopbackRequest::parse(head);
    if (p.host.rfind(bucket_ + ".", 0) == 0) {
      ++virtual_host_requests;
      p.bucket = bucket_;
      p.key = p.path.substr(1);
    }
    return p;
  }

  // Checked from the request as it arrived: its method, the path it was
  // sent to and its query and headers as received.
  static bool signed_right(const LoopbackRequest& p) {
    signing::Pairs headers = p.headers;
    headers.emplace_back("Host", p.host);
    return cos_wire::verifies(p.authorization, ACCESS_KEY, SECRET_KEY, p.method, p.path, p.query, headers,
                              std::time(nullptr));
  }

  std::string respond(const std::string& head) {
    const int number = ++requests;
    const LoopbackRequest p = addressed(head);
    const std::lock_guard<std::mutex> lock(mutex);
    if (dropped > 0) {
      --dropped;
      return "";
    }
    if (!signed_right(p)) {
      ++bad_signatures;
      return error(403, "SignatureDoesNotMatch",
                   "The Signature you specified is invalid.");
    }
    if (failures_503 > 0 || (flaky && number % 4 == 0)) {
      if (failures_503 > 0) --failures_503;
      return error(503, "SlowDown", "Please reduce your request rate.");
    }
    if (p.bucket != bucket_) return error(404, "NoSuchBucket", "The specified bucket does not exist.");
    if (p.key.empty()) return bucket_call(p);
    const auto it = objects.find(p.key);
    if (it == objects.end()) return error(404, "NoSuchKey", "The specified key does not exist.");
    if (std::find(denied_keys.begin(), denied_keys.end(), p.key) != denied_keys.end())
      return error(403, "AccessDenied", "Access Denied.");
    return object_call(p, it->second);
  }

  std::string bucket_call(const LoopbackRequest& p) {
    if (p.method == "HEAD") return HttpStub::answer(200, "x-cos-bucket-region: ap-guangzhou\r\n");
    if (p.has("acl")) return acl_answer(bucket_acl);
    return list(p);
  }

  // The grants of a canned ACL as the service lists them: the owner's full
  // control, then the all-users grants, public-read-write naming all users
  // by the anyone id. An object that follows its bucket lists only its
  // owner and says so in x-cos-acl.
  static std::string acl_answer(const std::string& acl) {
    const std::string owner = "qcs::cam::uin/100000000001:uin/100000000001";
    auto grant = [](const std::string& grantee, const std::string& permission) {
      return "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" " + grantee +
             "</Grantee><Permission>" + permission + "</Permission></Grant>";
    };
    std::string grants = grant("xsi:type=\"CanonicalUser\"><ID>" + owner + "</ID>", "FULL_CONTROL");
    if (acl == "public-read")
      grants += grant("xsi:type=\"Group\"><URI>" + std::string(cos_xml::ALL_USERS_URI) + "</URI>", "READ");
    if (acl == "public-read-write")
      for (const char* permission : {"READ", "WRITE"})
        grants += grant("xsi:type=\"CanonicalUser\"><ID>" + std::string(cos_xml::ANYONE_ID) + "</ID>", permission);
    return xml("<AccessControlPolicy><Owner><ID>" + owner + "</ID><DisplayName>" + owner +
                   "</DisplayName></Owner><AccessControlList>" + grants + "</AccessControlList></AccessControlPolicy>",
               acl == "default" ? "x-cos-acl: default\r\n" : "");
  }

  std::string list(const LoopbackRequest& p) {
    const bool url = p.param("encoding-type") == "url";
    const auto enc = [url](const std::string& k) { return url ? signing::percent_encode(k, false) : escape(k); };
    const std::string marker = p.param("marker"), prefix = p.param("prefix");
    const int max_keys = p.has("max-keys") ? std::stoi(p.param("max-keys")) : 1000;
    bool truncated = false;
    std::string contents, last;
    for (const auto& it : listing_page(objects, marker, prefix, max_keys, truncated)) {
      const Object& o = it->second;
      contents += "<Contents><Key>" + enc(it->first) + "</Key><LastModified>" + o.listed_time +
                  "</LastModified><ETag>&quot;" + etag_of(o) + "&quot;</ETag><Size>" + std::to_string(o.body.size()) +
                  "</Size><StorageClass>" + o.storage_class + "</StorageClass></Contents>";
      last = it->first;
    }
    const bool names_marker = truncated && !drop_next_marker;
    return xml("<ListBucketResult><Name>" + bucket_ + "</Name>" + (url && !omit_encoding_type ? "<EncodingType>url</EncodingType>" : "") +
               "<Prefix>" + enc(prefix) + "</Prefix><Marker>" + enc(marker) + "</Marker><MaxKeys>" +
               std::to_string(max_keys) + "</MaxKeys><IsTruncated>" + (truncated ? "true" : "false") +
               "</IsTruncated>" + (names_marker ? "<NextMarker>" + enc(last) + "</NextMarker>" : "") + contents +
               "</ListBucketResult>");
  }

  std::string object_headers(const Object& o) {
    std::string h = "Content-Type: " + o.content_type + "\r\nETag: \"" + etag_of(o) +
                    "\"\r\nLast-Modified: " + o.last_modified + "\r\n";
    if (!o.storage_class.empty()) h += "x-cos-storage-class: " + o.storage_class + "\r\n";
    for (const auto& [name, value] : o.meta) h += "x-cos-meta-" + name + ": " + value + "\r\n";
    for (const auto& [name, value] : o.headers) h += name + ": " + value + "\r\n";
    if (o.send_crc) h += "x-cos-hash-crc64ecma: " + std::to_string(crc64(o.body) + (wrong_crc ? 1 : 0)) + "\r\n";
    return h;
  }

  static std::string etag_of(const Object& o) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(crc64(o.body)));
    return std::string(buf) + std::string(buf);
  }

  std::string object_call(const LoopbackRequest& p, const Object& o) {
    if (p.has("acl")) return acl_answer(o.acl);
    if (p.has("tagging")) {
      if (!o.tags) return error(404, "NoSuchTagSet", "There is no tag set associated with the object.");
      std::string tags;
      for (const auto& [k, v] : *o.tags)
        tags += "<Tag><Key>" + escape(k) + "</Key><Value>" + escape(v) + "</Value></Tag>";
      return xml("<Tagging><TagSet>" + tags + "</TagSet></Tagging>");
    }
    if (p.method == "HEAD")
      return "HTTP/1.1 200 OK\r\n" + object_headers(o) +
             (o.send_length ? "Content-Length: " + std::to_string(o.body.size()) + "\r\n" : "") +
             "Connection: close\r\n\r\n";
    if (o.storage_class == "ARCHIVE" || o.storage_class == "DEEP_ARCHIVE")
      return error(403, "InvalidObjectState", "The operation is not valid for the object's storage class");
    // Entity tags compare strictly, character by character, with the tag
    // as the service sends it.
    if (const auto if_match = p.header("if-match"); if_match && *if_match != "\"" + etag_of(o) + "\"")
      return error(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold.");
    if (const auto range = p.header("range")) {
      const auto span = range_span(*range, o.body.size());
      if (!span) return error(416, "InvalidRange", "The requested range is not satisfiable");
      const auto [first, last] = *span;
      return HttpStub::answer(206, object_headers(o) + "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(o.body.size()) + "\r\n", o.body.substr(first, last - first + 1));
    }
    std::string body = o.body;
    if (corrupt_body && !body.empty()) body[body.size() / 2] ^= 0x20;
    if (flaky && ++whole_reads_ % 5 == 0)
      return "HTTP/1.1 200 OK\r\n" + object_headers(o) + "Content-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n\r\n" + body.substr(0, body.size() / 2);
    return HttpStub::answer(200, object_headers(o), body);
  }

  int whole_reads_ = 0;
  std::string bucket_;
  HttpStub stub_;
};
