// A restarted Files-mode run against the local RADOS Gateway: it resumes
// past the keys the interrupted run is durably done with only while its
// key-list files still read as they did up to there; after any edit above
// that place, in the file it stopped in or one before, it reads the files
// from the top, so no key is passed over unchecked.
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

// A run's key-list files, each a list of keys.
using KeyLists = std::vector<std::vector<std::string>>;

class FilesResume : public RgwBucketPairInDir {
 protected:
  static std::string list_name(size_t i) { return "keys" + std::to_string(i + 1) + ".txt"; }

  nlohmann::json conf(size_t files) const {
    nlohmann::json names = nlohmann::json::array();
    for (size_t i = 0; i < files; ++i) names.push_back(list_name(i));
    return {{"srcType", "S3"}, {"srcUrl", env.src_url}, {"srcAccessKey", env.access_key},
            {"srcSecretKey", env.secret_key}, {"srcBucket", src_bucket}, {"destUrl", env.nuv_url},
            {"destAccessKey", env.access_key}, {"destSecretKey", env.secret_key}, {"destBucket", dest_bucket},
            {"srcMigrationType", "Files"}, {"srcMigrateFiles", names}, {"destPrefix", ""},
            {"objectStorageClass", ""}, {"objectAcl", ""}, {"migrationBeforeModified", ""},
            {"migrationAfterModified", ""}, {"multipartSize(megabytes)", 5}, {"processNums", 1}, {"threadNums", 2},
            {"logLevel", "ERROR"}};
  }

  // The breakpoint an interrupted run leaves when it is done with every key
  // of the files before the last and the first KEYS_DONE keys of the last
  // (its key lists as it read them), written through the run's own
  // breakpoint store in `workdir`.
  void leave_interrupted_run(const fs::path& workdir, const KeyLists& read) {
    const fs::path cwd = fs::current_path();
    fs::current_path(workdir);
    KeyListWalk walk;
    for (size_t f = 0; f < read.size(); ++f) {
      walk.enter(list_name(f));
      const size_t keys = f + 1 < read.size() ? read[f].size() : KEYS_DONE;
      for (size_t i = 0; i < keys; ++i) walk.add(read[f][i]);
    }
    breakpoint::update_scheduler_breakpoint_file("", 1, breakpoint::get_conf_md5(conf(read.size())));
    breakpoint::write_files_position(::getpid(), walk.position());
    fs::current_path(cwd);
  }
};

