// The scheduler's record of finished batches: records first, then the
// worker's marker, and no marker once a record was lost.
#include "migration/batch_recorder.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "migration/breakpoint.h"
#include "migration/failure_records.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kFp = "0123456789abcdef0123456789abcdef";

class BatchRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantu_recorder_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    breakpoint::update_scheduler_breakpoint_file("", 2, kFp);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string marker(pid_t worker) {
    const fs::path path = "BreakPoint/" + std::to_string(::getpid()) + "/Agent/" + std::to_string(worker);
    return fs::exists(path) ? read(path) : "<none>";
  }
  BatchRecorder::Settings settings() const { return {"S3", "x", true, true, true, ::getpid()}; }

  fs::path dir_, old_cwd_;
};

TEST_F(BatchRecorderTest, RecordsThenMovesTheWorkersMarker) {
  BatchRecorder recorder(settings());
  EXPECT_TRUE(recorder.record({"a/1", "a/2"}, {{"a/2", "boom"}}, {{"a/1", "late"}}, 100));
  EXPECT_TRUE(recorder.record({"b/1"}, {}, {}, 101));
  EXPECT_TRUE(recorder.record({"c/1"}, {{"c/1", "lost worker"}}, {}, -1));  // no worker: no marker
  EXPECT_EQ(read("S3_NUV_Migration_Failure_x.txt"),
            "{\"Key\": \"a/2\", \"Errmsg\": \"boom\"}\n{\"Key\": \"c/1\", \"Errmsg\": \"lost worker\"}\n");
  EXPECT_EQ(read("Possible_Inconsistent_Objects_x.txt"), "{\"Key\": \"a/1\", \"Errmsg\": \"late\"}\n");
  EXPECT_EQ(marker(100), "a/2");
  EXPECT_EQ(marker(101), "b/1");
  EXPECT_FALSE(recorder.lost());
}

// A record that cannot be written (here the file's name is taken by a
// folder, which stops root as well) keeps every marker where it was from
// then on, and the run can no longer end as completed.
TEST_F(BatchRecorderTest, ALostRecordFreezesEveryMarker) {
  for (const bool failure_file : {true, false}) {
    SCOPED_TRACE(failure_file ? "failure record" : "inconsistency record");
    fs::remove_all("S3_NUV_Migration_Failure_x.txt");
    fs::remove_all("Possible_Inconsistent_Objects_x.txt");
    fs::remove_all("BreakPoint");
    breakpoint::update_scheduler_breakpoint_file("", 2, kFp);
    BatchRecorder recorder(settings());
    ASSERT_TRUE(recorder.record({"a/1"}, {}, {}, 100));
    fs::create_directory(failure_file ? "S3_NUV_Migration_Failure_x.txt" : "Possible_Inconsistent_Objects_x.txt");
    const ErrorEntries entries = {{"b/1", "boom"}};
    EXPECT_FALSE(recorder.record({"b/1"}, failure_file ? entries : ErrorEntries{},
                                 failure_file ? ErrorEntries{} : entries, 100));
    EXPECT_TRUE(recorder.lost());
    EXPECT_TRUE(recorder.record({"c/1"}, {}, {}, 101));
    EXPECT_EQ(marker(100), "a/1");
    EXPECT_EQ(marker(101), "<none>");
  }
}

// The outcome of recording batches onto a small disk of its own (a tmpfs
// of 64 KiB mounted in a mount namespace of a child process) that is filled
// up between the first batch and the second: the failure file as it is left
// then, or nullopt where this process may not mount.
std::optional<std::string> failure_file_after_a_full_disk(const fs::path& dir, const ErrorEntries& fits,
                                                          const ErrorEntries& too_big) {
  const fs::path disk = dir / "disk", left = dir / "left";
  fs::create_directory(disk);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("vantu-test", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
      ::_exit(77);
    BatchRecorder recorder({"S3", "x", true, false, false, ::getpid()});
    const fs::path file = disk / "S3_NUV_Migration_Failure_x.txt";
    fs::current_path(disk);
    if (!recorder.record({"a/1"}, fits, {}, -1)) ::_exit(1);
    std::ofstream filler(disk / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 64 && filler.write(block.data(), block.size()).flush(); ++i) {
    }
    if (recorder.record({"b/1"}, too_big, {}, -1) || !recorder.lost()) ::_exit(2);
    fs::copy_file(file, left);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(left, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A disk that fills up in the middle of a batch's records takes a part of
// them; the file is left with the earlier records only, each whole, and the
// batch counts as lost.
TEST_F(BatchRecorderTest, AFullDiskLeavesNoTornRecord) {
  ErrorEntries too_big;
  for (int i = 0; i < 100; ++i) too_big.push_back({"b/" + std::to_string(i), std::string(100, 'e')});
  const ErrorEntries fits = {{"a/1", "boom"}};
  const auto left = failure_file_after_a_full_disk(dir_, fits, too_big);
  if (!left) GTEST_SKIP() << "no mount namespace for a small disk";
  EXPECT_EQ(*left, records::record_line(fits[0]));
}

TEST_F(BatchRecorderTest, SwitchedOffPartsWriteNothing) {
  BatchRecorder recorder({"S3", "x", false, false, false, ::getpid()});
  EXPECT_TRUE(recorder.record({"a/1"}, {{"a/1", "boom"}}, {{"a/1", "late"}}, 100));
  EXPECT_FALSE(fs::exists("S3_NUV_Migration_Failure_x.txt"));
  EXPECT_FALSE(fs::exists("Possible_Inconsistent_Objects_x.txt"));
  EXPECT_EQ(marker(100), "<none>");
}

}  // namespace
