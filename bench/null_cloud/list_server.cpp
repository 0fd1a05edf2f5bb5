// The listing side of the null cloud's source: answers the bucket-level S3
// calls (HeadBucket, ListObjects v1 and v2, location, ACL) for buckets whose
// name announces their object count ("null-300000"); nginx serves the objects.
//
// Usage: null_cloud_list PORT OBJECT_SIZE ETAG LAST_MODIFIED
//   ETAG without quotes; LAST_MODIFIED as ISO 8601 ("2024-01-01T00:00:00.000Z").
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http_server.h"
#include "synthetic_bucket.h"

namespace nullcloud {
namespace {

constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view kNs = " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";
// Ready-made markup, appended without escaping to the bucket list, the ACL and each listed object.
constexpr std::string_view kOwner = "<Owner><ID>nullcloud</ID><DisplayName>nullcloud</DisplayName></Owner>";

// Escapes the value but not the name, so pass literal tag names only. The value must be plain
// text: tags inside it would come out as text.
void element(std::string& out, std::string_view name, std::string_view value) {
  out.append("<").append(name).append(">").append(xml_escape(value)).append("</").append(name).append(">");
}

// With encoding-type=url the names in a listing go out percent-encoded.
std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char ch : text) {
    // '/' stays readable, so "obj/a b" goes out as "obj/a%20b". The unsigned loop variable keeps
    // bytes above 127 valid for isalnum and for indexing kHex.
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~' || ch == '/') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

// Replaces headers and body rather than adding to them, so it may be called after handle() has set
// a content type.
void error(Response& resp, int status, std::string_view code) {
  resp.status = status;
  resp.headers = "Content-Type: application/xml\r\n";
  resp.body.assign(kXmlHead).append("<Error>");
  element(resp.body, "Code", code);
  resp.body.append("</Error>");
}

// Holds only the three attributes that all objects share. Each listing is computed from these and
// the request, so pages can be asked for in any order.
class ListServer : public Handler {
 public:
  ListServer(uint64_t size, std::string etag, std::string last_modified)
      : size_(std::to_string(size)), etag_(std::move(etag)), last_modified_(std::move(last_modified)) {}

  void handle(const Request& r, Response& resp) override {
    std::string_view path = r.path;
    if (path == "/") return buckets(resp);
    path.remove_prefix(1);
    // "/null-5/" and "/null-5" name the same bucket. A slash still left after this marks an object
    // key, which gets 404.
    if (path.ends_with('/')) path.remove_suffix(1);
    if (path.empty() || path.find('/') != std::string_view::npos) return error(resp, 404, "NoSuchKey");
    // Any bucket name exists here: the default status 200 with no body is the whole answer.
    if (r.method == "HEAD") return;
    if (r.method != "GET") return error(resp, 405, "MethodNotAllowed");
    resp.headers = "Content-Type: application/xml\r\n";
    // Tests presence, not value, because "?location" arrives as an empty string.
    if (r.param("location")) {
      resp.body.assign(kXmlHead).append("<LocationConstraint").append(kNs).append("></LocationConstraint>");
    } else if (r.param("acl")) {
      resp.body.assign(kXmlHead)
          .append("<AccessControlPolicy")
          .append(kNs)
          .append(">")
          .append(kOwner)
          .append("<AccessControlList><Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                  "xsi:type=\"CanonicalUser\"><ID>nullcloud</ID></Grantee><Permission>FULL_CONTROL</Permission>"
                  "</Grant></AccessControlList></AccessControlPolicy>");
    } else {
      list(r, std::string(path), resp);
    }
  }

 private:
  static void buckets(Response& resp) {
    resp.headers = "Content-Type: application/xml\r\n";
    resp.body.assign(kXmlHead).append("<ListAllMyBucketsResult").append(kNs).append(">").append(kOwner);
    resp.body.append("<Buckets></Buckets></ListAllMyBucketsResult>");
  }

  void list(const Request& r, const std::string& bucket, Response& resp) const {
    const bool v2 = r.param("list-type") && *r.param("list-type") == "2";
    const bool url = r.param("encoding-type") && *r.param("encoding-type") == "url";
    auto text = [&](const std::string* p) { return p ? *p : std::string(); };
    ListQuery q;
    q.prefix = text(r.param("prefix"));
    q.delimiter = text(r.param("delimiter"));
    const std::string token = text(r.param("continuation-token")), start_after = text(r.param("start-after"));
    // Both parameters mean "only names after this", so the greater one wins. A client that repeats
    // start-after=obj/0000000005 next to the token obj/0000001005 goes on after the token.
    q.after = v2 ? std::max(token, start_after) : text(r.param("marker"));
    if (const std::string* max = r.param("max-keys")) {
      char* end = nullptr;
      const long n = std::strtol(max->c_str(), &end, 10);
      // strtol stops at the first character it cannot use, so "10x" fails on *end. Empty text
      // needs its own test, since there *end is already the terminator.
      if (max->empty() || *end != '\0' || n < 0) return error(resp, 400, "InvalidArgument");
      q.max_keys = static_cast<size_t>(std::min(n, 1000L));
    }
    // The count is read from the name on every call, so successive pages agree without stored
    // state. A name without a number lists as empty instead of failing.
    const ListPage page = synthetic_page(objects_named_by(bucket), q);
    auto name = [&](std::string_view v) { return url ? url_encode(v) : std::string(v); };

    std::string& b = resp.body;
    // A full page of 1000 keys reserves 220200 bytes up front. Common prefixes are not in the
    // estimate, so they may still make the string grow.
    b.reserve(200 + page.keys.size() * 220);
    b.assign(kXmlHead).append("<ListBucketResult").append(kNs).append(">");
    element(b, "Name", bucket);
    element(b, "Prefix", name(q.prefix));
    if (v2) {
      element(b, "KeyCount", std::to_string(page.keys.size() + page.common_prefixes.size()));
      // The token is the raw last name of the page before and is echoed without url encoding,
      // unlike the other names.
      if (!token.empty()) element(b, "ContinuationToken", token);
      if (!start_after.empty()) element(b, "StartAfter", name(start_after));
    } else {
      element(b, "Marker", name(q.after));
    }
    element(b, "MaxKeys", std::to_string(q.max_keys));
    if (!q.delimiter.empty()) element(b, "Delimiter", name(q.delimiter));
    if (url) element(b, "EncodingType", "url");
    element(b, "IsTruncated", page.truncated ? "true" : "false");
    // Like S3, a version 1 page names its next marker only when a delimiter was given.
    if (page.truncated && v2) element(b, "NextContinuationToken", page.last);
    // page.last may be a common prefix; sent back as the marker, it makes synthetic_page() pass
    // over the group already listed.
    if (page.truncated && !v2 && !q.delimiter.empty()) element(b, "NextMarker", name(page.last));
    for (const std::string& key : page.keys) {
      b.append("<Contents>");
      element(b, "Key", name(key));
      // The quotes are already in escaped form, so this bypasses element(). etag_ and
      // last_modified_ go in as given and must hold no markup characters.
      b.append("<LastModified>").append(last_modified_).append("</LastModified><ETag>&quot;").append(etag_);
      b.append("&quot;</ETag><Size>").append(size_).append("</Size><StorageClass>STANDARD</StorageClass>");
      b.append(kOwner).append("</Contents>");
    }
    for (const std::string& common : page.common_prefixes) {
      b.append("<CommonPrefixes>");
      element(b, "Prefix", name(common));
      b.append("</CommonPrefixes>");
    }
    b.append("</ListBucketResult>");
  }

  std::string size_, etag_, last_modified_;
};

}  // namespace
}  // namespace nullcloud

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PORT OBJECT_SIZE ETAG LAST_MODIFIED\n", argv[0]);
    return 2;
  }
  nullcloud::ListServer server(std::strtoull(argv[2], nullptr, 10), argv[3], argv[4]);
  return nullcloud::serve(std::atoi(argv[1]), "nullcloud-list", server);
}