TEST_F(FilesResume, AKeyListEditedAboveTheRecordedPlaceIsReadFromTheTop) {
  struct Case {
    const char* name;
    KeyLists read_before;  // by the interrupted run, which stopped in the last file
    KeyLists read_now;     // by the restart
    bool resumes;
  };
  const std::vector<std::string> six = {"k1", "k2", "k3", "k4", "k5", "k6"};
  const std::vector<std::string> two = {"a1", "a2"};
  const Case cases[] = {
      {"unchanged", {six}, {six}, true},
      {"edited below the place", {six}, {{"k1", "k2", "k3", "k4", "k7", "k6"}}, true},
      // The key at the recorded place is still k3: only the keys above it
      // tell the edit.
      {"a key above the place replaced", {six}, {{"k1", "k2-new", "k3", "k4", "k5", "k6"}}, false},
      {"two keys above the place swapped", {six}, {{"k2", "k1", "k3", "k4", "k5", "k6"}}, false},
      {"a key put in at the top", {six}, {{"k0", "k1", "k2", "k3", "k4", "k5", "k6"}}, false},
      // The files before the one the run stopped in are passed over whole.
      {"an earlier file unchanged", {two, six}, {two, six}, true},
      {"a key added to an earlier file", {two, six}, {{"a1", "a2", "a3"}, six}, false},
      {"a key replaced in an earlier file", {two, six}, {{"a1", "a2-new"}, six}, false},
      {"a key moved between earlier and later file", {two, six}, {{"a1"}, {"a2", "k1", "k2", "k3", "k4", "k5", "k6"}},
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = "case" + std::to_string(++n) + "/";
    const fs::path workdir = dir / std::to_string(n);
    fs::create_directories(workdir);
    auto with_tag = [&](KeyLists lists) {
      for (auto& list : lists)
        for (auto& k : list) k = tag + k;
      return lists;
    };
    const auto before = with_tag(c.read_before);
    const auto now = with_tag(c.read_now);
    std::set<std::string> keys_now;
    for (size_t f = 0; f < now.size(); ++f) {
      keys_now.insert(now[f].begin(), now[f].end());
      std::ofstream list(workdir / list_name(f));
      for (const auto& k : now[f]) list << k << "\n";
    }
    for (const auto& key : keys_now)
      ASSERT_TRUE(source_store->upload(key, "body of " + key, WriteArgs{}).ok()) << key;
    std::ofstream(workdir / "migration.conf") << conf(now.size()).dump();
    leave_interrupted_run(workdir, before);

    const auto run = run_program({"/usr/bin/unshare", "-p", "-f", "--mount-proc", VANTU_BINARY, "start"}, workdir);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string results = read_file(workdir / "migration_results.txt");
    // A resumed run reads only the last file, past the keys it was done with.
    const size_t scanned = c.resumes ? now.back().size() - KEYS_DONE : keys_now.size();
    EXPECT_NE(results.find("| scanned nums: " + std::to_string(scanned) + " |"), std::string::npos) << results;
    for (size_t f = 0; f < now.size(); ++f) {
      for (size_t i = 0; i < now[f].size(); ++i) {
        const bool copied = dest_store->get_obj_metadata(now[f][i]).ok();
        const bool passed_over = c.resumes && (f + 1 < now.size() || i < KEYS_DONE);
        EXPECT_EQ(copied, !passed_over) << now[f][i];
      }
    }
  }
}

// The position a run records carries over its files and over a resumed run:
// a run that stops at a key-list file it cannot read goes on, when started
// again, after the files it finished.
TEST_F(FilesResume, RunsStoppedByAnUnreadableListGoOnAfterTheFilesTheyFinished) {
  const KeyLists lists = {{"r/a1", "r/a2"}, {"r/b1", "r/b2", "r/b3"}, {"r/c1"}, {"r/d1", "r/d2"}};
  for (const auto& list : lists)
    for (const auto& key : list) ASSERT_TRUE(source_store->upload(key, "body of " + key, WriteArgs{}).ok()) << key;
  const fs::path workdir = dir / "stopped";
  fs::create_directories(workdir);
  std::ofstream(workdir / "migration.conf") << conf(lists.size()).dump();
  auto write_list = [&](size_t f) {
    fs::remove(workdir / list_name(f));
    std::ofstream list(workdir / list_name(f));
    for (const auto& k : lists[f]) list << k << "\n";
  };
  write_list(0);
  write_list(1);
  // The last two lists cannot be read yet: each stops the run that gets there.
  fs::create_directory(workdir / list_name(2));
  fs::create_directory(workdir / list_name(3));

  struct Run {
    size_t readable;  // lists readable when it starts
    size_t scanned;
  };
  for (const Run r : {Run{2, 5}, Run{3, 1}, Run{4, 2}}) {
    SCOPED_TRACE("run with " + std::to_string(r.readable) + " readable lists");
    if (r.readable > 2) write_list(r.readable - 1);
    const auto run = run_program({"/usr/bin/unshare", "-p", "-f", "--mount-proc", VANTU_BINARY, "start"}, workdir);
    const std::string results = read_file(workdir / "migration_results.txt");
    const std::string last_line = results.substr(results.rfind('\n', results.size() - 2) + 1);
    EXPECT_NE(last_line.find("| scanned nums: " + std::to_string(r.scanned) + " |"), std::string::npos)
        << results << run.err;
    EXPECT_EQ(last_line.find("migration completed") != std::string::npos, r.readable == lists.size()) << results;
  }
  for (const auto& list : lists)
    for (const auto& key : list) EXPECT_TRUE(dest_store->get_obj_metadata(key).ok()) << key;
}

}  // namespace
