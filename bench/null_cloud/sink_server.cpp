// The destination side of the null cloud: a NUV endpoint (its Server header
// names "nuv") that acknowledges every PutObject with the body's MD5 as ETag
// and drops the body. It answers the other calls a run makes (the probe,
// HeadBucket, listings of an empty bucket) and refuses the rest.
//
// GET /_nullcloud/stats?bucket=B&n=N reports, without being counted itself,
// the requests served since the last "&reset" by kind and what bucket B saw
// written, judged against its keys obj/0000000001 .. obj/N (PutTally::report).
//
// Usage: null_cloud_sink PORT
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "http_server.h"
#include "put_tally.h"

namespace nullcloud {
namespace {

constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

void xml(Response& resp, std::string_view document) {
  resp.headers += "Content-Type: application/xml\r\n";
  resp.body.assign(kXmlHead).append(document);
}

void error(Response& resp, int status, std::string_view code) {
  resp.status = status;
  xml(resp, "<Error><Code>" + std::string(code) + "</Code></Error>");
}

// The digest algorithm is fetched once and freed with the server. Counters and tally last as long
// as this object and take no lock, since serve() handles requests on one thread.
class SinkServer : public Handler {
 public:
  SinkServer() : md5_(EVP_MD_fetch(nullptr, "MD5", nullptr)) {}
  ~SinkServer() override { EVP_MD_free(md5_); }

  void handle(const Request& r, Response& resp) override {
    if (r.path == "/_nullcloud/stats") return stats(r, resp);
    count(r.method);
    if (r.path == "/") return xml(resp, "<ListAllMyBucketsResult><Buckets></Buckets></ListAllMyBucketsResult>");
    const std::string_view path = std::string_view(r.path).substr(1);
    const size_t slash = path.find('/');
    // Without a slash, npos makes substr take the whole path, so "/b" gives bucket "b".
    // "/b/obj/0000000001" gives the key "obj/0000000001", while "/b/" has an empty key and is
    // handled as a bucket call.
    const std::string_view bucket = path.substr(0, slash);
    const std::string_view key = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (key.empty()) return bucket_call(r, bucket, resp);
    // Only a plain upload passes. A PUT with query parameters, such as a multipart part, or with a
    // copy source falls through to 501 and never reaches the tally.
    if (r.method == "PUT" && r.query.empty() && r.header("x-amz-copy-source").empty()) return put(r, bucket, key, resp);
    if (r.method == "HEAD") return void(resp.status = 404);
    if (r.method == "GET") return error(resp, 404, "NoSuchKey");
    // S3 also answers 204 when the key does not exist.
    if (r.method == "DELETE") return void(resp.status = 204);
    error(resp, 501, "NotImplemented");
  }

 private:
  // Accepts any bucket name, and the listing stays empty whatever was PUT before, so a run finds
  // nothing already copied.
  void bucket_call(const Request& r, std::string_view bucket, Response& resp) {
    if (r.method == "HEAD" || r.method == "PUT") return;
    if (r.method != "GET") return error(resp, 405, "MethodNotAllowed");
    xml(resp, "<ListBucketResult><Name>" + xml_escape(bucket) +
                  "</Name><KeyCount>0</KeyCount><IsTruncated>false</IsTruncated></ListBucketResult>");
  }

  void put(const Request& r, std::string_view bucket, std::string_view key, Response& resp) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(r.body.data(), r.body.size(), digest, &length, md5_, nullptr);
    const std::string_view sent_md5 = r.header("content-md5");
    // Content-MD5 carries the raw 16 bytes in base64 (24 characters), unlike the hex ETag. A
    // mismatch is tallied apart and returns before record_put(), so refused bodies do not show up
    // in puts or bytes.
    if (!sent_md5.empty() && sent_md5 != base64(digest, length)) {
      tally_.record_bad_digest(bucket);
      return error(resp, 400, "BadDigest");
    }
    tally_.record_put(bucket, key, r.body.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string etag = "ETag: \"";
    // Two lowercase digits per byte: 0xa7 becomes "a7", and 16 bytes make 32 characters.
    for (unsigned i = 0; i < length; ++i) etag.append({kHex[digest[i] >> 4], kHex[digest[i] & 15]});
    resp.headers = etag + "\"\r\n";
  }

  static std::string base64(const unsigned char* data, unsigned length) {
    // Base64 turns each started group of 3 bytes into 4 characters, and a final NUL follows. The
    // returned n leaves out the NUL, so 16 bytes give 24.
    unsigned char out[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(out, data, static_cast<int>(length));
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  }

  void count(std::string_view method) {
    ++requests_;
    if (method == "PUT") ++puts_;
    else if (method == "HEAD") ++heads_;
    else if (method == "GET") ++gets_;
    else ++others_;
  }

  void stats(const Request& r, Response& resp) {
    const std::string* bucket = r.param("bucket");
    const std::string* n = r.param("n");
    resp.body = "requests=" + std::to_string(requests_) + " kinds=PUT:" + std::to_string(puts_) +
                ",HEAD:" + std::to_string(heads_) + ",GET:" + std::to_string(gets_) +
                ",other:" + std::to_string(others_);
    // Without n the expected range is empty, so no key counts as once, repeated or missing.
    if (bucket) resp.body.append(" ").append(tally_.report(*bucket, n ? std::strtoull(n->c_str(), nullptr, 10) : 0));
    resp.body += "\n";
    // Runs after the body is built, so the reply still shows the figures it clears. tally_ is
    // kept.
    if (r.param("reset")) requests_ = puts_ = heads_ = gets_ = others_ = 0;
  }

  EVP_MD* md5_;
  PutTally tally_;
  uint64_t requests_ = 0, puts_ = 0, heads_ = 0, gets_ = 0, others_ = 0;
};

}  // namespace
}  // namespace nullcloud

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  nullcloud::SinkServer server;
  return nullcloud::serve(std::atoi(argv[1]), "nuv-nullcloud", server);
}
