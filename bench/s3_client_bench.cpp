// Throughput and CPU cost of our S3-protocol client against a live endpoint.
//
// For each object size and each thread count it PUTs `count` objects under
// fresh keys, then GETs them back, and prints requests/s, MiB/s and the CPU
// time this process spent (user + system, all threads) per GiB moved and per
// request. Uploads go through NUV_Service and downloads through S3_Service by
// default, so the figures include what the migration path pays on top of the
// raw client; `--via client` calls S3Client directly instead.
//
// Every phase starts new threads, as a worker's thread pool would. Whether
// they take over connections an earlier phase left open is up to the client's
// connection cache; that is part of what is measured.
//
// Besides the table it prints one `result ...` line per phase for scripts.

#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/s3/nuv_service.h"
#include "backend/s3/s3_client.h"
#include "backend/s3/s3_service.h"

namespace {

// The usage() text repeats these defaults, so change both together. Endpoint and keys have no
// default, and parse_args() insists on them.
struct Options {
  std::string endpoint;
  std::string access_key;
  std::string secret_key;
  std::string bucket = "bench";
  std::string prefix = "vantu";
  std::vector<int> threads = {1, 16};
  int64_t small_size = 4 << 10;
  int small_count = 400;
  int64_t large_size = 32 << 20;
  int large_count = 16;
  bool via_client = false;
  bool delete_after = false;
  bool skip_put = false;  // read objects an earlier run left (for profiling GET alone)
};

// rc also picks the stream: help that was asked for goes to stdout with 0, a mistake to stderr. It
// never returns, so callers need no code for what follows.
[[noreturn]] void usage(int rc) {
  std::fprintf(rc ? stderr : stdout,
               "usage: s3_client_bench [options]\n"
               "  --env FILE            read RGW_URL, ACCESS_KEY, SECRET_KEY from a KEY=VALUE file\n"
               "  --endpoint-var NAME   which URL of --env to use (RGW_URL, SRC_URL, NUV_URL; default RGW_URL)\n"
               "  --endpoint URL        --access-key AK  --secret-key SK   (override --env)\n"
               "  --bucket NAME         existing bucket to write into (default bench)\n"
               "  --prefix TEXT         key prefix (default vantu)\n"
               "  --threads LIST        comma-separated thread counts (default 1,16)\n"
               "  --small-size BYTES    --small-count N   (default 4096, 400; count 0 skips)\n"
               "  --large-size BYTES    --large-count N   (default 33554432, 16; count 0 skips)\n"
               "  --via service|client  NUV_Service/S3_Service (default) or S3Client directly\n"
               "  --delete              delete the objects written, after all phases (not timed)\n"
               "  --skip-put            only GET, objects an earlier run with the same prefix wrote\n");
  std::exit(rc);
}

// Values are taken literally, with no trimming and no quotes removed. The split is at the first
// '=', so "A=b=c" gives A the value "b=c", and a later line with the same key wins.
std::map<std::string, std::string> read_env_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(2);
  }
  std::map<std::string, std::string> env;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos || line[0] == '#') continue;
    env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

std::vector<int> parse_list(const std::string& text) {
  std::vector<int> out;
  std::stringstream ss(text);
  std::string item;
  // Empty items are dropped: "1,,16" gives 1 and 16, and "," gives an empty list, which
  // parse_args() rejects.
  while (std::getline(ss, item, ','))
    if (!item.empty()) out.push_back(std::stoi(item));
  return out;
}

// Endpoint and keys from the command line are collected in locals and laid over the file's values
// at the end, so they win wherever --env stands among the arguments.
Options parse_args(int argc, char** argv) {
  Options o;
  std::string env_file, endpoint_var = "RGW_URL", endpoint, access_key, secret_key;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage(2);
      return argv[++i];
    };
    if (a == "-h" || a == "--help") usage(0);
    else if (a == "--env") env_file = next();
    else if (a == "--endpoint-var") endpoint_var = next();
    else if (a == "--endpoint") endpoint = next();
    else if (a == "--access-key") access_key = next();
    else if (a == "--secret-key") secret_key = next();
    else if (a == "--bucket") o.bucket = next();
    else if (a == "--prefix") o.prefix = next();
    else if (a == "--threads") o.threads = parse_list(next());
    else if (a == "--small-size") o.small_size = std::stoll(next());
    else if (a == "--small-count") o.small_count = std::stoi(next());
    else if (a == "--large-size") o.large_size = std::stoll(next());
    else if (a == "--large-count") o.large_count = std::stoi(next());
    else if (a == "--via") {
      const std::string v = next();
      if (v != "service" && v != "client") usage(2);
      o.via_client = v == "client";
    } else if (a == "--delete") o.delete_after = true;
    else if (a == "--skip-put") o.skip_put = true;
    else usage(2);
  }
  if (!env_file.empty()) {
    auto env = read_env_file(env_file);
    // operator[] gives an empty string for a name the file lacks; the check for required values
    // below catches it.
    o.endpoint = env[endpoint_var];
    o.access_key = env["ACCESS_KEY"];
    o.secret_key = env["SECRET_KEY"];
  }
  if (!endpoint.empty()) o.endpoint = endpoint;
  if (!access_key.empty()) o.access_key = access_key;
  if (!secret_key.empty()) o.secret_key = secret_key;
  if (o.endpoint.empty() || o.access_key.empty() || o.secret_key.empty()) {
    std::fprintf(stderr, "endpoint and keys are required (--env or --endpoint/--access-key/--secret-key)\n");
    usage(2);
  }
  // Emptiness is tested first because min_element would return end(), which must not be read. A
  // count below 1 would let run_phase() start no threads and report a phase without work as free
  // of errors.
  if (o.threads.empty() || *std::min_element(o.threads.begin(), o.threads.end()) < 1) usage(2);
  return o;
}

