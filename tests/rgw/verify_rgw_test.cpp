// vantu-verify against the local RADOS Gateway: a bucket migrated by a whole
// run, then changed on either side in each way a copy can go wrong; verify
// names each change by its class, its retry set drives a retry run, and a
// second verification finds nothing missing or different.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "backend/backend_factory.h"
#include "common/utils.h"
#include "migration/failure_records.h"
#include "shard/key_ranges.h"
#include "support/rgw_bucket_pair.h"
#include "support/run_binary.h"
#include "support/stalling_proxy.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;

namespace {

// Runs `program args` in `workdir`; its exit status. With `isolated` it runs
// in a private PID namespace, where the leftover sweep of `vantu start` sees
// no process of anyone else's.
int run_in(const fs::path& workdir, const std::string& program, const std::vector<std::string>& args,
           bool isolated = false) {
  std::vector<std::string> line;
  if (isolated) line = {"/usr/bin/unshare", "-p", "-f", "--mount-proc"};
  line.push_back(program);
  line.insert(line.end(), args.begin(), args.end());
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(workdir.c_str()) != 0) _exit(127);
    const int out = ::open((workdir / ".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<char*> argv;
    for (auto& a : line) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string body_of(size_t size, char seed) {
  std::string body(size, seed);
  for (size_t i = 0; i < size; i += 4096) body[i] = static_cast<char>(seed + i / 4096);
  return body;
}

class VerifyAfterMigration : public RgwBucketPairInDir {
 protected:
  nlohmann::json conf() const {
    return {{"srcType", "S3"}, {"srcUrl", env.src_url}, {"srcAccessKey", env.access_key},
            {"srcSecretKey", env.secret_key}, {"srcBucket", src_bucket}, {"destUrl", env.nuv_url},
            {"destAccessKey", env.access_key}, {"destSecretKey", env.secret_key}, {"destBucket", dest_bucket},
            {"srcMigrationType", "Bucket"}, {"destPrefix", "copy/"}, {"objectStorageClass", ""}, {"objectAcl", ""},
            {"migrationBeforeModified", ""}, {"migrationAfterModified", ""}, {"multipartSize(megabytes)", 5},
            {"processNums", 1}, {"threadNums", 4}, {"logLevel", "ERROR"}};
  }

  void put(NUV_Service& store, const std::string& key, const std::string& body) {
    ASSERT_TRUE(store.upload(key, body, WriteArgs{.content_md5 = content_md5(body)}).ok()) << key;
  }

  // The same bytes written to the destination in two parts, without the
  // stored checksum a copy in parts carries.
  void put_in_parts(const std::string& key, const std::string& body) {
    const auto id = dest_store->init_multipart(key, WriteArgs{});
    ASSERT_TRUE(id.ok());
    PartList parts;
    const size_t half = 5 << 20;
    for (int n = 1; n <= 2; ++n) {
      const std::string part = n == 1 ? body.substr(0, half) : body.substr(half);
      const auto entry = dest_store->upload_part(key, id.value(), n, part, content_md5(part));
      ASSERT_TRUE(entry.ok());
      parts.push_back(entry.value());
    }
    ASSERT_TRUE(dest_store->complete_multipart_upload(key, id.value(), parts).ok());
  }

  // Runs vantu-verify; its exit status, and the class of every key its
  // report names.
  std::pair<int, std::map<std::string, std::string>> verify(const std::vector<std::string>& flags) {
    const fs::path out = dir / ("verify-" + std::to_string(++verifications_));
    fs::create_directory(out);
    std::vector<std::string> args = flags;
    args.insert(args.end(), {"--output", out.string(), "migration.conf"});
    const int status = run_in(dir, VANTU_VERIFY_BINARY, args);
    last_output = read_file(dir / ".stdout");
    std::map<std::string, std::string> classes;
    for (const auto& e : fs::directory_iterator(out)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("verify_summary_")) summary = nlohmann::json::parse(read_file(e.path()));
      if (!name.starts_with("verify_report_")) continue;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) {
        const auto entry = nlohmann::json::parse(line);
        classes[entry["key"]] = entry["class"];
      }
    }
    return {status, classes};
  }

  int class_count(const char* name) const { return summary["classes"][name]["keys"].get<int>(); }
  int verifications() const { return verifications_; }

  nlohmann::json summary;
  std::string last_output;

 private:
  int verifications_ = 0;
};

TEST_F(VerifyAfterMigration, FindsEachChangeInItsClassAndItsRetrySetRepairsTheBucket) {
  std::map<std::string, std::string> bodies = {{"keep/a", "alpha"}, {"keep/b", "bravo"},      {"keep/c", ""},
                                               {"del", "to delete"}, {"over", "same length"}, {"shrink", "long body"},
                                               {"twin", body_of(6 << 20, 't')}, {"big", body_of(16 << 20, 'b')}};
  for (const auto& [key, body] : bodies) put(*source_store, key, body);
  std::ofstream(dir / "migration.conf") << conf().dump();

  // What a migration would move, with nothing written.
  ASSERT_EQ(run_in(dir, VANTU_SHARD_BINARY, {"plan", "--dry-run", "--rate", "100", "migration.conf"}), 0);
  const std::string dry = read_file(dir / ".stdout");
  EXPECT_NE(dry.find("in scope: 8 objects"), std::string::npos) << dry;
  EXPECT_NE(dry.find("storage class STANDARD: 8 objects"), std::string::npos) << dry;
  EXPECT_NE(dry.find("largest object: \"big\", 16.0MB"), std::string::npos) << dry;
  EXPECT_NE(dry.find("time at 100 requests/s"), std::string::npos) << dry;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2) << "conf and its output only";

