#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/request_to_sign.h"
#include "common/crypto.h"
#include "support/http_stub.h"
#include "support/loopback_request.h"
#include "support/obs_wire_signature.h"

// A loopback OBS service in the native dialect holding one seeded bucket,
// addressed path-style at 127.0.0.1 or virtual-host style under any other
// name (such as "<bucket>.obs.localhost", which curl resolves to the
// loopback address). Every request must carry a valid "OBS <ak>:<signature>" of
// the server's key pair over its Date header; a bad one gets the service's
// 403 SignatureDoesNotMatch. It lists with markers and URL-encoded keys
// (blanks as "+"), refuses empty listing parameters, heads objects with
// their storage class, metadata and service headers, serves whole and ranged
// reads (If-Match compared strictly with the upper-case tag it sends) and object ACLs with "Everyone" grants, answers
// head errors without a body (reason phrase and x-obs-error-message instead)
// and other errors with an XML body, and can inject faults per key.
class ObsTestServer {
 public:
  struct Object {
    std::string body;
    std::string storage_class;  // x-obs-storage-class; empty sends none (STANDARD)
    // (grantee, permission); the grantee "Everyone" is the all-users group,
    // any other text a user id.
    std::vector<std::pair<std::string, std::string>> grants = {{OWNER_ID, "FULL_CONTROL"}};
    // Further head and get headers as sent ("x-obs-meta-color", "red").
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type = "application/octet-stream";
    std::string last_modified = "Tue, 15 Dec 2026 10:20:30 GMT";
    std::string listed_time = "2026-12-15T10:20:30.775Z";
    bool send_length = true;  // false: heads carry no Content-Length
  };

  // An error answer that requests on one key get instead of their answer.
  struct Fault {
    int status = 500;
    std::string code = "InternalError";  // empty: the XML body has no <Code>
    std::string message = "injected";    // empty: the XML body has no <Message>
    bool xml_body = true;                // for a GET; a HEAD answer never has a body
    std::string error_message_header;    // x-obs-error-message; empty sends none
    std::string method;                  // "HEAD", "GET" or "acl"; empty for every request on the key
  };

  static constexpr const char* ACCESS_KEY = "obs-test-ak";
  static constexpr const char* SECRET_KEY = "obs-test-sk";
  static constexpr const char* OWNER_ID = "owner-0001";
  // How OBS names an object's website redirect location; the standard HTTP
  // headers it keeps (Cache-Control, Content-Disposition, Content-Encoding,
  // Content-Language, Expires) go as `headers` under their own names.
  static constexpr const char* WEBSITE_REDIRECT_HEADER = "x-obs-website-redirect-location";

