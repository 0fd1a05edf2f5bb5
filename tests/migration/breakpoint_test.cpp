/*
 * Covers how an interrupted run is recorded on disk and where the next one resumes. A digest of
 * the identifying settings is stored with the scheduler's pid and the worker count in
 * BreakPoint/Spid; the pid names a folder with the scheduler's marker and one marker file per
 * worker under Agent. Resuming reads these back and yields a marker, an empty text when there is
 * nothing to resume from, or an exception when the record cannot be read. The store is found by
 * relative path, so its tests each need their own working directory.
 */
#include "migration/breakpoint.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "common/log.h"
#include "migration/files_progress.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The base configuration that the fingerprint tests copy and edit. It holds both lists at once,
// though only the one matching srcMigrationType enters the digest.
json sample_conf() {
  return json{
      {"srcType", "S3"},
      {"srcUrl", "http://src.example:9000"},
      {"srcAccessKey", "AK"},
      {"srcSecretKey", "SK"},
      {"srcBucket", "src-bkt"},
      {"srcMigrationType", "Prefix"},
      {"destUrl", "http://dest.example:7480"},
      {"destAccessKey", "dAK"},
      {"destSecretKey", "dSK"},
      {"destBucket", "dest-bkt"},
      {"objectStorageClass", ""},
      {"objectAcl", "private"},
      {"destPrefix", "copy/"},
      {"migrationBeforeModified", "2024-01-01 00:00:00"},
      {"migrationAfterModified", ""},
      {"srcMigratePrefix", {"logs/", "img/\u00e9"}},
      {"srcMigrateFolder", {"a", "b"}},
      {"processNums", 12},
      {"startMarker", ""},
  };
}

// A change to the order, the separators or the chosen keys gives another digest, and runs recorded
// before it would no longer be resumed.
TEST(BreakpointFingerprint, DigestOfTheIdentifyingSettings) {
  // MD5 of the 15 values each followed by "\n", then "logs/img/é", worked
  // out independently of this code.
  EXPECT_EQ(breakpoint::get_conf_md5(sample_conf()), "c83ec1fa71979187fdba1d53749303af");
}

TEST(BreakpointFingerprint, ChangesOnlyWithTheIdentifyingSettings) {
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    bool changes;
  };
  // The prefix entries are joined without a separator, so an added empty one contributes no bytes,
  // while swapping the two changes the joined text from "logs/img/é" to "img/élogs/".
  const std::vector<Case> cases = {
      {"secret key", [](json& c) { c["srcSecretKey"] = "SK2"; }, true},
      {"prefix entry", [](json& c) { c["srcMigratePrefix"][1] = "img/"; }, true},
      {"prefix added", [](json& c) { c["srcMigratePrefix"].push_back(""); }, false},
      {"prefix order", [](json& c) { c["srcMigratePrefix"] = {"img/\u00e9", "logs/"}; }, true},
      {"empty text vs value", [](json& c) { c["migrationAfterModified"] = "x"; }, true},
      {"process count", [](json& c) { c["processNums"] = 3; }, false},
      {"start marker", [](json& c) { c["startMarker"] = "k/1"; }, false},
      {"folders outside Folder mode", [](json& c) { c["srcMigrateFolder"] = {"z"}; }, false},
      {"unrelated key", [](json& c) { c["threadNums"] = 4; }, false},
  };
  const std::string base = breakpoint::get_conf_md5(sample_conf());
  for (const auto& c : cases) {
    json conf = sample_conf();
    c.edit(conf);
    EXPECT_EQ(breakpoint::get_conf_md5(conf) != base, c.changes) << c.what;
  }

  // Folder mode takes the folder list as written, joined without separator.
  json folder = sample_conf();
  folder["srcMigrationType"] = "Folder";
  json joined = folder;
  // ["a", "b"] and ["ab"] both join to "ab", so the digests are equal.
  joined["srcMigrateFolder"] = {"ab"};
  EXPECT_EQ(breakpoint::get_conf_md5(folder), breakpoint::get_conf_md5(joined));
  json bucket = sample_conf();
  bucket["srcMigrationType"] = "Bucket";
  json bucket_other_lists = bucket;
  // Bucket mode leaves the prefix list out, so replacing it changes nothing.
  bucket_other_lists["srcMigratePrefix"] = {"other/"};
  EXPECT_EQ(breakpoint::get_conf_md5(bucket), breakpoint::get_conf_md5(bucket_other_lists));
}

