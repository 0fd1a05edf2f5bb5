// A sharded migration simulated on one host: `vantu-shard plan` splits a
// seeded bucket of the local RADOS Gateway into shard working directories,
// `vantu start` processes run them side by side, one is killed mid-run and
// started again as a fresh process in the same folder (as Kubernetes
// replaces a pod), and `vantu-shard merge` totals them.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "common/utils.h"
#include "migration/failure_records.h"
#include "support/rgw_bucket_pair.h"
#include "support/run_binary.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;

namespace {

pid_t spawn(const std::string& program, const std::vector<std::string>& args, const fs::path& workdir) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(workdir.c_str()) != 0) _exit(127);
    const int out = ::open((workdir / ".stdout").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<std::string> copy = args;
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> key_lines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> keys;
  records::for_each_line(in, [&](const std::string& k) { keys.push_back(k); });
  return keys;
}

// The start of the current second as the service writes a LastModified
// time ("2026-01-01T00:00:00.000Z").
std::string utc_second_text() {
  const time_t now = ::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return text;
}

// The key-list position a Files-mode run left in its BreakPoint folder
// (keys done of its file), once there is one.
std::optional<uint64_t> recorded_position(const fs::path& shard) {
  std::error_code ec;
  for (const auto& run : fs::directory_iterator(shard / "BreakPoint", ec)) {
    std::ifstream in(run.path() / "Files");
    std::string file, keys;
    if (std::getline(in, file) && std::getline(in, keys)) return std::stoull(keys);
  }
  return std::nullopt;
}

std::string last_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return last;
}

class ShardedRun : public RgwBucketPairInDir {
 protected:

  // Small bodies of varied length, and a few 2 MiB ones that the plan must
  // spread by bytes.
  void seed(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string key = "s/" + std::to_string(100000 + i);
      bodies[key] = i % 400 == 7 ? std::string(2 << 20, static_cast<char>('a' + i % 26))
                                 : "body of " + key + std::string(i % 97, 'x');
    }
    std::vector<std::pair<std::string, std::string>> items(bodies.begin(), bodies.end());
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 16; ++t)
      pool.emplace_back([&] {
        for (size_t i; (i = next++) < items.size();)
          source_store->upload(items[i].first, items[i].second, WriteArgs{.content_md5 = content_md5(items[i].second)});
      });
    for (auto& t : pool) t.join();
  }

  // Key -> (size, ETag) of a bucket, as awscli lists it; with `written_since`,
  // only the objects written at or after that time.
  std::map<std::string, std::pair<int64_t, std::string>> listing(const std::string& bucket,
                                                                 const std::string& written_since = "") {
    std::map<std::string, std::pair<int64_t, std::string>> out;
    const auto json = aws_json(env, env.rgw_url, "s3api list-objects-v2 --bucket " + bucket);
    if (json.is_object() && json.contains("Contents"))
      for (const auto& o : json["Contents"])
        if (o["LastModified"].get<std::string>() >= written_since)
          out[o["Key"]] = {o["Size"].get<int64_t>(), o["ETag"]};
    return out;
  }

  size_t copied_of(const std::set<std::string>& keys) {
    size_t n = 0;
    for (const auto& [key, entry] : listing(dest_bucket)) n += keys.count(key);
    return n;
  }

  std::map<std::string, std::string> bodies;
};

