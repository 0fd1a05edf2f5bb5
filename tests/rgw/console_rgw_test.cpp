// What an operator sees on the console of real runs: the live line on a
// terminal, and one run per working folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "backend/write_args.h"
#include "common/utils.h"
#include "support/rgw_bucket_pair.h"
#include "support/run_binary.h"
#include "support/stalling_proxy.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;

namespace {

class Console : public RgwBucketPairInDir {
 protected:
  nlohmann::json conf(const std::string& src_url) const {
    return {{"srcType", "S3"}, {"srcUrl", src_url}, {"srcAccessKey", env.access_key},
            {"srcSecretKey", env.secret_key}, {"srcBucket", src_bucket}, {"destUrl", env.nuv_url},
            {"destAccessKey", env.access_key}, {"destSecretKey", env.secret_key}, {"destBucket", dest_bucket},
            {"srcMigrationType", "Bucket"}, {"destPrefix", ""}, {"objectStorageClass", ""}, {"objectAcl", ""},
            {"migrationBeforeModified", ""}, {"migrationAfterModified", ""}, {"multipartSize(megabytes)", 5},
            {"processNums", 2}, {"threadNums", 4}};
  }
  void write_conf(const nlohmann::json& c) { std::ofstream(dir / "migration.conf") << c.dump(); }

  void seed(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string body = "body " + std::to_string(i);
      source_store->upload("k/" + std::to_string(i), body, WriteArgs{.content_md5 = content_md5(body)});
    }
  }

  // `vantu start` in `dir` in a PID namespace of its own, so that its
  // process sweeps see only its own processes.
  std::vector<std::string> isolated_start() const {
    return {"unshare", "-p", "-f", "--mount-proc", "--kill-child", VANTU_BINARY, "start"};
  }

  bool lock_is_held() const {
    const int fd = ::open((dir / "vantu.lock").c_str(), O_RDONLY);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  }

  // Name, size and modification time of everything under `dir`.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      std::error_code ec;
      const auto size = e.is_regular_file(ec) ? e.file_size(ec) : 0;
      files[e.path().string()] =
          std::to_string(size) + "@" + std::to_string(e.last_write_time(ec).time_since_epoch().count());
    }
    return files;
  }
};

TEST_F(Console, ARunOnATerminalShowsTheLiveLineAndEndsWithTheResultsLine) {
  seed(30);
  write_conf(conf(env.src_url));
  const std::string command = std::string("'") + VANTU_BINARY + "' start";
  const auto tty = run_program({"script", "-qfec", command, "/dev/null"}, dir);
  // A terminal of unknown width takes every field.
  EXPECT_NE(tty.out.find("\r100% | finished 30, failed 0 | read "), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find(" | last minute: 0 retries, 0 throttled | "), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find(" copied | ignored 0 | listing done: 30 objects"), std::string::npos) << tty.out;
  std::ifstream results(dir / "migration_results.txt");
  std::string line;
  std::getline(results, line);
  ASSERT_NE(line.find("migration completed"), std::string::npos) << line;
  EXPECT_NE(tty.out.find(line + "\r\n"), std::string::npos) << tty.out;

  // Not on a terminal: nothing beside what the run always prints.
  const auto piped = run_vantu({"start"}, dir);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out, "");

  // A key that is not at the source fails; its failure file is named by
  // its plain path.
  std::ofstream(dir / "keys.txt") << "k/0\nabsent\n";
  auto named = conf(env.src_url);
  named["srcMigrationType"] = "Files";
  named["srcMigrateFiles"] = {"keys.txt"};
  write_conf(named);
  const auto failing = run_program({"script", "-qfec", command, "/dev/null"}, dir);
  EXPECT_NE(failing.out.find("failure records: " + dir.string() + "/S3_NUV_Migration_Failure_"), std::string::npos)
      << failing.out;
  EXPECT_EQ(failing.out.find("/./"), std::string::npos) << failing.out;
}