// Covers the whole process, including threads already joined, so run_phase() takes the difference
// of two readings. A timeval of 1 s and 500000 us reads as 1.5.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Uses a unit only for exact multiples: 4096 gives "4KiB", but 1536 stays "1536B". The label
// becomes part of the key, so two sizes must not share one.
std::string size_label(int64_t bytes) {
  if (bytes >= (1 << 20) && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + "MiB";
  if (bytes >= (1 << 10) && bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + "KiB";
  return std::to_string(bytes) + "B";
}

// Depends on its arguments alone, so --skip-put finds an earlier run's objects when prefix, size
// and thread count match, as in "vantu/4KiB/t16/000007". The thread count in the key keeps phases
// with different counts from overwriting each other.
std::string key_for(const Options& o, int64_t size, int threads, int index) {
  char n[16];
  std::snprintf(n, sizeof n, "%06d", index);
  return o.prefix + "/" + size_label(size) + "/t" + std::to_string(threads) + "/" + n;
}

// What one phase does per object; returns false on failure.
struct Target {
  // Workers call these from several threads at once, so whatever they capture must allow
  // concurrent use.
  std::function<bool(const std::string& key, std::string_view body)> put;
  std::function<bool(const std::string& key, int64_t size, std::string* out)> get;
  std::function<void(const std::string& key)> remove;
};

// The closures hold shared pointers, so the client or the services live as long as the Target. In
// both modes a failed PUT or GET is printed and comes back as false, which lets run_phase() count
// them alike.
Target make_target(const Options& o) {
  Target t;
  if (o.via_client) {
    auto client = std::make_shared<const S3Client>(s3_client_settings(o.endpoint, o.access_key, o.secret_key));
    const std::string bucket = o.bucket;
    t.put = [client, bucket](const std::string& key, std::string_view body) {
      // An exception leaving a worker thread would end the process, so it is caught here and
      // becomes one counted error.
      try {
        client->put_object(bucket, key, body, {});
        return true;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "PUT %s: %s\n", key.c_str(), e.what());
        return false;
      }
    };
    t.get = [client, bucket](const std::string& key, int64_t size, std::string* out) {
      try {
        Bytes body = client->get_object(bucket, key, http::ReadAsk{}, size);
        if (out) *out = std::move(body);
        return true;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "GET %s: %s\n", key.c_str(), e.what());
        return false;
      }
    };
    t.remove = [client, bucket](const std::string& key) {
      try {
        client->delete_object(bucket, key);
      } catch (const std::exception&) {
      }
    };
    return t;
  }
  auto dst = std::make_shared<NUV_Service>(o.access_key, o.secret_key, o.bucket, o.endpoint);
  dst->_create_client();
  auto src = std::make_shared<S3_Service>(o.access_key, o.secret_key, o.bucket, o.endpoint);
  src->_create_client();
  t.put = [dst](const std::string& key, std::string_view body) {
    const auto r = dst->upload(key, body);
    if (!r.ok()) std::fprintf(stderr, "PUT %s: %s\n", key.c_str(), r.to_string().c_str());
    return r.ok();
  };
  t.get = [src](const std::string& key, int64_t size, std::string* out) {
    auto r = src->download(key, size);
    if (!r.ok()) {
      std::fprintf(stderr, "GET %s: %s\n", key.c_str(), r.to_string().c_str());
      return false;
    }
    if (out) *out = std::move(r.value());
    return true;
  };
  t.remove = [dst](const std::string& key) { dst->delete_object(key); };
  return t;
}

// seconds is wall-clock time and cpu the sum over all threads, so cpu can be the larger: four
// threads busy for 1 s give about 4.
struct PhaseResult {
  std::string op;
  int64_t size = 0;
  int threads = 0;
  int count = 0;
  int errors = 0;
  double seconds = 0;
  double cpu = 0;
};

// Runs `op(index)` for every index in [0, count) on `threads` new threads.
PhaseResult run_phase(const std::string& op, int64_t size, int threads, int count,
                      const std::function<bool(int)>& work) {
  std::atomic<int> next{0};
  std::atomic<int> errors{0};
  // Both clocks are read before the threads are created, so their start-up is part of the figures.
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      // fetch_add returns the value before the increment, so each index goes to one thread. With 2
      // threads and a count of 3 the counter ends at 5.
      for (int i; (i = next.fetch_add(1)) < count;)
        if (!work(i)) errors.fetch_add(1);
    });
  // The workers hold references to this function's locals, so they must end before it returns.
  // Joining before the second reading also keeps the last request inside the timed span.
  for (auto& th : pool) th.join();
  const auto t1 = std::chrono::steady_clock::now();
  const double cpu1 = cpu_seconds();
  // Filled by position, so the order must follow the fields of PhaseResult.
  return {op, size, threads, count, errors.load(), std::chrono::duration<double>(t1 - t0).count(), cpu1 - cpu0};
}

