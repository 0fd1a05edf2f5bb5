// Cost of one worker's Agent migrating a batch against a live endpoint.
//
//   agent_bench seed     PUTs `count` objects of one size under a prefix of the
//                        source bucket (setting up, never measured).
//   agent_bench migrate  lists the source keys under one or more prefixes and
//                        hands them to one in-process Agent as one batch, the
//                        way a worker process gets a task from the scheduler;
//                        prints wall time, CPU (getrusage of this process, all
//                        threads) and peak RSS (ru_maxrss).
//
// `migrate` runs in a working folder of its own: it writes the migration.conf
// the Agent re-reads at the start of every batch. The timed part is the listing plus
// process_entries(); building the clients and the shared counter is not timed.
//
// With `--order spread` the keys are reordered so that the objects above the
// multipart threshold come first in every sub-batch the Agent cuts the batch
// into: all threads then copy large objects at the same time, which is the
// worst case for memory.
//
// Besides the human-readable lines it prints one `result ...` line for scripts.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/s3/nuv_service.h"
#include "backend/s3/s3_client.h"
#include "backend/s3/s3_service.h"
#include "migration/agent.h"
#include "migration/counter.h"

namespace fs = std::filesystem;

namespace {

// Declared noreturn so that callers need no return after it, as main relies on at its end. A zero
// rc prints to stdout for --help; any other prints to stderr.
[[noreturn]] void usage(int rc) {
  std::fprintf(rc ? stderr : stdout,
               "usage: agent_bench seed --env FILE --bucket B --prefix P --count N --size BYTES\n"
               "                        [--threads N (16)] [--endpoint-var NAME (RGW_URL)]\n"
               "       agent_bench migrate --env FILE --src-bucket B --dest-bucket D --prefix P[,P...]\n"
               "                        --workdir DIR [--threads N (16)] [--multipart-mib N (5)]\n"
               "                        [--order listing|spread] [--label TEXT] [--log-level LEVEL (INFO)]\n"
               "  seed writes through --endpoint-var of the env file; migrate reads from SRC_URL and\n"
               "  writes to NUV_URL, as a migration does.\n");
  std::exit(rc);
}

// Reads NAME=VALUE lines, cutting at the first '=' so that a value may itself contain '='. Quotes
// and spaces are kept as they stand, and a name given twice keeps its last value.
std::map<std::string, std::string> read_env_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(2);
  }
  std::map<std::string, std::string> env;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    // The '=' test has to come first: an empty line has none and is skipped before line[0] is
    // looked at.
    if (eq == std::string::npos || line[0] == '#') continue;
    env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

// Built on getline, so an empty text gives no items at all and a trailing separator adds none:
// "a,b," gives two items, while "a,,b" gives three with an empty one in the middle.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string item; std::getline(ss, item, sep);) out.push_back(item);
  return out;
}

struct Usage {
  double user = 0;
  double sys = 0;
  long maxrss_kib = 0;
};

// The CPU times only grow, so two snapshots can be subtracted. The RSS figure is a high-water mark
// of the whole process and must be read as it is, not as a difference.
Usage self_usage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {s(u.ru_utime), s(u.ru_stime), u.ru_maxrss};
}

// Parses the VmRSS line, which the kernel gives in kB; strtol skips the blanks after the six
// characters of "VmRSS:" and stops at the unit. Gives -1 when the line cannot be found.
long current_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// An empty value counts as missing, so a setting left blank in the env file ends the run with
// status 2 here instead of reaching a client.
std::string env_value(const std::map<std::string, std::string>& env, const std::string& name) {
  const auto it = env.find(name);
  if (it == env.end() || it->second.empty()) {
    std::fprintf(stderr, "%s missing from the env file\n", name.c_str());
    std::exit(2);
  }
  return it->second;
}

// ---- seed ----------------------------------------------------------------------

