/*
 * Exercises the logger from level names down to the bytes on disk: line layout, first set-up,
 * failed opens, rollover, concurrent writers and devices. Most tests attach a writer to a fresh
 * logger name, send records through write_to and read the file back. Attaching has to come first,
 * because a name without a writer drops its records. The last test uses create_log_path and the
 * LOG macros instead, in forked processes, and collects the results from their log files.
 */
#include "common/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using vlog::Level;

namespace {

// A file that cannot be opened gives an empty string, not an error, so it shows up as a mismatch
// in the caller's comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lines without their breaks; a text not ending in a break yields a last,
// unterminated piece so that torn lines show up.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // For "a\n" start ends at 2, the size, so no empty line follows "a". The middle line of "a\n\nb"
  // is kept as an empty string.
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Loggers live as long as the process, so every test attaches its own,
// named after its own temporary folder.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/vantu-log-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call counts up, so two calls in one test give different names. The folder's random part
  // keeps names apart between tests, whose fixtures each start again at 1.
  std::string unique_name() { return dir_.filename().string() + "-" + std::to_string(++names_); }

  fs::path dir_;
  int names_ = 0;
};

// Sets TZ for the test's duration so that local time differs from UTC.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The text is copied because setenv may overwrite or release what getenv pointed to.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library caches the zone, so it has to be told to read TZ again, here and after
    // restoring it.
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which the destructor restores by unsetting it. That is a
  // different state from TZ set to an empty text.
  std::optional<std::string> old_;
};

// The two lookups differ: level_from_config ignores case, while level_from_name wants the exact
// upper-case name. Both fall back to ERROR, and neither a padded name nor a number counts as a
// level in the configuration.
TEST(LogLevel, ConfigValueAndNames) {
  struct Case {
    const char* label;
    std::optional<json> value;
    Level expected;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, Level::ERROR},
      {"null", json(nullptr), Level::ERROR},
      {"empty text", json(""), Level::ERROR},
      {"false", json(false), Level::ERROR},
      {"zero", json(0), Level::ERROR},
      {"empty list", json::array(), Level::ERROR},
      {"empty object", json::object(), Level::ERROR},
      {"lower case", json("info"), Level::INFO},
      {"mixed case", json("Warning"), Level::WARNING},
      {"upper case", json("DEBUG"), Level::DEBUG},
      {"critical", json("cRiTiCaL"), Level::CRITICAL},
      {"unknown name", json("verbose"), Level::ERROR},
      {"padded name", json(" info"), Level::ERROR},
      {"number", json(10), Level::ERROR},
      {"true", json(true), Level::ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // An absent value is passed as a null pointer, distinct from a pointer to a JSON null. Both
    // must give ERROR.
    EXPECT_EQ(vlog::level_from_config(c.value ? &*c.value : nullptr), c.expected);
  }

  const std::map<Level, std::string> names = {{Level::DEBUG, "DEBUG"},
                                              {Level::INFO, "INFO"},
                                              {Level::WARNING, "WARNING"},
                                              {Level::ERROR, "ERROR"},
                                              {Level::CRITICAL, "CRITICAL"}};
  for (const auto& [level, name] : names) {
    EXPECT_EQ(vlog::level_name(level), name);
    EXPECT_EQ(vlog::level_from_name(name), level);
  }
  EXPECT_EQ(vlog::level_from_name("info"), Level::ERROR) << "the table holds upper-case names";
}

