// libcurl alone, making the requests vantu makes per object against the null
// cloud: GET the object, GET ?tagging, GET ?acl from the source, PUT the body
// to the sink; unsigned and unparsed. Its CPU per object is the floor that
// any client built on libcurl pays before it signs, parses or schedules
// anything, which puts the client's own figures in proportion.
//
// Usage: null_cloud_curl_floor MODE OBJECTS PARALLEL SRC_URL SRC_BUCKET DST_URL DST_BUCKET [HEADERS]
//   MODE threads  PARALLEL threads, each copying one object at a time with
//                 blocking transfers on one reused handle (vantu's shape);
//   MODE loop     one thread driving PARALLEL objects at once through one
//                 multi handle (an event loop).
//   HEADERS       "bare" (the default): no headers of its own; "signed-size":
//                 fixed headers of the names and sizes a signed request of
//                 vantu carries (SigV4's three, Range, Content-MD5, ...), not
//                 computed: curl's cost grows with every header byte it sends.
// Keys are obj/0000000001 .. obj/OBJECTS. Exits 1 when any answer was not 2xx.
#include <curl/curl.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Config {
  long objects = 0;
  std::string src, dst;  // ".../bucket/" bases
  bool signed_size = false;
};

// The headers of each step (GET, ?tagging, ?acl, PUT) in "signed-size" mode.
constexpr const char* AUTHORIZATION =
    "Authorization: AWS4-HMAC-SHA256 Credential=nullcloud/20261216/us-east-1/s3/aws4_request, "
    "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
    "Signature=0f4e8e8c7d6b5a4938271605f4e3d2c1b0a99887766554433221100ffeeddccb";
constexpr const char* DATE = "x-amz-date: 20261216T000000Z";
constexpr const char* UNSIGNED = "x-amz-content-sha256: UNSIGNED-PAYLOAD";
constexpr const char* PAYLOAD_HASH =
    "x-amz-content-sha256: 5f70bf18a086007016e948b04aed3b82103a36bea41755b6cddfaf10ace3c6ef";

curl_slist* list_of(std::initializer_list<const char*> lines) {
  curl_slist* list = nullptr;
  for (const char* line : lines) list = curl_slist_append(list, line);
  return list;
}

// One object's copy: its four requests, one after another.
struct Copy {
  CURL* handle = nullptr;
  long object = 0;
  int step = 0;  // 0 GET, 1 ?tagging, 2 ?acl, 3 PUT
  std::string url, body, scratch;
  curl_slist* headers[4] = {};
};

size_t keep_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The signed-size PUT's headers; every key of the null cloud holds the same
// body, so its Content-MD5 holds for all of them.
curl_slist* put_headers(const std::string& body) {
  unsigned char md5[EVP_MAX_MD_SIZE];
  unsigned int md5_size = 0;
  EVP_Digest(body.data(), body.size(), md5, &md5_size, EVP_md5(), nullptr);
  unsigned char base64[64];
  EVP_EncodeBlock(base64, md5, static_cast<int>(md5_size));
  const std::string content_md5 = std::string("Content-MD5: ") + reinterpret_cast<const char*>(base64);
  return list_of({"x-amz-acl: private", "Content-Type: binary/octet-stream", content_md5.c_str(), DATE, PAYLOAD_HASH,
                  AUTHORIZATION});
}

std::string key_of(long object) {
  char key[32];
  std::snprintf(key, sizeof key, "obj/%010ld", object);
  return key;
}

// Sets the handle up for the copy's current step.
void configure(Copy& c, const Config& cfg) {
  static const char* const queries[] = {"", "?tagging", "?acl"};
  CURL* h = c.handle;
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep_body);
  if (c.step < 3) {
    c.url = cfg.src + key_of(c.object) + queries[c.step];
    std::string& into = c.step == 0 ? c.body : c.scratch;
    into.clear();
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &into);
    if (c.headers[c.step]) curl_easy_setopt(h, CURLOPT_HTTPHEADER, c.headers[c.step]);
  } else {
    // The body leaves with the headers in one write, as vantu sends it.
    c.url = cfg.dst + key_of(c.object);
    c.scratch.clear();
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &c.scratch);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body.size()));
    if (!c.headers[3]) c.headers[3] = put_headers(c.body);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, c.headers[3]);
  }
  curl_easy_setopt(h, CURLOPT_URL, c.url.c_str());
}