  ASSERT_EQ(run_in(dir, VANTU_BINARY, {"start"}, true), 0) << read_file(dir / ".stdout");
  const auto [clean_status, clean] = verify({});
  ASSERT_EQ(clean_status, 0) << last_output;
  EXPECT_TRUE(clean.empty()) << last_output;
  EXPECT_EQ(class_count("identical"), 8) << "the copy in parts proves itself by its stored checksum";

  // Changes at the source must be newer than the copies for the retry run
  // (which compares times) to take them.
  wait_for_next_second();
  ASSERT_TRUE(dest_store->delete_object("copy/del").ok());
  put(*source_store, "over", "SAME LENGTH");
  put(*source_store, "shrink", "short");
  put(*dest_store, "copy/stray", "only here");
  put_in_parts("copy/twin", bodies["twin"]);
  // Changed at the destination, so newer there: a retry run leaves it.
  put(*dest_store, "copy/keep/a", "ALPHA");

  const auto [status, found] = verify({});
  EXPECT_EQ(status, 3) << last_output;
  EXPECT_EQ(found, (std::map<std::string, std::string>{{"del", "missing"}, {"keep/a", "different"},
                                                      {"over", "different"}, {"shrink", "different"},
                                                      {"copy/stray", "extra"}, {"twin", "not_proven"}}))
      << last_output;
  EXPECT_EQ(class_count("identical"), 3);
  ASSERT_TRUE(summary["retry_set"].is_string()) << summary.dump();
  ASSERT_TRUE(summary["key_list"].is_string()) << summary.dump();
  EXPECT_NE(last_output.find("key list: " + summary["key_list"].get<std::string>()), std::string::npos)
      << last_output;
  const std::string key_list = summary["key_list"];
  std::set<std::string> listed_keys;
  std::ifstream key_lines(key_list);
  for (std::string line; std::getline(key_lines, line);) listed_keys.insert(line);
  EXPECT_EQ(listed_keys, (std::set<std::string>{"del", "keep/a", "over", "shrink"}));

  // The retry set, named relative to the configuration's folder and read
  // from another working folder.
  const fs::path retry_name = fs::path(summary["retry_set"].get<std::string>()).lexically_relative(dir);
  auto retry = conf();
  retry["failRetryMode"] = "True";
  retry["retryFailFiles"] = {retry_name.string()};
  std::ofstream(dir / "migration.conf", std::ios::trunc) << retry.dump();
  fs::create_directory(dir / "elsewhere");
  EXPECT_EQ(run_in(dir / "elsewhere", VANTU_VERIFY_BINARY,
                   {"--output", (dir / "elsewhere").string(), (dir / "migration.conf").string()}),
            3)
      << read_file(dir / "elsewhere" / ".stdout");
  ASSERT_EQ(run_in(dir, VANTU_BINARY, {"start"}, true), 0) << read_file(dir / ".stdout");
  std::ofstream(dir / "migration.conf", std::ios::trunc) << conf().dump();
  const auto [retried_status, retried] = verify({});
  EXPECT_EQ(retried_status, 3) << last_output;
  EXPECT_EQ(retried, (std::map<std::string, std::string>{{"keep/a", "different"}, {"copy/stray", "extra"},
                                                        {"twin", "not_proven"}}))
      << "a retry run leaves a newer destination copy: " << last_output;