TEST(BreakpointFingerprint, RefusesMissingOrNonTextSettings) {
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    const char* named;
  };
  // The named text is looked for anywhere in the message: a key name in the single-fault rows, the
  // full sentence in the last, which also fixes the order of the keys.
  const std::vector<Case> cases = {
      {"objectAcl missing", [](json& c) { c.erase("objectAcl"); }, "objectAcl"},
      {"srcType missing", [](json& c) { c.erase("srcType"); }, "srcType"},
      {"destPrefix null", [](json& c) { c["destPrefix"] = nullptr; }, "destPrefix"},
      {"migrationAfterModified number", [](json& c) { c["migrationAfterModified"] = 5; }, "migrationAfterModified"},
      {"prefix entry not a text", [](json& c) { c["srcMigratePrefix"][0] = 1; }, "srcMigratePrefix"},
      {"prefix list missing", [](json& c) { c.erase("srcMigratePrefix"); }, "srcMigratePrefix"},
      {"no object at all", [](json& c) { c = json::array(); }, "srcType"},
      // All named in one failure, so that the file is mended in one go.
      {"six left out",
       [](json& c) {
         for (const char* k : {"srcType", "srcMigrationType", "objectStorageClass", "objectAcl",
                               "migrationBeforeModified", "migrationAfterModified"})
           c.erase(k);
       },
       "The fingerprint keys srcType, srcMigrationType, objectStorageClass, objectAcl, migrationBeforeModified, "
       "migrationAfterModified are missing or not texts"},
  };
  for (const auto& c : cases) {
    json conf = sample_conf();
    c.edit(conf);
    // Only std::runtime_error counts as the refusal; nlohmann's own exceptions do not derive from
    // it, so a raw JSON type error fails the test.
    try {
      breakpoint::get_conf_md5(conf);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

// Each test runs in a fresh working directory of its own.
class BreakpointStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantu_breakpoint_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The process leaves the folder before it is deleted; otherwise it would sit in a removed
    // directory and the next current_path() would fail.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  static void write(const fs::path& path, const std::string& content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before the next read.
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A store as a recorded run with scheduler pid 4242 leaves it.
  static void lay_out(const std::string& control, const std::optional<std::string>& scheduler_marker,
                      const std::vector<std::string>& agent_markers) {
    // Only adds files: a caller with several cases clears BreakPoint first, or markers of an
    // earlier case would be counted too.
    write("BreakPoint/Spid", control);
    // Made even without agent markers, since a missing Agent folder is an error to the reader and
    // not an empty list.
    fs::create_directories("BreakPoint/4242/Agent");
    if (scheduler_marker) write("BreakPoint/4242/4242", *scheduler_marker);
    for (size_t i = 0; i < agent_markers.size(); ++i)
      write("BreakPoint/4242/Agent/" + std::to_string(5000 + i), agent_markers[i]);
  }

  struct Logged {
    std::string result;  // the marker, or "error: " and the description
    std::vector<std::string> log;
  };

  // Computes the resume marker in a child process with a process log of its
  // own, so the lines it logs can be checked (the test process keeps none).
  Logged resume_logged(const std::string& fingerprint) {
    const std::string log_file = (dir_ / "child.log").string();
    // The path is the same for every call within a test, so lines of an earlier case have to go
    // first.
    fs::remove(log_file);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    // The child inherits the working directory and so sees the same BreakPoint folder. It leaves
    // through _exit, which keeps it from running the rest of the tests or the exit handlers copied
    // from the parent.
    if (child == 0) {
      ::close(fds[0]);
      std::string out;
      try {
        vlog::detail::set_logger_with_limit(vlog::Level::DEBUG, log_file, std::to_string(::getpid()),
                                            "%(levelname)s %(message)s", vlog::MAX_BYTES);
        out = breakpoint::get_start_marker_from_breakpoint(fingerprint);
      } catch (const std::exception& e) {
        out = std::string("error: ") + e.what();
      }
      const bool ok = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
      ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    Logged logged;
    char buf[4096];
    // read returns 0 only once all write ends are closed, which is why the parent closes its own
    // first. Reading before waitpid also keeps the child from blocking on a full pipe.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) logged.result.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(log_file);
    for (std::string line; std::getline(in, line);) logged.log.push_back(line);
    return logged;
  }

  fs::path dir_;
  fs::path old_cwd_;
};

const std::string kFp = "0123456789abcdef0123456789abcdef";

TEST_F(BreakpointStore, ResumeMarkerFromTheRecordedRun) {
  struct Case {
    const char* what;
    std::string control;
    std::optional<std::string> scheduler_marker;
    std::vector<std::string> agent_markers;
    std::string expected;
  };
  const std::string control = "4242\n4\n" + kFp;
  // The result is the larger of the scheduler's marker and the smallest agent marker, the latter
  // counting only when there are as many agent files as the control file says. First row: a/9 is
  // the smallest of four and lies beyond a/5, so a/9 wins; with three files for four workers a/5
  // stands. The count "04" does not equal "4" as text. In the last row UTF-8 bytes put U+FFFD (EF
  // first) before U+1F600 (F0 first), while UTF-16 units would order them the other way.
  const std::vector<Case> cases = {
      {"smallest agent marker beyond the scheduler's", control, "a/5", {"b/7", "a/9", "c/1", "b/2"}, "a/9"},
      {"scheduler marker beyond every agent", control, "b/0", {"b/7", "a/9", "c/1", "b/2"}, "b/0"},
      {"a worker without a file", control, "a/5", {"b/7", "a/9", "c/1"}, "a/5"},
      {"no scheduler marker file", control, std::nullopt, {"b/7", "a/9", "c/1", "b/2"}, "a/9"},
      {"nothing recorded yet", control, std::nullopt, {}, ""},
      {"trailing blanks and line ends", "4242 \r\n4\t\r\n" + kFp + " \n", "a/5 \t", {"z/1 ", "y/1\n", "x/1\r\n", "w/1"},
       "w/1"},
      {"only the first line of a marker", control, "a/5\nzzz", {"b/1\rzzz", "b/2", "b/3", "b/4"}, "b/1"},
      {"an empty agent marker", control, "a/5", {"b/7", "", "c/1", "b/2"}, "a/5"},
      {"count compared as text", "4242\n04\n" + kFp, "a/5", {"b/7", "a/9", "c/1", "b/2"}, "a/5"},
      {"code-point order", "4242\n2\n" + kFp, "", {"\u00e9", "z"}, "z"},
      {"astral beyond the BMP", "4242\n2\n" + kFp, "", {"\U0001F600", "\uFFFD"}, "\uFFFD"},
  };
  for (const auto& c : cases) {
    fs::remove_all("BreakPoint");
    lay_out(c.control, c.scheduler_marker, c.agent_markers);
    EXPECT_EQ(breakpoint::get_start_marker_from_breakpoint(kFp), c.expected) << c.what;
  }
}

TEST_F(BreakpointStore, NoResumptionAndWhatIsLogged) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string fingerprint;
    std::vector<std::string> log;
  };
  const std::string full = "4242\n1\n" + kFp;
  // An absent or unreadable control file, too few lines and a blank pid end quietly. A malformed
  // pid or count, a missing pid folder and a changed fingerprint are logged at INFO. All of them
  // yield an empty marker, not an exception.
  const std::vector<Case> cases = {
      {"no folder", [] {}, kFp, {}},
      {"control file is a folder", [] { fs::create_directories("BreakPoint/Spid"); }, kFp, {}},
      {"two lines", [] { lay_out("4242\n1\n", "a/5", {"b/1"}); }, kFp, {}},
      {"blank pid", [] { lay_out("  \n1\n" + kFp, "a/5", {"b/1"}); }, kFp, {}},
      {"pid abc",
       [&] { lay_out("abc\n1\n" + kFp, "a/5", {"b/1"}); },
       kFp,
       {"INFO break file format is abnormal, No breakpoint continuation."}},
      {"count -1",
       [&] { lay_out("4242\n-1\n" + kFp, "a/5", {"b/1"}); },
       kFp,
       {"INFO break file format is abnormal, No breakpoint continuation."}},
      {"pid folder missing",
       [&] { write("BreakPoint/Spid", "4343\n1\n" + kFp); },
       kFp,
       {"INFO break folder ./BreakPoint/4343 not found, No breakpoint continuation."}},
      {"fingerprint changed",
       [&] { lay_out(full, "a/5", {"b/1"}); },
       "ffffffffffffffffffffffffffffffff",
       {"INFO migration conf has been modified, No breakpoint continuation."}},
  };
  for (const auto& c : cases) {
    fs::remove_all("BreakPoint");
    c.prepare();
    const Logged logged = resume_logged(c.fingerprint);
    EXPECT_EQ(logged.result, "") << c.what;
    EXPECT_EQ(logged.log, c.log) << c.what;
  }
}