int seed(int argc, char** argv) {
  std::string env_file, bucket, prefix, endpoint_var = "RGW_URL";
  int count = -1, threads = 16;
  int64_t size = -1;
  // Starts at 2 because argv[1] is the mode. next() moves i on to the option's value, and the
  // loop's own ++i then steps to the following option; an option without its value ends in
  // usage().
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage(2);
      return argv[++i];
    };
    if (a == "--env") env_file = next();
    else if (a == "--bucket") bucket = next();
    else if (a == "--prefix") prefix = next();
    else if (a == "--count") count = std::stoi(next());
    else if (a == "--size") size = std::stoll(next());
    else if (a == "--threads") threads = std::stoi(next());
    else if (a == "--endpoint-var") endpoint_var = next();
    else usage(2);
  }
  // The defaults of -1 make an omitted --count or --size fail here, while an explicit 0 is
  // accepted. The prefix may be left empty.
  if (env_file.empty() || bucket.empty() || count < 0 || size < 0 || threads < 1) usage(2);
  const auto env = read_env_file(env_file);
  const S3Client client(
      s3_client_settings(env_value(env, endpoint_var), env_value(env, "ACCESS_KEY"), env_value(env, "SECRET_KEY")));

  // One random body per size; every object gets it with its index stamped in
  // front, so no two objects are alike.
  std::string body(static_cast<size_t>(size), '\0');
  // The generator is seeded from the size alone, so seeding again with the same size writes the
  // same bytes.
  std::mt19937_64 rng(static_cast<uint64_t>(size) * 7919 + 17);
  // Fills whole 8-byte words only, and the last size % 8 bytes stay zero: a size of 20 gets random
  // bytes at 0..15 and four zeros after them.
  for (size_t i = 0; i + 8 <= body.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(body.data() + i, &v, 8);
  }

  std::atomic<int> next{0}, errors{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      // Each thread stamps its own copy, since the index is written into the buffer in place and a
      // shared one would be changed under another thread's PUT. The cost in memory is threads
      // times size.
      std::string mine = body;
      // fetch_add hands each index to exactly one thread. A thread ends when it draws an index at
      // or past count, so the counter finishes above count.
      for (int i; (i = next.fetch_add(1)) < count;) {
        char name[32];
        // Zero padding makes the name order match the numeric order up to 999999, so a sorted
        // listing returns the objects in index order.
        std::snprintf(name, sizeof name, "%06d", i);
        std::memcpy(mine.data(), name, std::min<size_t>(mine.size(), 6));
        S3Client::PutOptions options;
        options.content_type = "application/octet-stream";
        try {
          client.put_object(bucket, prefix + name, mine, options);
        } catch (const std::exception& e) {
          // A failed PUT is counted and the thread goes on with the next index. Only the first
          // five failures are printed, but all of them count towards the total and the exit
          // status.
          if (errors.fetch_add(1) < 5) std::fprintf(stderr, "PUT %s%s: %s\n", prefix.c_str(), name, e.what());
        }
      }
    });
  for (auto& th : pool) th.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("seeded %d x %lld bytes under %s/%s in %.1fs, %d errors\n", count, static_cast<long long>(size),
              bucket.c_str(), prefix.c_str(), secs, errors.load());
  return errors.load() ? 1 : 0;
}

// ---- migrate -------------------------------------------------------------------

struct Listed {
  std::string key;
  int64_t size;
};

// Collects the keys of each prefix in turn, page by page, into one list. Nothing removes
// duplicates, so a key that matches two of the prefixes is listed twice. A failed page ends the
// process, because a partial listing would make the figures meaningless.
std::vector<Listed> list_keys(Base& src, const std::vector<std::string>& prefixes) {
  std::vector<Listed> out;
  for (const auto& prefix : prefixes) {
    std::optional<std::string> marker = "";
    for (;;) {
      const auto page = src.list_objects_for_eva(marker, 1000, prefix);
      if (!page.ok()) {
        std::fprintf(stderr, "listing %s failed: %s\n", prefix.c_str(), page.to_string().c_str());
        std::exit(1);
      }
      const auto& p = page.value();
      for (const auto& k : p.keys) {
        // A key without an entry in the page's size map is kept with size 0. It still gets
        // migrated, but adds nothing to expected_bytes and counts as small in spread order.
        const auto it = p.sizes.find(k);
        out.push_back({k, it == p.sizes.end() ? 0 : it->second});
      }
      // An empty page ends the loop even if it claims to be truncated: it has no last key to
      // resume from, and keys.back() below needs at least one.
      if (!p.is_truncated || p.keys.empty()) break;
      // Prefers the marker the server sent and otherwise resumes after the last key of this page.
      marker = p.next_key_marker ? p.next_key_marker : std::optional<std::string>(p.keys.back());
    }
  }
  return out;
}

// Puts the multipart-sized objects at the head of the Agent's queue of keys,
// so its threads start on them first, and the others after them in listing
// order.
std::vector<std::string> spread_order(const std::vector<Listed>& listed, int64_t threshold) {
  // Two passes keep the listing order within each group. With a threshold of 15, sizes 3, 20, 15,
  // 40 come out as 20, 40, 3, 15: an object exactly at the threshold belongs to the second group.
  std::vector<std::string> keys;
  for (const auto& l : listed)
    if (l.size > threshold) keys.push_back(l.key);
  for (const auto& l : listed)
    if (l.size <= threshold) keys.push_back(l.key);
  return keys;
}

