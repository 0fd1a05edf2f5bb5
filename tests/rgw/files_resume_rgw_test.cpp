// A restarted Files-mode run against the local RADOS Gateway: it resumes
// past the keys the interrupted run is durably done with only while its
// key-list file still reads as it did up to there; after any edit above that
// place it reads the file from the top, so no key is passed over unchecked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "migration/breakpoint.h"
#include "migration/files_progress.h"
#include "support/rgw_bucket_pair.h"
#include "support/run_binary.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t KEYS_DONE = 3;

class FilesResume : public RgwBucketPairInDir {
 protected:
  nlohmann::json conf() const {
    return {{"srcType", "S3"}, {"srcUrl", env.src_url}, {"srcAccessKey", env.access_key},
            {"srcSecretKey", env.secret_key}, {"srcBucket", src_bucket}, {"destUrl", env.nuv_url},
            {"destAccessKey", env.access_key}, {"destSecretKey", env.secret_key}, {"destBucket", dest_bucket},
            {"srcMigrationType", "Files"}, {"srcMigrateFiles", {"keys.txt"}}, {"destPrefix", ""},
            {"objectStorageClass", ""}, {"objectAcl", ""}, {"migrationBeforeModified", ""},
            {"migrationAfterModified", ""}, {"multipartSize(megabytes)", 5}, {"processNums", 1}, {"threadNums", 2},
            {"logLevel", "ERROR"}};
  }

  // The breakpoint an interrupted run leaves when it is done with the first
  // KEYS_DONE keys of `read` (its key-list file as it read it), written
  // through the run's own breakpoint store in `workdir`.
  void leave_interrupted_run(const fs::path& workdir, const std::vector<std::string>& read) {
    const fs::path cwd = fs::current_path();
    fs::current_path(workdir);
    KeyListDigest digest;
    for (uint64_t i = 0; i < KEYS_DONE; ++i) digest.add(read[i]);
    breakpoint::update_scheduler_breakpoint_file("", 1, breakpoint::get_conf_md5(conf()));
    breakpoint::write_files_position(::getpid(), {"keys.txt", KEYS_DONE, read[KEYS_DONE - 1], digest.text()});
    fs::current_path(cwd);
  }
};

TEST_F(FilesResume, AKeyListEditedAboveTheRecordedPlaceIsReadFromTheTop) {
  struct Case {
    const char* name;
    std::vector<std::string> read_before;  // by the interrupted run
    std::vector<std::string> read_now;     // by the restart
    bool resumes;
  };
  const std::vector<std::string> six = {"k1", "k2", "k3", "k4", "k5", "k6"};
  const Case cases[] = {
      {"unchanged", six, six, true},
      {"edited below the place", six, {"k1", "k2", "k3", "k4", "k7", "k6"}, true},
      // The key at the recorded place is still k3: only the keys above it
      // tell the edit.
      {"a key above the place replaced", six, {"k1", "k2-new", "k3", "k4", "k5", "k6"}, false},
      {"two keys above the place swapped", six, {"k2", "k1", "k3", "k4", "k5", "k6"}, false},
      {"a key put in at the top", six, {"k0", "k1", "k2", "k3", "k4", "k5", "k6"}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = "case" + std::to_string(++n) + "/";
    const fs::path workdir = dir / std::to_string(n);
    fs::create_directories(workdir);
    auto with_tag = [&](std::vector<std::string> keys) {
      for (auto& k : keys) k = tag + k;
      return keys;
    };
    const auto before = with_tag(c.read_before);
    const auto now = with_tag(c.read_now);
    for (const auto& key : std::set<std::string>(now.begin(), now.end()))
      ASSERT_TRUE(source_store->upload(key, "body of " + key, WriteArgs{}).ok()) << key;
    auto run_conf = conf();
    std::ofstream(workdir / "migration.conf") << run_conf.dump();
    std::ofstream keys(workdir / "keys.txt");
    for (const auto& k : now) keys << k << "\n";
    keys.close();
    leave_interrupted_run(workdir, before);

    const auto run = run_program({"/usr/bin/unshare", "-p", "-f", "--mount-proc", VANTU_BINARY, "start"}, workdir);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string results = read_file(workdir / "migration_results.txt");
    const size_t scanned = c.resumes ? now.size() - KEYS_DONE : now.size();
    EXPECT_NE(results.find("| scanned nums: " + std::to_string(scanned) + " |"), std::string::npos) << results;
    for (size_t i = 0; i < now.size(); ++i) {
      const bool copied = dest_store->get_obj_metadata(now[i]).ok();
      EXPECT_EQ(copied, !c.resumes || i >= KEYS_DONE) << now[i];
    }
  }
}

}  // namespace