// Rates use the full count, failed requests included, so compare rows without errors. For example,
// 16 objects of 32 MiB are 0.5 GiB; with 1 s of CPU time that prints 2.00 s per GiB and 62500.0 us
// per request.
void print_row(const PhaseResult& r) {
  const double bytes = static_cast<double>(r.size) * r.count;
  const double gib = bytes / (1024.0 * 1024 * 1024);
  std::printf("%-4s %8s %7d %6d %10.1f %10.2f %10.2f %10.1f %6d\n", r.op.c_str(), size_label(r.size).c_str(),
              r.threads, r.count, r.count / r.seconds, bytes / (1024.0 * 1024) / r.seconds, r.cpu / gib,
              r.cpu / r.count * 1e6, r.errors);
  std::fflush(stdout);
}

void print_result_line(const PhaseResult& r) {
  std::printf("result client=vantu op=%s size=%lld threads=%d count=%d errors=%d seconds=%.6f cpu=%.6f\n",
              r.op.c_str(), static_cast<long long>(r.size), r.threads, r.count, r.errors, r.seconds, r.cpu);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_args(argc, argv);
  const Target target = make_target(o);

  // The bucket must exist; checking it also proves the endpoint and keys.
  try {
    S3Client(s3_client_settings(o.endpoint, o.access_key, o.secret_key)).head_bucket(o.bucket);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bucket %s at %s is not usable: %s\n", o.bucket.c_str(), o.endpoint.c_str(), e.what());
    return 2;
  }

  std::printf("endpoint %s bucket %s via %s\n", o.endpoint.c_str(), o.bucket.c_str(),
              o.via_client ? "S3Client" : "NUV_Service upload / S3_Service download");
  std::printf("%-4s %8s %7s %6s %10s %10s %10s %10s %6s\n", "op", "size", "threads", "count", "req/s", "MiB/s",
              "cpu s/GiB", "cpu us/req", "errors");

  std::vector<PhaseResult> results;
  std::vector<std::string> written;
  bool verify_failed = false;
  for (const auto& [size, count] : {std::pair{o.small_size, o.small_count}, std::pair{o.large_size, o.large_count}}) {
    // Also protects keys[count - 1] below, which needs at least one key.
    if (count <= 0 || size <= 0) continue;
    // One random body for all objects of a size; building it is not timed.
    std::string body(static_cast<size_t>(size), '\0');
    // Seeded with the size, so a later run builds the same body and --skip-put can still compare
    // contents.
    std::mt19937_64 rng(static_cast<uint64_t>(size));
    // Fills whole 8-byte words only; a size of 4100 leaves the last 4 bytes zero.
    for (size_t i = 0; i + 8 <= body.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(body.data() + i, &v, 8);
    }
    for (const int threads : o.threads) {
      std::vector<std::string> keys;
      keys.reserve(count);
      for (int i = 0; i < count; ++i) keys.push_back(key_for(o, size, threads, i));
      // Recorded before the phases and whatever their outcome, so --delete also removes objects
      // that --skip-put only read.
      written.insert(written.end(), keys.begin(), keys.end());

      if (!o.skip_put) {
        auto put = run_phase("PUT", size, threads, count, [&](int i) { return target.put(keys[i], body); });
        print_row(put);
        results.push_back(put);
      }

      auto get = run_phase("GET", size, threads, count,
                           [&](int i) { return target.get(keys[i], size, nullptr); });
      print_row(get);
      results.push_back(get);

      // Timed GETs only check the length; compare one body in full here.
      std::string back;
      // This extra read is outside the phase, so a failure here is not in the error column; it
      // only sets the exit status.
      if (!target.get(keys[count - 1], size, &back) || back != body) {
        std::fprintf(stderr, "content check failed for %s\n", keys[count - 1].c_str());
        verify_failed = true;
      }
    }
  }

  // Held back until all phases are done, so these lines do not break up the table.
  for (const auto& r : results) print_result_line(r);
  std::fflush(stdout);

  // Only the thread pool is reused here: the size is 0 and the result is thrown away. With nothing
  // written, the threads find a count of 0 and end at once.
  if (o.delete_after)
    run_phase("DELETE", 0, std::max(1, *std::max_element(o.threads.begin(), o.threads.end())),
              static_cast<int>(written.size()), [&](int i) {
                target.remove(written[i]);
                return true;
              });

  int errors = 0;
  for (const auto& r : results) errors += r.errors;
  // 1 means that a request or a content check failed; 2 is kept for bad arguments, an unreadable
  // file or an unusable bucket.
  return errors || verify_failed ? 1 : 0;
}