TEST_F(BreakpointStore, UnreadableRecordedRunThrows) {
  // Unlike a missing pid folder, a damaged one throws instead of giving an empty marker.
  const std::string control = "4242\n2\n" + kFp;
  write("BreakPoint/Spid", control);
  fs::create_directories("BreakPoint/4242");
  EXPECT_THROW(breakpoint::get_start_marker_from_breakpoint(kFp), std::runtime_error) << "agent folder missing";

  lay_out(control, "a/5", {"b/1"});
  // With b/1 in 5000 this makes two entries, matching the count of 2, so the agent markers do get
  // read.
  fs::create_directories("BreakPoint/4242/Agent/5001");  // an entry that is no readable file
  EXPECT_THROW(breakpoint::get_start_marker_from_breakpoint(kFp), std::runtime_error) << "agent entry a folder";
}

TEST_F(BreakpointStore, WrittenFilesResumeTheNextRun) {
  const std::string pid = std::to_string(::getpid());
  breakpoint::update_scheduler_breakpoint_file("m/1 long marker", 2, kFp);
  // The shorter marker would show leftovers: without truncation the file would still end in " long
  // marker".
  breakpoint::update_scheduler_breakpoint_file("m/1", 1, kFp);  // rewrites, never appends
  EXPECT_EQ(read("BreakPoint/Spid"), pid + "\n1\n" + kFp);
  EXPECT_EQ(read("BreakPoint/" + pid + "/" + pid), "m/1");
  EXPECT_TRUE(fs::is_directory("BreakPoint/" + pid + "/Agent"));
  EXPECT_EQ(breakpoint::get_start_marker_from_breakpoint(kFp), "m/1");

  // This process stands in for the run's one worker.
  breakpoint::write_agent_marker(::getpid(), ::getpid(), {"a/1", "z/9"});
  // The last key of the batch became the marker; one file matches the count of 1, and z/9 lies
  // beyond m/1.
  EXPECT_EQ(breakpoint::get_start_marker_from_breakpoint(kFp), "z/9");

  breakpoint::remove_breakpoint_folder();
  EXPECT_FALSE(fs::exists("BreakPoint"));
  EXPECT_NO_THROW(breakpoint::remove_breakpoint_folder());
  EXPECT_EQ(breakpoint::get_start_marker_from_breakpoint(kFp), "");
}