// Three shards of 1000 keys and more: a shard's run is durably done with
// its first batch of 1000 before it ends, and its restart goes on from there.
TEST_F(ShardedRun, AKilledShardRestartsWhereItStoppedAndEveryKeyIsCopiedOnceAndMerged) {
  seed(3300);
  const nlohmann::json conf = {
      {"srcType", "S3"}, {"srcUrl", env.src_url}, {"srcAccessKey", env.access_key}, {"srcSecretKey", env.secret_key},
      {"srcBucket", src_bucket}, {"destUrl", env.nuv_url}, {"destAccessKey", env.access_key},
      {"destSecretKey", env.secret_key}, {"destBucket", dest_bucket}, {"srcMigrationType", "Bucket"},
      {"destPrefix", ""}, {"objectStorageClass", ""}, {"objectAcl", ""}, {"migrationBeforeModified", ""},
      {"migrationAfterModified", ""}, {"multipartSize(megabytes)", 5}, {"processNums", 1}, {"threadNums", 4},
      {"taskNums", 1}, {"conflictMode", "OVERWRITE"}, {"logLevel", "ERROR"}};
  std::ofstream(dir / "migration.conf") << conf.dump();
  const fs::path plan = dir / "plan";
  ASSERT_EQ(wait_exit(spawn(VANTU_SHARD_BINARY, {"plan", "migration.conf", "3", plan.string()}, dir)), 0)
      << read_file(dir / ".stdout");
  EXPECT_NE(read_file(dir / ".stdout").find("bytes max/mean: "), std::string::npos) << read_file(dir / ".stdout");

  std::vector<fs::path> shards;
  std::multiset<std::string> planned;
  for (int i = 0; i < 3; ++i) {
    shards.push_back(plan / ("shard-000" + std::to_string(i)));
    const auto keys = key_lines(shards.back() / "keys.txt");
    EXPECT_GT(keys.size(), 1000u);
    planned.insert(keys.begin(), keys.end());
    EXPECT_EQ(nlohmann::json::parse(read_file(shards.back() / "migration.conf"))["conflictMode"], "OVERWRITE");
  }
  ASSERT_EQ(planned.size(), bodies.size());
  for (const auto& [key, body] : bodies) EXPECT_EQ(planned.count(key), 1u) << key;

  // Shard 1 runs on one thread, so it is still copying its second batch
  // when it is killed.
  auto slow = nlohmann::json::parse(read_file(shards[1] / "migration.conf"));
  slow["threadNums"] = 1;
  std::ofstream(shards[1] / "migration.conf") << slow.dump();
  const auto shard1_list = key_lines(shards[1] / "keys.txt");
  const std::set<std::string> shard1_keys(shard1_list.begin(), shard1_list.end());

  std::vector<pid_t> runs;
  for (const auto& s : shards) runs.push_back(spawn(VANTU_BINARY, {"start"}, s));
  std::optional<uint64_t> position;
  wait_until([&] { return bool(position = recorded_position(shards[1])); }, std::chrono::seconds(60));
  ::kill(runs[1], SIGKILL);
  wait_exit(runs[1]);
  ASSERT_EQ(position, 1000u) << "the first batch was not recorded as done";
  ASSERT_EQ(recorded_position(shards[1]), 1000u);
  const size_t after_kill = copied_of(shard1_keys);
  ASSERT_LT(after_kill, shard1_keys.size()) << "shard 1 finished before it could be interrupted";
  EXPECT_EQ(last_line(shards[1] / "migration_results.txt"), "");

  // Whatever the restart writes carries a later time than the first batch
  // the killed run wrote, even counted in whole seconds.
  wait_for_next_second();
  const std::string restarted_at = utc_second_text();
  runs[1] = spawn(VANTU_BINARY, {"start"}, shards[1]);
  for (const pid_t pid : runs) EXPECT_EQ(wait_exit(pid), 0);
  for (const auto& s : shards)
    EXPECT_NE(last_line(s / "migration_results.txt").find("migration completed"), std::string::npos)
        << s << ": " << last_line(s / "migration_results.txt");

  // The restart wrote exactly the keys from its recorded position on (in
  // OVERWRITE every key it takes is written again), none above it.
  std::set<std::string> rewritten;
  for (const auto& [key, entry] : listing(dest_bucket, restarted_at)) rewritten.insert(key);
  EXPECT_EQ(rewritten, std::set<std::string>(shard1_list.begin() + 1000, shard1_list.end()));
  EXPECT_NE(last_line(shards[1] / "migration_results.txt")
                .find("| scanned nums: " + std::to_string(shard1_list.size() - 1000) + " |"),
            std::string::npos)
      << last_line(shards[1] / "migration_results.txt");

  // Every key once, with the bytes of its source (single-part copies: the
  // ETag is the MD5 of the body); the restarted shard's bodies read back whole.
  const auto source = listing(src_bucket);
  const auto copied = listing(dest_bucket);
  ASSERT_EQ(copied.size(), bodies.size());
  EXPECT_EQ(copied, source);
  for (const auto& key : shard1_keys) {
    const auto body = dest_store->download(key, static_cast<int64_t>(bodies[key].size()));
    ASSERT_TRUE(body.ok()) << key;
    EXPECT_EQ(body.value(), bodies[key]) << key;
  }

  std::vector<std::string> merge_args = {"merge"};
  for (const auto& s : shards) merge_args.push_back(s.string());
  fs::remove(dir / ".stdout");
  EXPECT_EQ(wait_exit(spawn(VANTU_SHARD_BINARY, merge_args, dir)), 0);
  const std::string report = read_file(dir / ".stdout");
  const std::string totals = report.substr(0, report.find('\n'));
  const std::regex re(R"(shards: 3 \| completed: 3 \| planned nums: 3300 \| scanned nums: 2300 \| ignored nums: 0 \| )"
                      R"(failed nums: 0 \| finished nums: 2300 \| migration size: .* \| resumed past nums: 1000)");
  EXPECT_TRUE(std::regex_match(totals, re)) << report;
  EXPECT_EQ(report.find("retry set"), std::string::npos) << report;
}

}  // namespace