  // A Files run that overwrites takes the key list and repairs it.
  auto overwrite = conf();
  overwrite["srcMigrationType"] = "Files";
  overwrite["srcMigrateFiles"] = {key_list};
  overwrite["conflictMode"] = "OVERWRITE";
  std::ofstream(dir / "migration.conf", std::ios::trunc) << overwrite.dump();
  ASSERT_EQ(run_in(dir, VANTU_BINARY, {"start"}, true), 0) << read_file(dir / ".stdout");
  std::ofstream(dir / "migration.conf", std::ios::trunc) << conf().dump();

  // Reading both sides proves the twin; the properties were carried.
  const auto [after_status, after] = verify({"--deep", "--properties"});
  EXPECT_EQ(after_status, 0) << last_output;
  EXPECT_EQ(after, (std::map<std::string, std::string>{{"copy/stray", "extra"}})) << last_output;
  EXPECT_EQ(class_count("identical"), 8) << last_output;
  const auto stray = dest_store->get_obj_metadata("copy/stray");
  EXPECT_TRUE(stray.ok()) << "an extra object is never touched";
}


// A read that fails (a wrong key, a refusal) settles nothing: such a key is
// unchecked, named in the report and the retry set, and the verification
// neither says nor exits as if everything arrived.
TEST_F(VerifyAfterMigration, KeysWhoseReadsFailAreUncheckedByNameAndNeverCountAsArrived) {
  for (const char* key : {"a", "b", "c"}) put(*source_store, key, std::string("body ") + key);
  for (const char* key : {"a", "b"}) put(*dest_store, std::string("copy/") + key, std::string("body ") + key);
  std::ofstream(dir / "keys.txt") << "a\nb\nc\n";
  auto named = conf();
  named["srcMigrationType"] = "Files";
  named["srcMigrateFiles"] = {"keys.txt"};
  const std::map<std::string, std::string> all_unchecked{{"a", "unchecked"}, {"b", "unchecked"}, {"c", "unchecked"}};
  for (const char* wrong : {"destSecretKey", "srcSecretKey"}) {
    SCOPED_TRACE(wrong);
    auto conf_with_wrong_key = named;
    conf_with_wrong_key[wrong] = "not-the-secret";
    std::ofstream(dir / "migration.conf", std::ios::trunc) << conf_with_wrong_key.dump();
    const auto [status, found] = verify({});
    EXPECT_EQ(status, 4) << last_output;
    EXPECT_EQ(found, all_unchecked) << last_output;
    EXPECT_FALSE(summary["all_arrived"].get<bool>());
    EXPECT_EQ(last_output.find("every object in scope is at the destination"), std::string::npos) << last_output;
    EXPECT_NE(last_output.find("3 keys could not be checked"), std::string::npos) << last_output;
    std::vector<std::string> retried;
    ASSERT_TRUE(summary["retry_set"].is_string()) << summary.dump();
    records::read_failure_keys(summary["retry_set"], [&](const std::string& key) { retried.push_back(key); });
    std::sort(retried.begin(), retried.end());
    EXPECT_EQ(retried, (std::vector<std::string>{"a", "b", "c"})) << "checked again by a verification of the set";
  }
  std::ofstream(dir / "migration.conf", std::ios::trunc) << named.dump();
  const auto [right_status, right] = verify({});
  EXPECT_EQ(right_status, 3) << last_output;
  EXPECT_EQ(right, (std::map<std::string, std::string>{{"c", "missing"}})) << last_output;

  // Listed on both sides, but the destination refuses every read: the
  // object in parts, which only its stored checksum proves, and every key
  // read on both sides.
  put(*dest_store, "copy/c", "body c");
  put(*source_store, "twin", body_of(6 << 20, 't'));
  put_in_parts("copy/twin", body_of(6 << 20, 't'));
  const std::string policy = nlohmann::json{{"Version", "2012-10-17"},
                                            {"Statement",
                                             {{{"Effect", "Deny"},
                                               {"Principal", "*"},
                                               {"Action", "s3:GetObject"},
                                               {"Resource", "arn:aws:s3:::" + dest_bucket + "/*"}}}}}
                                 .dump();
  ASSERT_TRUE(aws_cli(env, env.rgw_url, "s3api put-bucket-policy --bucket " + dest_bucket + " --policy '" + policy + "'"));
  std::ofstream(dir / "migration.conf", std::ios::trunc) << conf().dump();
  const auto [listed_status, listed] = verify({});
  EXPECT_EQ(listed_status, 4) << last_output;
  EXPECT_EQ(listed, (std::map<std::string, std::string>{{"twin", "unchecked"}})) << last_output;
  EXPECT_EQ(class_count("identical"), 3);
  const auto [deep_status, deep] = verify({"--deep", "1"});
  EXPECT_EQ(deep_status, 4) << last_output;
  EXPECT_EQ(deep, (std::map<std::string, std::string>{
                      {"a", "unchecked"}, {"b", "unchecked"}, {"c", "unchecked"}, {"twin", "unchecked"}}))
      << last_output;
}