// In a container the scheduler is PID 1 in every run, and its workers get
// the same ids too: markers an earlier run left under that pid are not this
// run's and must not carry the next resume past keys this run never saw.
TEST_F(BreakpointStore, ARunWithAnEarlierRunsPidStartsWithoutItsMarkers) {
  const std::string pid = std::to_string(::getpid());
  breakpoint::update_scheduler_breakpoint_file("", 2, kFp);
  breakpoint::write_agent_marker(::getpid(), 100, {"z/1"});
  breakpoint::write_agent_marker(::getpid(), 101, {"z/2"});
  EXPECT_EQ(breakpoint::get_start_marker_from_breakpoint(kFp), "z/1");

  // The next run, same pid, resumes from z/1; one of its two workers has
  // finished a batch so far.
  breakpoint::update_scheduler_breakpoint_file("z/1", 2, kFp);
  EXPECT_TRUE(fs::is_empty("BreakPoint/" + pid + "/Agent"));
  breakpoint::write_agent_marker(::getpid(), 100, {"z/5"});
  // One file for two workers, so the scheduler's z/1 stands. Had worker 101's old z/2 stayed, the
  // count would match and the resume would jump to z/2.
  EXPECT_EQ(breakpoint::get_start_marker_from_breakpoint(kFp), "z/1");
}