TEST_F(LogFileTest, DefaultLineFormat) {
  // POSIX zone strings give what is added to local time to reach UTC, hence the minus sign for a
  // zone east of it.
  ScopedTimeZone tz("UTC-8");  // eight hours east of UTC: catches UTC timestamps
  const fs::path file = dir_ / "format.log";
  const std::string name = unique_name();
  vlog::set_logger(Level::DEBUG, file, name);

  // Must stay directly above the write_to call, since the expected line number is this line plus
  // one.
  const int line = __LINE__ + 1;
  vlog::detail::write_to(name, Level::WARNING, __FILE__, line, "hello, world: 100%");
  const std::time_t now = std::time(nullptr);

  const std::string text = read_file(file);
  const std::regex re(
      R"((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}),\d{3} \[WARNING\] process:(\d+) thread:(\d+), log_test\.cpp:(\d+) hello, world: 100%\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, re)) << text;
  EXPECT_EQ(m[7].str(), std::to_string(getpid()));
  EXPECT_EQ(m[8].str(), std::to_string(gettid()));
  EXPECT_EQ(m[9].str(), std::to_string(line));

  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // Lets mktime work out daylight saving itself. It reads the fields in the zone set above, so a
  // UTC stamp would come out 28800 seconds away from now, far beyond the two allowed.
  tm.tm_isdst = -1;
  EXPECT_LE(std::abs(std::difftime(now, std::mktime(&tm))), 2.0) << "time is not local time: " << text;
}

TEST_F(LogFileTest, CustomFormats) {
  const std::string pid = std::to_string(getpid());
  const std::string tid = std::to_string(gettid());
  struct Case {
    std::string format;
    std::string expected;
  };
  // A doubled percent sign prints as one, the file name loses its folders, and a line break is
  // added even to a format without fields.
  const std::vector<Case> cases = {
      {"%(levelname)s|%(message)s", "ERROR|msg\n"},
      {"%(filename)s:%(lineno)d 100%% %(message)s", "log_test.cpp:7 100% msg\n"},
      {"%(process)d/%(thread)d", pid + "/" + tid + "\n"},
      {"no fields", "no fields\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const fs::path file = dir_ / (unique_name() + ".log");
    const std::string name = unique_name();
    vlog::detail::set_logger_with_limit(Level::DEBUG, file, name, c.format, vlog::MAX_BYTES);
    vlog::detail::write_to(name, Level::ERROR, "/some/dir/log_test.cpp", 7, "msg");
    EXPECT_EQ(read_file(file), c.expected);
  }

  // In order: an unknown field, a missing conversion letter, a wrong one, a bare percent sign and
  // a name that is never closed.
  for (const char* bad : {"%(bogus)s", "%(message)", "%(message)x", "50% %(message)s", "%(message"}) {
    SCOPED_TRACE(bad);
    const std::string name = unique_name();
    const fs::path file = dir_ / (name + ".log");
    EXPECT_THROW(vlog::detail::set_logger_with_limit(Level::DEBUG, file, name, bad, vlog::MAX_BYTES),
                 std::invalid_argument);
    // The failed attempt attached nothing, so a correct one still can.
    vlog::detail::set_logger_with_limit(Level::DEBUG, file, name, "%(message)s", vlog::MAX_BYTES);
    vlog::detail::write_to(name, Level::INFO, __FILE__, __LINE__, "ok");
    EXPECT_EQ(read_file(file), "ok\n");
  }
}

TEST_F(LogFileTest, FirstSetUpFixesFileAndLevel) {
  struct Case {
    Level first;
    Level second;
    std::string expected;
  };
  // The format prints just the level name, so the file lists the records that passed. With INFO
  // first, DEBUG is dropped and the other two are written; with ERROR first, one line is left.
  const std::vector<Case> cases = {
      {Level::INFO, Level::DEBUG, "INFO\nERROR\n"},  // a later call does not lower the level
      {Level::INFO, Level::ERROR, "INFO\nERROR\n"},  // nor raise it
      {Level::ERROR, Level::DEBUG, "ERROR\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(vlog::level_name(c.first)) + " then " + vlog::level_name(c.second));
    const std::string name = unique_name();
    const fs::path first = dir_ / (name + "-first.log");
    const fs::path second = dir_ / (name + "-second.log");
    vlog::detail::set_logger_with_limit(c.first, first, name, "%(levelname)s", vlog::MAX_BYTES);
    vlog::set_logger(c.second, second, name);
    for (Level level : {Level::DEBUG, Level::INFO, Level::ERROR})
      vlog::detail::write_to(name, level, __FILE__, __LINE__, "x");
    EXPECT_EQ(read_file(first), c.expected) << "each record written once, to the first file";
    // The second call must not even create its file, so ignoring it after opening would fail here.
    EXPECT_FALSE(fs::exists(second));
  }
}

TEST_F(LogFileTest, FailedOpenThrowsAndLeavesLoggerFree) {
  const std::string name = unique_name();
  try {
    // Nothing creates the folder "missing", so the open fails with ENOENT, which the exception has
    // to carry as its code.
    vlog::set_logger(Level::INFO, (dir_ / "missing" / "x.log").string(), name);
    FAIL() << "opening a file in a missing folder succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  // This record must be discarded, not queued: the file attached below may hold only the later
  // one.
  vlog::detail::write_to(name, Level::ERROR, __FILE__, __LINE__, "dropped, no writer");

  const fs::path file = dir_ / "x.log";
  vlog::detail::set_logger_with_limit(Level::INFO, file, name, "%(message)s", vlog::MAX_BYTES);
  vlog::detail::write_to(name, Level::INFO, __FILE__, __LINE__, "written");
  EXPECT_EQ(read_file(file), "written\n");
}

TEST_F(LogFileTest, RollsOverWhenRecordWouldReachLimit) {
  constexpr long long kLimit = 100;
  struct Case {
    const char* label;
    size_t existing;  // bytes in the file before the writer opens it
    size_t earlier;   // bytes of a record logged before (0: none)
    size_t record;    // bytes of the record under test, line break included
    bool rolls;
  };
  // A record rolls the file when the bytes already there plus its own reach the limit: 60 + 40 =
  // 100 rolls, 60 + 39 = 99 does not. The bytes there include those from before the writer opened
  // the file, as in 30 + 30 + 40. An empty file takes even 300 bytes, since rolling it would only
  // make an empty backup.
  const std::vector<Case> cases = {
      {"existing file reaches limit exactly", 60, 0, 40, true},
      {"existing file one byte short", 60, 0, 39, false},
      {"logged record reaches limit exactly", 0, 60, 40, true},
      {"logged record one byte short", 0, 60, 39, false},
      {"both together reach limit", 30, 30, 40, true},
      {"far over the limit", 60, 0, 300, true},
      {"empty file is never rolled", 0, 0, 300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = unique_name();
    const fs::path file = dir_ / (name + ".log");
    const std::string existing(c.existing, 'e');
    // The temporary stream is destroyed at the end of this statement, which flushes the bytes to
    // the file before the logger opens it and measures it.
    if (c.existing > 0) std::ofstream(file, std::ios::binary) << existing;

    vlog::detail::set_logger_with_limit(Level::DEBUG, file, name, "%(message)s", kLimit);
    std::string before = existing;
    if (c.earlier > 0) {
      // One less than the case says, because the line break the logger adds counts towards the
      // size.
      const std::string earlier(c.earlier - 1, 'a');
      vlog::detail::write_to(name, Level::INFO, __FILE__, __LINE__, earlier);
      before += earlier + "\n";
    }
    const std::string record(c.record - 1, 'r');
    vlog::detail::write_to(name, Level::INFO, __FILE__, __LINE__, record);

    const fs::path backup = file.string() + ".1";
    if (c.rolls) {
      // The record that triggers the rollover goes whole into the new file, even at 300 bytes, and
      // the backup keeps exactly what was there before.
      EXPECT_EQ(read_file(file), record + "\n");
      EXPECT_EQ(read_file(backup), before);
    } else {
      EXPECT_EQ(read_file(file), before + record + "\n");
      EXPECT_FALSE(fs::exists(backup));
    }
  }
}

TEST_F(LogFileTest, KeepsFiveBackupsNewestFirst) {
  const fs::path file = dir_ / "shift.log";
  const std::string name = unique_name();
  // Every record after the first one fills the 10-byte file.
  vlog::detail::set_logger_with_limit(Level::DEBUG, file, name, "%(message)s", 10);
  // A line such as "record-1\n" has 9 bytes, so a second one would make 18 and the file rolls
  // before each record but the first.
  for (int i = 1; i <= 8; ++i)
    vlog::detail::write_to(name, Level::INFO, __FILE__, __LINE__, "record-" + std::to_string(i));

  // The newest record is in the file itself and backup i holds record 8 - i, from record-7 in ".1"
  // to record-3 in ".5". Records 1 and 2 have been pushed out, which leaves six files.
  EXPECT_EQ(read_file(file), "record-8\n");
  for (int i = 1; i <= 5; ++i)
    EXPECT_EQ(read_file(file.string() + "." + std::to_string(i)), "record-" + std::to_string(8 - i) + "\n")
        << "backup " << i;
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 6u);
}

TEST_F(LogFileTest, ConcurrentWritersProduceWholeLines) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 400;
  const std::string padding(200, 'x');
  // The whole line has to match, including all 200 padding characters, so a line cut short or
  // mixed with another thread's text fails.
  const std::regex line_re(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \[INFO\] process:\d+ thread:(\d+), log_test\.cpp:\d+ t(\d+) n(\d+) x{200})");

  struct Case {
    const char* label;
    long long limit;
    bool keeps_everything;
  };
  // A line takes about 280 bytes, so 1600 of them exceed what six files of 64 KiB can hold. The
  // rotating case therefore loses its oldest lines and is checked for whole lines only, not for
  // completeness.
  const std::vector<Case> cases = {
      {"one file", vlog::MAX_BYTES, true},
      {"rotating every few hundred lines", 64 * 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = unique_name();
    const fs::path file = dir_ / (name + ".log");
    vlog::detail::set_logger_with_limit(Level::DEBUG, file, name, "", c.limit);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int n = 0; n < kPerThread; ++n)
          vlog::detail::write_to(name, Level::INFO, __FILE__, __LINE__,
                                 "t" + std::to_string(t) + " n" + std::to_string(n) + " " + padding);
      });
    }
    for (auto& th : threads) th.join();

    std::map<int, std::set<std::string>> tids;  // writer index -> thread ids seen
    std::map<int, std::vector<int>> seq;        // writer index -> numbers in file order
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      // Both cases share the folder. The prefix selects this case's log and its numbered backups
      // and passes over the other's.
      if (entry.path().filename().string().rfind(name + ".log", 0) != 0) continue;
      ++files;
      if (!c.keeps_everything) {
        // Strictly less, because a record that would bring the file to the limit goes into the
        // next one.
        EXPECT_LT(static_cast<long long>(entry.file_size()), c.limit);
      }
      const std::string text = read_file(entry.path());
      ASSERT_FALSE(text.empty());
      ASSERT_EQ(text.back(), '\n');
      for (const std::string& line : lines_of(text)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
        tids[std::stoi(m[2])].insert(m[1]);
        seq[std::stoi(m[2])].push_back(std::stoi(m[3]));
      }
    }
    EXPECT_LE(files, 6u);

    std::set<std::string> all_tids;
    for (const auto& [t, ids] : tids) {
      EXPECT_EQ(ids.size(), 1u) << "writer " << t << " must show one thread id";
      all_tids.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(all_tids.size(), tids.size()) << "threads must show distinct ids";
    // Order can be checked only with a single file, since the folder is listed in no fixed order.
    // Threads may interleave freely, but each one's own numbers must run from 0 to 399 without
    // gaps.
    if (c.keeps_everything) {
      ASSERT_EQ(seq.size(), static_cast<size_t>(kThreads));
      for (const auto& [t, numbers] : seq) {
        ASSERT_EQ(numbers.size(), static_cast<size_t>(kPerThread)) << "writer " << t;
        for (int n = 0; n < kPerThread; ++n) EXPECT_EQ(numbers[n], n) << "writer " << t;
      }
    }
  }
}