// `vantu start` on a pseudo-terminal of `columns` columns, this side
// holding the terminal's other end; `vantu` runs directly, as an operator
// starts it (the test runs in a namespace of its own).
pid_t start_on_terminal(const fs::path& dir, unsigned short columns, int& terminal) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, &size);
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) _exit(127);
    ::execl(VANTU_BINARY, VANTU_BINARY, "start", nullptr);
    _exit(127);
  }
  return pid;
}

// Adds what the terminal shows to `shown` until `enough` holds of it, the
// program closes the terminal or `timeout` passes; whether `enough` held.
bool read_terminal(int terminal, std::string& shown, const std::function<bool(const std::string&)>& enough,
                   std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!enough(shown) && std::chrono::steady_clock::now() < end) {
    pollfd ready{terminal, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(terminal, buf, sizeof buf);
    if (n <= 0) break;  // the program is gone
    shown.append(buf, static_cast<size_t>(n));
  }
  return enough(shown);
}

// Each drawing of the live line: what lies between a carriage return and
// the erase-to-end that closes it.
std::vector<std::string> live_lines(const std::string& shown) {
  std::vector<std::string> lines;
  for (size_t at = shown.find("\033[K"); at != std::string::npos; at = shown.find("\033[K", at + 1)) {
    const size_t start = shown.rfind('\r', at);
    if (start != std::string::npos) lines.push_back(shown.substr(start + 1, at - start - 1));
  }
  return lines;
}

TEST_F(Console, CtrlCOnATerminalEndsTheLiveLineWithTheResultsLineAndSaysHowToGoOn) {
  seed(20);
  // Every source answer comes late, so the run is still going when the
  // operator presses Ctrl-C.
  const auto slow_source = stalling_proxy(env.src_url, 1500);
  ASSERT_TRUE(slow_source.proxy);
  write_conf(conf(slow_source.url));

  int terminal = -1;
  const pid_t pid = start_on_terminal(dir, 80, terminal);
  ASSERT_GT(pid, 0);
  std::string shown;
  ASSERT_TRUE(read_terminal(terminal, shown, [](const std::string& s) { return s.find("\033[K") != std::string::npos; },
                            std::chrono::seconds(60)))
      << shown;
  ASSERT_EQ(::write(terminal, "\x03", 1), 1);
  const std::string results = "bucket: " + dest_bucket + " | None";
  read_terminal(terminal, shown, [](const std::string&) { return false; }, std::chrono::seconds(30));
  ::close(terminal);
  int status = 0;
  ::waitpid(pid, &status, 0);

  // The last drawing ends its line, and the results line and the note follow.
  const size_t last_erase = shown.rfind("\033[K");
  ASSERT_NE(last_erase, std::string::npos) << shown;
  EXPECT_EQ(shown.substr(last_erase, 3 + 2 + results.size() + 2), "\033[K\r\n" + results + "\r\n") << shown;
  EXPECT_NE(shown.find("vantu: the migration was interrupted (Ctrl-C or SIGINT) before every object was tried; "
                       "start it again with the same migration.conf"),
            std::string::npos)
      << shown;
  EXPECT_EQ(read_file(dir / "migration_results.txt"), results + "\n");

  // On 80 columns every drawing fits, led by what matters most, and no
  // field is cut.
  const auto lines = live_lines(shown);
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_LE(line.size(), 79u) << line;
    EXPECT_TRUE(line.starts_with("listing: ") || line.find("% | ") != std::string::npos) << line;
    EXPECT_NE(line.find(" | finished "), std::string::npos) << line;
    EXPECT_FALSE(line.ends_with(" ") || line.ends_with("|")) << line;
  }
}