// Parses the options, writes the configuration, builds the clients, then times listing and
// migration together and prints the report. Returns 0 only if the migrated count equals the number
// of keys listed and nothing failed, so a script can rely on the exit status.
int migrate(int argc, char** argv) {
  std::string env_file, src_bucket, dest_bucket, prefixes_text, workdir, order = "listing", label = "batch",
                                                                         log_level = "INFO";
  int threads = 16;
  int64_t multipart_mib = 5;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage(2);
      return argv[++i];
    };
    if (a == "--env") env_file = next();
    else if (a == "--src-bucket") src_bucket = next();
    else if (a == "--dest-bucket") dest_bucket = next();
    else if (a == "--prefix") prefixes_text = next();
    else if (a == "--workdir") workdir = next();
    else if (a == "--threads") threads = std::stoi(next());
    else if (a == "--multipart-mib") multipart_mib = std::stoll(next());
    else if (a == "--order") order = next();
    else if (a == "--label") label = next();
    else if (a == "--log-level") log_level = next();
    else usage(2);
  }
  // --prefix is not required; without it the whole source bucket is listed.
  if (env_file.empty() || src_bucket.empty() || dest_bucket.empty() || workdir.empty() || threads < 1 ||
      multipart_mib < 1 || (order != "listing" && order != "spread"))
    usage(2);
  // Has to be read before the change of folder below, so that a relative --env path is resolved
  // against the folder the command was started in.
  const auto env = read_env_file(env_file);
  const std::string src_url = env_value(env, "SRC_URL"), nuv_url = env_value(env, "NUV_URL");
  const std::string ak = env_value(env, "ACCESS_KEY"), sk = env_value(env, "SECRET_KEY");

  // The Agent reads its settings from migration.conf in the current folder.
  fs::create_directories(workdir);
  // Changes the folder of the whole process, so relative paths from here on, migration.conf among
  // them, land in the workdir.
  fs::current_path(workdir);
  // processNums and threadNums have to agree with the arguments of VantuCounter::create below: one
  // process with `threads` threads.
  const nlohmann::json conf = {{"srcType", "S3"},
                               {"srcUrl", src_url},
                               {"srcBucket", src_bucket},
                               {"destUrl", nuv_url},
                               {"destBucket", dest_bucket},
                               {"destPrefix", ""},
                               {"objectStorageClass", ""},
                               {"objectAcl", ""},
                               {"multipartSize(megabytes)", multipart_mib},
                               {"processNums", 1},
                               {"threadNums", threads},
                               {"logLevel", log_level}};
  // The stream is a temporary, destroyed at the end of the statement, which flushes and closes the
  // file before the Agent gets to read it. An earlier migration.conf in the folder is overwritten.
  std::ofstream("migration.conf") << conf.dump(2);

  auto src = std::make_shared<S3_Service>(ak, sk, src_bucket, src_url);
  auto dest = std::make_shared<NUV_Service>(ak, sk, dest_bucket, nuv_url);
  // The listing below uses src directly, before the Agent is handed any work, so its client is
  // created here, outside the timed part.
  src->_create_client();
  auto counter = VantuCounter::create(1, threads);
  // The Agent gets a bare pointer to the counter. The counter is declared first and is therefore
  // destroyed after the Agent.
  Agent agent(src, dest, counter.get());
  // Taken once the clients, the counter and the Agent exist, so the baseline already includes
  // their memory.
  const long rss_before = current_rss_kib();

  std::vector<std::string> prefixes = split(prefixes_text, ',');
  // An empty --prefix splits into no items; one empty prefix in its place makes list_keys run
  // once, over the whole bucket.
  if (prefixes.empty()) prefixes.push_back("");

  // The CPU snapshots enclose the two wall-clock readings, so the CPU figures cover the listing as
  // well as the migration, like `secs`.
  const Usage u0 = self_usage();
  const auto t0 = std::chrono::steady_clock::now();
  const auto listed = list_keys(*src, prefixes);
  int64_t expected_bytes = 0;
  for (const auto& l : listed) expected_bytes += l.size;
  std::vector<std::string> keys;
  if (order == "spread") {
    // The part size is turned into bytes by the shift, 5 MiB becoming 5,242,880, and the larger of
    // it and SIZE_15M decides which objects go first.
    keys = spread_order(listed, std::max<int64_t>(SIZE_15M, multipart_mib << 20));
  } else {
    for (const auto& l : listed) keys.push_back(l.key);
  }
  const auto t_listed = std::chrono::steady_clock::now();
  // 3650 days, or 315,360,000 seconds, after the present Unix time: a point that no run comes
  // near.
  const double far_future = static_cast<double>(std::time(nullptr)) + 3650.0 * 86400;
  const BatchResult r = agent.process_entries(keys, 0, far_future);
  const auto t1 = std::chrono::steady_clock::now();
  const Usage u1 = self_usage();

  // How many threads the Agent actually ran: they share one queue of keys.
  const size_t sub_batches = std::min(keys.size(), static_cast<size_t>(threads));
  const double secs = std::chrono::duration<double>(t1 - t0).count();
  const double list_secs = std::chrono::duration<double>(t_listed - t0).count();
  // Sums user and system time over all threads, so it can exceed the wall time `secs`.
  const double cpu = (u1.user - u0.user) + (u1.sys - u0.sys);
  const auto errors = static_cast<long long>(r.migration_failed_objs.size());
  const double gib = static_cast<double>(r.migration_size) / (1 << 30);

  std::printf("%s: %zu keys (%lld bytes) from %s to %s, %d threads (%zu sub-batches), %lld MiB parts, order %s\n",
              label.c_str(), keys.size(), static_cast<long long>(expected_bytes), src_bucket.c_str(),
              dest_bucket.c_str(), threads, sub_batches, static_cast<long long>(multipart_mib), order.c_str());
  std::printf("  migrated %lld (%lld bytes), ignored %lld, failed %lld in %.2fs (listing %.3fs)\n",
              static_cast<long long>(r.migration_nums), static_cast<long long>(r.migration_size),
              static_cast<long long>(r.ignore_nums), errors, secs, list_secs);
  // The rates divide by the full time, listing included. CPU is scaled per unit of work: 12 s for
  // 4000 objects gives 3.000 s/1000 objects, and 12 s for 2 GiB gives 6.000 s/GiB. When nothing
  // was migrated the ratios print 0 instead of dividing by zero.
  std::printf("  %.1f objects/s  %.1f MiB/s  cpu %.2fs (user %.2f sys %.2f)  %.3f s/1000 objects  %.3f s/GiB\n",
              static_cast<double>(r.migration_nums) / secs, static_cast<double>(r.migration_size) / (1 << 20) / secs,
              cpu, u1.user - u0.user, u1.sys - u0.sys,
              r.migration_nums ? cpu / static_cast<double>(r.migration_nums) * 1000 : 0.0,
              gib > 0 ? cpu / gib : 0.0);
  // The peak covers the life of the process up to the end of the batch, so it also includes
  // whatever setup and listing used.
  std::printf("  peak RSS %.1f MiB (%.1f MiB before the batch)\n", static_cast<double>(u1.maxrss_kib) / 1024,
              static_cast<double>(rss_before) / 1024);
  for (size_t i = 0; i < r.migration_failed_objs.size() && i < 5; ++i)
    std::fprintf(stderr, "failed %s: %s\n", r.migration_failed_objs[i].Key.c_str(),
                 r.migration_failed_objs[i].Errmsg.c_str());
  // Space-separated name=value fields in plain units (bytes, seconds, KiB). The label goes in
  // unquoted, so it should hold no spaces if a script is to split the line. It is printed for
  // failed batches too, with their error count.
  std::printf(
      "result client=vantu set=%s objects=%lld bytes=%lld expected_objects=%zu expected_bytes=%lld errors=%lld "
      "seconds=%.6f user=%.6f sys=%.6f maxrss_kib=%ld rss_before_kib=%ld threads=%d sub_batches=%zu part_mib=%lld\n",
      label.c_str(), static_cast<long long>(r.migration_nums), static_cast<long long>(r.migration_size), keys.size(),
      static_cast<long long>(expected_bytes), errors, secs, u1.user - u0.user, u1.sys - u0.sys, u1.maxrss_kib,
      rss_before, threads, sub_batches, static_cast<long long>(multipart_mib));
  // Writes the report out before the Agent, the counter and the clients are destroyed on return.
  std::fflush(stdout);
  const bool complete = r.migration_nums == static_cast<int64_t>(keys.size()) && errors == 0;
  return complete ? 0 : 1;
}

}  // namespace

// Exit status 2 stands for wrong usage or a bad env file, 1 for a run that had errors or was
// incomplete, and 0 for success.
int main(int argc, char** argv) {
  if (argc < 2) usage(2);
  const std::string mode = argv[1];
  if (mode == "-h" || mode == "--help") usage(0);
  if (mode == "seed") return seed(argc, argv);
  if (mode == "migrate") return migrate(argc, argv);
  usage(2);
}