std::string local_time_text(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// An incremental pass: the dry run and the verification leave out what the
// time window leaves out.
TEST_F(VerifyAfterMigration, TheDryRunAndTheVerificationKeepToTheTimeWindow) {
  for (int i = 0; i < 5; ++i) put(*source_store, "old/" + std::to_string(i), "old body");
  wait_for_next_second();
  const std::time_t after = std::time(nullptr);
  wait_for_next_second();
  put(*source_store, "new", "a new body");
  auto incremental = conf();
  incremental["migrationAfterModified"] = local_time_text(after);
  std::ofstream(dir / "migration.conf") << incremental.dump();

  ASSERT_EQ(run_in(dir, VANTU_SHARD_BINARY, {"plan", "--dry-run", "migration.conf"}), 0);
  const std::string dry = read_file(dir / ".stdout");
  EXPECT_NE(dry.find("in scope: 1 objects, 10.0B"), std::string::npos) << dry;
  EXPECT_NE(dry.find("outside the time window (left out): 5 objects"), std::string::npos) << dry;
  EXPECT_NE(dry.find("largest object: \"new\""), std::string::npos) << dry;

  const auto [status, found] = verify({});
  EXPECT_EQ(status, 3) << last_output;
  EXPECT_EQ(found, (std::map<std::string, std::string>{{"new", "missing"}})) << last_output;
  EXPECT_EQ(summary["outside_time_window"], 5);
}

// Where the files go and what a failure names: --output makes its folder,
// a destination that cannot be listed is called the destination, and a
// verification stopped by a signal leaves no spool behind.
TEST_F(VerifyAfterMigration, OutputFolderListingFailureAndStopLeaveThingsTidy) {
  // More than a listing page, so that the scope is cut into ranges.
  std::vector<std::thread> seeding;
  constexpr int SEEDERS = 8;
  for (int t = 0; t < SEEDERS; ++t)
    seeding.emplace_back([&, t] {
      auto src = store_for(src_bucket);
      for (int letter = t; letter < 26; letter += SEEDERS)
        for (int i = 0; i < 45; ++i)
          put(*src, std::string(1, static_cast<char>('a' + letter)) + "/" + std::to_string(i), "body");
    });
  for (auto& t : seeding) t.join();

  auto wrong_destination = conf();
  wrong_destination["destSecretKey"] = "not-the-secret";
  std::ofstream(dir / "migration.conf") << wrong_destination.dump();
  const fs::path nested = dir / "new" / "folder";
  EXPECT_EQ(run_in(dir, VANTU_VERIFY_BINARY, {"--output", nested.string(), "migration.conf"}), 1);
  const std::string refused = read_file(dir / ".stdout");
  EXPECT_NE(refused.find("listing the destination failed"), std::string::npos) << refused;
  EXPECT_TRUE(fs::is_directory(nested)) << refused;

  // Every destination answer comes late, so the source ranges wait in
  // spool files until the signal.
  const auto slow_destination = stalling_proxy(env.rgw_url, 8000);
  ASSERT_TRUE(slow_destination.proxy);
  auto stalled = conf();
  stalled["destUrl"] = slow_destination.url;
  std::ofstream(dir / "migration.conf", std::ios::trunc) << stalled.dump();
  const fs::path out = dir / "stopped";
  fs::create_directory(out);
  const auto spools = [&] {
    int count = 0;
    for (const auto& e : fs::directory_iterator(out)) count += e.path().filename().string().starts_with(".verify-");
    return count;
  };
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir.c_str()) != 0) _exit(127);
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execl(VANTU_VERIFY_BINARY, VANTU_VERIFY_BINARY, "--listing-threads", "4", "--output", out.c_str(),
              "migration.conf", nullptr);
      _exit(127);
    }
    EXPECT_TRUE(wait_until([&] { return spools() > 0; }, std::chrono::seconds(20)));
    ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal) << status;
    EXPECT_EQ(spools(), 0);
  }
}