  explicit ObsTestServer(std::string bucket)
      : bucket_(std::move(bucket)), stub_([this](const std::string& r) { return respond(r); }) {}

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(stub_.port()); }
  std::string domain_endpoint() const { return "http://obs.localhost:" + std::to_string(stub_.port()); }

  static std::string etag_of(const std::string& body) {
    std::string hex = crypto::hex(crypto::md5(body));
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;  // upper case: the client must lower it
  }

  // Grants of the canned ACLs as the service writes them.
  static std::vector<std::pair<std::string, std::string>> grants_of(const std::string& canned) {
    std::vector<std::pair<std::string, std::string>> g = {{OWNER_ID, "FULL_CONTROL"}};
    if (canned == "public-read") g.emplace_back("Everyone", "READ");
    if (canned == "public-read-write") g.emplace_back("Everyone", "FULL_CONTROL");
    return g;
  }

  // Seed before the first request, or under `mutex` while serving.
  std::map<std::string, Object> objects;
  std::map<std::string, Fault> faults;
  std::mutex mutex;
  std::atomic<int> failures_503{0};  // the next this many requests get 503
  std::atomic<int> dropped{0};       // the next this many requests get no answer, the connection closed
  std::atomic<bool> drop_next_marker{false};  // truncated pages name no NextMarker
  // One request in four answers 503 and one whole read in five is cut short.
  std::atomic<bool> flaky{false};
  std::atomic<int> requests{0};
  std::atomic<int> virtual_host_requests{0};
  std::map<std::string, int> requests_per_key;  // under `mutex`

 private:
  using Parsed = LoopbackRequest;

  static std::string status_line(int status) {
    static const std::map<int, std::string> reasons = {
        {200, "OK"},           {206, "Partial Content"},      {400, "Bad Request"},
        {403, "Forbidden"},    {404, "Not Found"},            {412, "Precondition Failed"},
        {416, "Requested Range Not Satisfiable"},             {500, "Internal Server Error"},
        {503, "Service Unavailable"}};
    const auto it = reasons.find(status);
    return "HTTP/1.1 " + std::to_string(status) + " " + (it == reasons.end() ? "Unknown" : it->second) + "\r\n";
  }

  static std::string answer(int status, const std::string& headers, const std::string& body) {
    return status_line(status) + "x-obs-request-id: req-1\r\nx-obs-id-2: id-2\r\nServer: OBS\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

  static std::string error_body(const std::string& code, const std::string& message) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>" + (code.empty() ? "" : "<Code>" + code + "</Code>") +
           (message.empty() ? "" : "<Message>" + message + "</Message>") +
           "<RequestId>req-1</RequestId><HostId>loopback</HostId></Error>";
  }

  static std::string error(const Parsed& p, const Fault& f) {
    std::string headers = f.error_message_header.empty() ? "" : "x-obs-error-message: " + f.error_message_header + "\r\n";
    if (p.method == "HEAD") {
      if (!f.code.empty()) headers += "x-obs-error-code: " + f.code + "\r\n";
      return status_line(f.status) + headers + "Content-Length: 0\r\nConnection: close\r\n\r\n";
    }
    if (!f.xml_body) return answer(f.status, headers, "");
    return answer(f.status, headers + "Content-Type: application/xml\r\n", error_body(f.code, f.message));
  }
  static std::string error(const Parsed& p, int status, const std::string& code, const std::string& message) {
    return error(p, Fault{status, code, message, true, message, ""});
  }

  static std::string xml(const std::string& body) {
    return answer(200, "Content-Type: application/xml\r\n", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body);
  }

  // The service's URL encoding of listed keys: blanks become "+".
  static std::string url_encoded(const std::string& key) {
    std::string out;
    for (const char c : key) out += c == ' ' ? std::string("+") : signing::percent_encode(std::string(1, c), false);
    return out;
  }

  // Checked from the request as it arrived, by signing code of the tests'
  // own: the bucket and key it was addressed to, its query and headers.
  static bool signed_right(const Parsed& p) {
    if (!p.header("date")) return false;
    return obs_wire::verifies(p.authorization, {p.method, p.bucket, p.key, p.query, p.headers}, ACCESS_KEY, SECRET_KEY);
  }

  std::string respond(const std::string& head) {
    const int number = ++requests;
    const Parsed sent = Parsed::parse(head);
    // A host that begins with the bucket's name carries it; otherwise the
    // bucket is the path's first segment.
    const bool virtual_host = sent.host.rfind(bucket_ + ".", 0) == 0;
    Parsed p = sent;
    if (virtual_host) {
      p.bucket = bucket_;
      p.key = p.path.substr(1);
    }
    if (virtual_host) ++virtual_host_requests;
    const std::lock_guard<std::mutex> lock(mutex);
    if (dropped > 0) {
      --dropped;
      return "";
    }
    if (!signed_right(p))
      return error(p, 403, "SignatureDoesNotMatch", "The request signature we calculated does not match");
    if (failures_503 > 0 || (flaky && number % 4 == 0)) {
      if (failures_503 > 0) --failures_503;
      return error(p, 503, "ServiceUnavailable", "Please reduce your request rate.");
    }
    if (p.bucket != bucket_) return error(p, 404, "NoSuchBucket", "The specified bucket does not exist");
    if (p.key.empty()) return p.method == "HEAD" ? answer(200, "", "") : list(p);
    ++requests_per_key[p.key];
    if (const auto fault = faults.find(p.key); fault != faults.end()) {
      const std::string& only = fault->second.method;
      const std::string op = p.has("acl") ? "acl" : p.method;
      if (only.empty() || only == op) return error(p, fault->second);
    }
    const auto it = objects.find(p.key);
    if (it == objects.end()) return error(p, 404, "NoSuchKey", "The specified key does not exist.");
    return object_call(p, it->second);
  }

  std::string list(const Parsed& p) {
    for (const char* name : {"marker", "prefix", "max-keys"})
      if (p.has(name) && p.param(name).empty())
        return error(p, 400, "InvalidArgument", std::string("empty ") + name + " sent");
    const bool url = p.param("encoding-type") == "url";
    const auto enc = [url](const std::string& k) { return url ? url_encoded(k) : k; };
    const std::string marker = p.param("marker"), prefix = p.param("prefix");
    const int max_keys = p.has("max-keys") ? std::stoi(p.param("max-keys")) : 1000;
    std::string contents, last;
    int count = 0;
    bool truncated = false;
    for (auto it = objects.upper_bound(marker); it != objects.end(); ++it) {
      if (it->first.rfind(prefix, 0) != 0) continue;
      if (count == max_keys) {
        truncated = true;
        break;
      }
      contents += "<Contents><Key>" + enc(it->first) + "</Key><LastModified>" + it->second.listed_time +
                  "</LastModified><ETag>\"" + etag_of(it->second.body) + "\"</ETag><Size>" +
                  std::to_string(it->second.body.size()) + "</Size><StorageClass>" +
                  (it->second.storage_class.empty() ? "STANDARD" : it->second.storage_class) +
                  "</StorageClass></Contents>";
      last = it->first;
      ++count;
    }
    return xml("<ListBucketResult xmlns=\"http://obs.myhwclouds.com/doc/2015-06-30/\"><Name>" + bucket_ +
               "</Name><Prefix>" + enc(prefix) + "</Prefix><Marker>" + enc(marker) + "</Marker>" +
               (url ? "<EncodingType>url</EncodingType>" : "") + "<MaxKeys>" + std::to_string(max_keys) +
               "</MaxKeys><IsTruncated>" + (truncated ? "true" : "false") + "</IsTruncated>" +
               (truncated && !drop_next_marker ? "<NextMarker>" + enc(last) + "</NextMarker>" : "") + contents +
               "</ListBucketResult>");
  }

  static std::string acl_answer(const Object& o) {
    std::string grants;
    for (const auto& [grantee, permission] : o.grants)
      grants += "<Grant><Grantee>" +
                (grantee == "Everyone" ? "<Canned>Everyone</Canned>" : "<ID>" + grantee + "</ID>") +
                "</Grantee><Permission>" + permission + "</Permission></Grant>";
    return xml("<AccessControlPolicy xmlns=\"http://obs.myhwclouds.com/doc/2015-06-30/\"><Owner><ID>" +
               std::string(OWNER_ID) + "</ID></Owner><AccessControlList>" + grants +
               "</AccessControlList></AccessControlPolicy>");
  }

  static std::string object_headers(const Object& o) {
    std::string h = "Content-Type: " + o.content_type + "\r\nETag: \"" + etag_of(o.body) +
                    "\"\r\nLast-Modified: " + o.last_modified + "\r\nAccept-Ranges: bytes\r\n";
    if (!o.storage_class.empty()) h += "x-obs-storage-class: " + o.storage_class + "\r\n";
    for (const auto& [name, value] : o.headers) h += name + ": " + value + "\r\n";
    return h;
  }

  std::string object_call(const Parsed& p, const Object& o) {
    if (p.has("acl")) return acl_answer(o);
    if (p.method == "HEAD")
      return status_line(200) + "x-obs-request-id: req-1\r\nx-obs-id-2: id-2\r\nServer: OBS\r\n" + object_headers(o) +
             (o.send_length ? "Content-Length: " + std::to_string(o.body.size()) + "\r\n" : "") +
             "Connection: close\r\n\r\n";
    if (const auto if_match = p.header("if-match");
        if_match && *if_match != "\"" + etag_of(o.body) + "\"")
      return error(p, 412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold");
    if (const auto range = p.header("range")) {
      // "bytes=first-last", "bytes=first-" or the suffix "bytes=-count".
      const auto dash = range->find('-');
      const std::string from = range->substr(6, dash - 6), to = range->substr(dash + 1);
      const size_t size = o.body.size();
      const size_t first = from.empty() ? size - std::min<size_t>(std::stoul(to), size) : std::stoul(from);
      const size_t last = from.empty() || to.empty() ? size - 1 : std::min<size_t>(std::stoul(to), size - 1);
      if (first >= size) return error(p, 416, "InvalidRange", "The requested range cannot be satisfied");
      return answer(206, object_headers(o) + "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(o.body.size()) + "\r\n", o.body.substr(first, last - first + 1));
    }
    if (flaky && ++whole_reads_ % 5 == 0)
      return status_line(200) + object_headers(o) + "Content-Length: " + std::to_string(o.body.size()) +
             "\r\nConnection: close\r\n\r\n" + o.body.substr(0, o.body.size() / 2);
    return answer(200, object_headers(o), o.body);
  }

  int whole_reads_ = 0;
  std::string bucket_;
  HttpStub stub_;
};