// A log pointed at a device is written to but never renamed, and write
// errors stay inside the logger.
TEST_F(LogFileTest, DeviceIsNotRotatedAndWriteErrorsAreSwallowed) {
  struct Case {
    const char* node;
    unsigned minor;  // of major 1: 3 is /dev/null (writes succeed), 7 is /dev/full (writes fail)
  };
  for (const Case& c : {Case{"null", 3}, Case{"full", 7}}) {
    SCOPED_TRACE(c.node);
    const fs::path device = dir_ / c.node;
    // Making device nodes needs privileges that an ordinary user or a container may lack, so the
    // test is skipped, not failed.
    if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, c.minor)) != 0)
      GTEST_SKIP() << "cannot create a device node here: " << std::strerror(errno);
    const std::string name = unique_name();
    try {
      vlog::detail::set_logger_with_limit(Level::DEBUG, device, name, "%(message)s", 10);
    } catch (const std::system_error& e) {
      // A file system mounted without device support can accept the node and still refuse to open
      // it. Other errors are real failures and are thrown on.
      if (e.code().value() == EACCES || e.code().value() == EPERM) GTEST_SKIP() << e.what();
      throw;
    }
    // Each line has 20 bytes against a limit of 10, so a regular file would roll from the second
    // record on.
    for (int i = 0; i < 3; ++i)
      EXPECT_NO_THROW(vlog::detail::write_to(name, Level::INFO, __FILE__, __LINE__, "more than ten bytes"));
    EXPECT_TRUE(fs::is_character_file(device));
    EXPECT_FALSE(fs::exists(device.string() + ".1"));
  }
}