// A bucket of 26 x 45 keys "a/000" .. "z/044", cut into ranges at the first
// key of a letter. At every such bound (and just beside it) the destination
// misses the key, holds other bytes, or holds a key the source lacks; the
// verification listed in ranges side by side writes the same summary,
// report and retry set as the one listed as one stream per side.
TEST_F(VerifyAfterMigration, RangesListedSideBySideGiveTheSingleListingsVerdicts) {
  std::vector<std::string> keys;
  for (char letter = 'a'; letter <= 'z'; ++letter)
    for (int i = 0; i < 45; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "%c/%03d", letter, i);
      keys.push_back(key);
    }
  // Seeded on a few threads, each with its own writers.
  std::vector<std::thread> seeding;
  constexpr size_t SEEDERS = 8;
  for (size_t t = 0; t < SEEDERS; ++t)
    seeding.emplace_back([&, t] {
      auto src = store_for(src_bucket);
      auto dst = store_for(dest_bucket);
      for (size_t i = t; i < keys.size(); i += SEEDERS) {
        put(*src, keys[i], "body of " + keys[i]);
        put(*dst, "copy/" + keys[i], "body of " + keys[i]);
      }
    });
  for (auto& t : seeding) t.join();
  for (int letter = 0; letter < 26; ++letter) {
    const std::string first = std::string(1, static_cast<char>('a' + letter)) + "/000";
    switch (letter % 3) {
      case 0: ASSERT_TRUE(dest_store->delete_object("copy/" + first).ok()); break;
      case 1: put(*dest_store, "copy/" + first, "other bytes"); break;
      default: put(*dest_store, "copy/" + first + "5", "only here"); break;
    }
    // Sorts between the last key of the letter before and the bound.
    put(*dest_store, "copy/" + first.substr(0, 1), "only here");
  }
  put(*dest_store, "copy/zz", "only here");
  std::ofstream(dir / "migration.conf") << conf().dump();

  auto source = make_source_backend("S3", env.access_key, env.secret_key, src_bucket, env.rgw_url);
  source->_create_client();
  const auto ranges = split_key_ranges(*source, "", "", 4 * 4);
  ASSERT_GE(ranges.size(), 8u) << "the bucket must span many ranges";
  for (size_t i = 0; i + 1 < ranges.size(); ++i) EXPECT_TRUE(ranges[i].last->ends_with("/000")) << *ranges[i].last;

  // The files of one verification, their names' time stamps left out.
  const auto outcome = [&](const std::string& threads) {
    const auto [status, found] = verify({"--listing-threads", threads});
    std::map<std::string, std::string> files;
    const fs::path out = dir / ("verify-" + std::to_string(verifications()));
    for (const auto& e : fs::directory_iterator(out)) {
      const std::string name = e.path().filename().string();
      files[name.substr(0, name.find("_20"))] = read_file(e.path());
    }
    EXPECT_EQ(status, 3) << last_output;
    EXPECT_EQ(found.size(), 26u + 1 + 26) << last_output;
    return std::make_pair(summary["classes"], files);
  };
  const auto [single_classes, single_files] = outcome("1");
  const auto [ranged_classes, ranged_files] = outcome("4");
  EXPECT_EQ(ranged_classes, single_classes);
  EXPECT_EQ(single_classes["missing"]["keys"], 9);
  EXPECT_EQ(single_classes["different"]["keys"], 9);
  EXPECT_EQ(single_classes["extra"]["keys"], 8 + 26 + 1);
  EXPECT_EQ(single_classes["identical"]["keys"], static_cast<int>(keys.size()) - 18);
  ASSERT_EQ(ranged_files.size(), 4u) << "report, summary, retry set and key list; no spool left behind";
  for (const auto& [name, text] : single_files)
    if (name != "verify_summary") EXPECT_EQ(ranged_files.at(name), text) << name;
}

}  // namespace
