// vantu-verify against the local RADOS Gateway: a bucket migrated by a whole
// run, then changed on either side in each way a copy can go wrong; verify
// names each change by its class, its retry set drives a retry run, and a
// second verification finds nothing missing or different.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "backend/backend_factory.h"
#include "common/utils.h"
#include "shard/key_ranges.h"
#include "support/rgw_bucket_pair.h"
#include "support/run_binary.h"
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

  const auto [status, found] = verify({});
  EXPECT_EQ(status, 3) << last_output;
  EXPECT_EQ(found, (std::map<std::string, std::string>{{"del", "missing"}, {"over", "different"},
                                                      {"shrink", "different"}, {"stray", "extra"},
                                                      {"twin", "not_proven"}}))
      << last_output;
  EXPECT_EQ(class_count("identical"), 4);
  ASSERT_TRUE(summary["retry_set"].is_string()) << summary.dump();

  auto retry = conf();
  retry["failRetryMode"] = "True";
  retry["retryFailFiles"] = {summary["retry_set"]};
  std::ofstream(dir / "migration.conf", std::ios::trunc) << retry.dump();
  ASSERT_EQ(run_in(dir, VANTU_BINARY, {"start"}, true), 0) << read_file(dir / ".stdout");
  std::ofstream(dir / "migration.conf", std::ios::trunc) << conf().dump();

  // Reading both sides proves the twin; the properties were carried.
  const auto [after_status, after] = verify({"--deep", "--properties"});
  EXPECT_EQ(after_status, 0) << last_output;
  EXPECT_EQ(after, (std::map<std::string, std::string>{{"stray", "extra"}})) << last_output;
  EXPECT_EQ(class_count("identical"), 8) << last_output;
  const auto stray = dest_store->get_obj_metadata("copy/stray");
  EXPECT_TRUE(stray.ok()) << "an extra object is never touched";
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
  ASSERT_EQ(ranged_files.size(), 3u) << "report, summary and retry set; no spool left behind";
  for (const auto& [name, text] : single_files)
    if (name != "verify_summary") EXPECT_EQ(ranged_files.at(name), text) << name;
}

}  // namespace