// Messages of one log file: the text after "log_test.cpp:<line> ", checked
// to come from process `pid`.
std::vector<std::string> messages_in(const std::string& path, pid_t pid) {
  std::vector<std::string> messages;
  const std::regex re(R"(.* \[[A-Z]+\] process:(\d+) thread:\d+, log_test\.cpp:\d+ (.*))");
  for (const std::string& line : lines_of(read_file(path))) {
    std::smatch m;
    if (!std::regex_match(line, m, re) || m[1].str() != std::to_string(pid)) {
      // A line that does not fit is kept under a marker and not skipped, so the caller's
      // comparison fails and prints it.
      messages.push_back("unexpected line: " + line);
      continue;
    }
    messages.push_back(m[2]);
  }
  return messages;
}

// The process logger is per process, so it is exercised in a forked child
// (and grandchild) that exit afterwards; the test process keeps no logger.
TEST(LogProcess, CreateLogPathSetsUpTheCallingProcessOnly) {
  // Carries the grandchild's process id back to the test, which needs it to find that process's
  // log file.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    // Stays a failure unless every step succeeds, so an exception swallowed below still reaches
    // the test through the exit code.
    int status = 1;
    try {
      // Log files are named by process id in a folder every run shares: a
      // file left by an earlier process with this id would add its lines.
      fs::remove(vlog::log_file_path(getpid()));
      LOG_ERROR("before any set-up");
      const json info = "info";
      vlog::create_log_path(&info);
      LOG_DEBUG("debug at info");
      LOG_INFO("info at info");
      const json debug = "DEBUG";
      // A second set-up in the same process changes nothing: the debug message after it must be
      // missing from the log.
      vlog::create_log_path(&debug);
      LOG_DEBUG("debug after second set-up");
      LOG_INFO("info after second set-up");

      const pid_t grandchild = fork();
      if (grandchild == 0) {
        int code = 0;
        try {
          fs::remove(vlog::log_file_path(getpid()));
          // The fork copied the child's logger state, but this message must not land in the
          // child's file. There it would carry another process id and turn up as an unexpected
          // line.
          LOG_ERROR("grandchild before its own set-up");
          // No configured level means ERROR, so the info message below is dropped.
          vlog::create_log_path(nullptr);
          LOG_INFO("grandchild info");
          LOG_ERROR("grandchild error");
        } catch (...) {
          code = 1;
        }
        // _exit leaves at once, without running the test program's exit handlers or flushing
        // output buffers copied by the fork.
        _exit(code);
      }
      int gstatus = 0;
      // Waiting here gives the child the grandchild's exit code and makes sure its log is complete
      // before the test reads it.
      waitpid(grandchild, &gstatus, 0);
      LOG_ERROR("child after fork");
      if (::write(pipe_fds[1], &grandchild, sizeof grandchild) == sizeof grandchild &&
          WIFEXITED(gstatus) && WEXITSTATUS(gstatus) == 0)
        status = 0;
    } catch (...) {
    }
    _exit(status);
  }
  // With this copy of the write end open, the read below would block if the child died before
  // sending the id, instead of seeing the end of the pipe.
  close(pipe_fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  pid_t grandchild = 0;
  const bool got_pid = read(pipe_fds[0], &grandchild, sizeof grandchild) == sizeof grandchild;
  close(pipe_fds[0]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed, status " << status;
  ASSERT_TRUE(got_pid);

  const std::string child_log = vlog::log_file_path(child);
  const std::string grandchild_log = vlog::log_file_path(grandchild);
  EXPECT_EQ(messages_in(child_log, child),
            (std::vector<std::string>{"info at info", "info after second set-up", "child after fork"}));
  EXPECT_EQ(messages_in(grandchild_log, grandchild), (std::vector<std::string>{"grandchild error"}));
  fs::remove(child_log);
  fs::remove(grandchild_log);
}

}  // namespace