TEST_F(Console, InfoShowsTheLimitsOfTheRunningMigrationWhereverItIsAsked) {
  seed(5);
  const auto slow_source = stalling_proxy(env.src_url, 1500);
  ASSERT_TRUE(slow_source.proxy);
  auto limited = conf(slow_source.url);
  limited["requestsPerSecond"] = 30;
  write_conf(limited);
  // The limits file of the run, with a key misspelt.
  std::ofstream(dir / "limits.conf") << R"j({"bandwidthLimit(MB/s)": 7, "bandwidthLimit": 8})j";

  // Another folder, whose own configuration sets a limit of its own.
  const fs::path other = make_temp_dir();
  auto elsewhere = conf(env.src_url);
  elsewhere["requestsPerSecond"] = 99;
  std::ofstream(other / "migration.conf") << elsewhere.dump();

  const pid_t run = ::fork();
  if (run == 0) {
    if (::chdir(dir.c_str()) != 0) _exit(127);
    const int err = ::open((dir / ".run-stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(err, 2);
    ::execl(VANTU_BINARY, VANTU_BINARY, "start", nullptr);
    _exit(127);
  }
  std::string info;
  EXPECT_TRUE(wait_until(
      [&] {
        info = run_vantu({"info"}, other).out;
        return info.find("Migration time") != std::string::npos;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(500)))
      << info;
  EXPECT_NE(info.find("Bandwidth limit: 7 MB/s, Requests per second: 30"), std::string::npos) << info;
  EXPECT_NE(read_file(dir / ".run-stderr").find("vantu: warning: limits.conf key \"bandwidthLimit\" is not a limits "
                                                "key and is ignored"),
            std::string::npos)
      << read_file(dir / ".run-stderr");

  ::kill(run, SIGKILL);
  ::waitpid(run, nullptr, 0);
  wait_until([&] { return run_vantu({"info"}, dir).out.find("Migration time") == std::string::npos; },
             std::chrono::seconds(10));
  for (const auto& folder : {dir, other}) {
    const auto idle = run_vantu({"info"}, folder).out;
    EXPECT_EQ(idle.find("limit"), std::string::npos) << "nothing runs, so no limit holds: " << idle;
  }
  fs::remove_all(other);
}

TEST_F(Console, AMissingSourceBucketAndATakenMetricsPortAreSaidOnStandardError) {
  auto missing = conf(env.src_url);
  missing["srcBucket"] = "no-such-bucket-" + src_bucket;
  write_conf(missing);
  const auto refused = run_vantu({"start"}, dir);
  EXPECT_NE(refused.err.find("vantu: the source bucket \"no-such-bucket-" + src_bucket + "\" (srcBucket) at " +
                             env.src_url + " (srcUrl) cannot be used"),
            std::string::npos)
      << refused.err;

  seed(2);
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string metrics = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  auto watched = conf(env.src_url);
  watched["metricsAddress"] = metrics;
  write_conf(watched);
  const auto run = run_vantu({"start"}, dir);
  ::close(taken);
  EXPECT_NE(run.err.find("vantu: the metrics cannot be served on " + metrics + " (metricsAddress): "),
            std::string::npos)
      << run.err;
  EXPECT_NE(read_file(dir / "migration_results.txt").find("migration completed"), std::string::npos)
      << "the run goes on without its metrics";
}

TEST_F(Console, ASecondStartWhileARunGoesOnRefusesAndTouchesNothing) {
  seed(3);
  // Every source answer comes late, so the first run stays in its bucket check.
  const auto slow_source = stalling_proxy(env.src_url, 8000);
  ASSERT_TRUE(slow_source.proxy);
  write_conf(conf(slow_source.url));

  const pid_t first = ::fork();
  if (first == 0) {
    if (::chdir(dir.c_str()) != 0) _exit(127);
    auto args = isolated_start();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  ASSERT_TRUE(wait_until([&] { return lock_is_held(); }, std::chrono::seconds(10)));
  const auto before = snapshot();

  const auto second = run_program(isolated_start(), dir);
  EXPECT_EQ(second.out, "");
  EXPECT_NE(second.err.find("another `vantu start` (process 1) is running in"), std::string::npos) << second.err;
  EXPECT_EQ(snapshot(), before);

  // A killed run leaves nothing that blocks the next.
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  auto refused_early = conf(env.src_url);
  refused_early["processNums"] = 0;
  write_conf(refused_early);
  const auto third = run_program(isolated_start(), dir);
  EXPECT_EQ(third.err.find("another"), std::string::npos) << third.err;
  EXPECT_NE(third.out.find("The number of processes parameter is invalid"), std::string::npos) << third.out;
}

}  // namespace