// Batches of a Files-mode run finish in any order; the recorded position
// moves only past a batch that every batch before it has joined, and the
// next run with the same fingerprint (the same pid, as in a container)
// finds it.
TEST_F(BreakpointStore, AFilesModePositionPassesOnlyBatchesDoneInOrder) {
  using breakpoint::FilesPosition;
  breakpoint::update_scheduler_breakpoint_file("", 2, kFp);
  EXPECT_EQ(breakpoint::get_files_position_from_breakpoint(kFp), std::nullopt);
  FilesProgress progress(::getpid());
  // The trailing space in "k 2000 " and the two-byte character must come back unchanged for the
  // comparisons below to hold.
  const FilesPosition first{"keys.txt", 1000, "k 1000", "00000000000000a1"},
      second{"keys.txt", 2000, "k 2000 ", "00000000000000a2"}, third{"more.txt", 5, "\xC3\xA9", "00000000000000a3"};
  progress.handed_out(1, first);
  progress.handed_out(2, second);
  progress.handed_out(3, third);
  progress.done(2);
  EXPECT_EQ(breakpoint::get_files_position_from_breakpoint(kFp), std::nullopt) << "batch 1 is still out";
  progress.done(1);
  // Finishing batch 1 releases batch 2 as well, so the position goes straight to second without
  // stopping at first.
  EXPECT_EQ(breakpoint::get_files_position_from_breakpoint(kFp), second);
  progress.handed_out(4, {"more.txt", 9, "x", "00000000000000a4"});
  progress.done(3);
  EXPECT_EQ(breakpoint::get_files_position_from_breakpoint(kFp), third);
  EXPECT_EQ(breakpoint::get_files_position_from_breakpoint("another fingerprint"), std::nullopt);

  // The next run under the same pid starts with no position of its own.
  breakpoint::update_scheduler_breakpoint_file("", 2, kFp);
  EXPECT_EQ(breakpoint::get_files_position_from_breakpoint(kFp), std::nullopt);
}

TEST_F(BreakpointStore, WriteFailuresReachTheCaller) {
  // A plain file in the folder's place makes creating the folders under it fail, even for root.
  write("BreakPoint", "a file where the folder belongs");
  EXPECT_THROW(breakpoint::update_scheduler_breakpoint_file("", 1, kFp), std::system_error);
  EXPECT_THROW(breakpoint::write_agent_marker(::getpid(), 7, {"a"}), std::system_error);
}

}  // namespace