bool answered_2xx(CURL* h, CURLcode rc) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return rc == CURLE_OK && status / 100 == 2;
}

Copy make_copy(const Config& cfg) {
  Copy c;
  c.handle = curl_easy_init();
  if (!cfg.signed_size) {
    c.headers[3] = list_of({"Content-Type:"});
    return c;
  }
  c.headers[0] = list_of({"Range: bytes=0-1048575", DATE, UNSIGNED, AUTHORIZATION});
  c.headers[1] = list_of({DATE, UNSIGNED, AUTHORIZATION});
  c.headers[2] = list_of({DATE, UNSIGNED, AUTHORIZATION});
  return c;  // the PUT's headers come with its first body: they name its MD5
}

void free_copy(Copy& c) {
  for (curl_slist* list : c.headers) curl_slist_free_all(list);
  curl_easy_cleanup(c.handle);
}

long run_threads(const Config& cfg, int parallel) {
  std::atomic<long> next{1}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < parallel; ++t) {
    threads.emplace_back([&] {
      Copy c = make_copy(cfg);
      for (long object; (object = next++) <= cfg.objects;) {
        c.object = object;
        for (c.step = 0; c.step < 4; ++c.step) {
          configure(c, cfg);
          if (!answered_2xx(c.handle, curl_easy_perform(c.handle))) ++failed;
        }
      }
      free_copy(c);
    });
  }
  for (auto& t : threads) t.join();
  return failed;
}

long run_loop(const Config& cfg, int parallel) {
  CURLM* multi = curl_multi_init();
  std::vector<Copy> copies(static_cast<size_t>(parallel));
  long next = 1, failed = 0, in_flight = 0;
  auto start = [&](Copy& c) {
    configure(c, cfg);
    curl_easy_setopt(c.handle, CURLOPT_PRIVATE, &c);
    curl_multi_add_handle(multi, c.handle);
  };
  for (auto& c : copies) {
    c = make_copy(cfg);
    if (next > cfg.objects) break;
    c.object = next++;
    start(c);
    ++in_flight;
  }
  while (in_flight > 0) {
    int running = 0, queued = 0;
    curl_multi_perform(multi, &running);
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Copy* c = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &c);
      if (!answered_2xx(c->handle, msg->data.result)) ++failed;
      curl_multi_remove_handle(multi, c->handle);
      if (++c->step == 4) {
        c->step = 0;
        if (next > cfg.objects) {
          --in_flight;
          continue;
        }
        c->object = next++;
      }
      start(*c);
    }
    if (in_flight > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  for (auto& c : copies) free_copy(c);
  curl_multi_cleanup(multi);
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8 && argc != 9) {
    std::fprintf(stderr, "usage: %s threads|loop OBJECTS PARALLEL SRC_URL SRC_BUCKET DST_URL DST_BUCKET [bare|signed-size]\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  Config cfg;
  cfg.objects = std::atol(argv[2]);
  const int parallel = std::atoi(argv[3]);
  cfg.src = std::string(argv[4]) + "/" + argv[5] + "/";
  cfg.dst = std::string(argv[6]) + "/" + argv[7] + "/";
  const std::string headers = argc == 9 ? argv[8] : "bare";
  cfg.signed_size = headers == "signed-size";
  if (cfg.objects < 1 || parallel < 1 || (mode != "threads" && mode != "loop") ||
      (headers != "bare" && headers != "signed-size")) {
    std::fprintf(stderr, "bad arguments\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_ALL);
  const long failed = mode == "threads" ? run_threads(cfg, parallel) : run_loop(cfg, parallel);
  curl_global_cleanup();
  std::printf("%s, %s headers: %ld objects, %ld answers not 2xx\n", mode.c_str(), headers.c_str(), cfg.objects,
              failed);
  return failed == 0 ? 0 : 1;
}
