// What an operator sees on the console of real runs: the live line on a
// terminal, and one run per working folder.
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "backend/write_args.h"
#include "common/utils.h"
#include "support/fault_proxy/fault_proxy.h"
#include "support/rgw_bucket_pair.h"
#include "support/run_binary.h"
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
  EXPECT_NE(tty.out.find("\rlisting done: 30 objects, 100% | finished 30, failed 0, ignored 0 | "), std::string::npos)
      << tty.out;
  EXPECT_NE(tty.out.find(" | last minute: 0 retries, 0 throttled"), std::string::npos) << tty.out;
  std::ifstream results(dir / "migration_results.txt");
  std::string line;
  std::getline(results, line);
  ASSERT_NE(line.find("migration completed"), std::string::npos) << line;
  EXPECT_NE(tty.out.find(line + "\r\n"), std::string::npos) << tty.out;

  // Not on a terminal: nothing beside what the run always prints.
  const auto piped = run_vantu({"start"}, dir);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out, "");
}

TEST_F(Console, ASecondStartWhileARunGoesOnRefusesAndTouchesNothing) {
  seed(3);
  // Every source answer comes late, so the first run stays in its bucket check.
  FaultProxy::Options o;
  o.upstream_port = std::stoi(env.src_url.substr(env.src_url.rfind(':') + 1));
  o.rates.stall = 1.0;
  o.stall_ms = 8000;
  FaultProxy slow_source(o);
  std::string error;
  ASSERT_TRUE(slow_source.start(error)) << error;
  write_conf(conf("http://127.0.0.1:" + std::to_string(slow_source.port())));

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
