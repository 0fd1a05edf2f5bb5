// Debian's Prometheus server scraping a live run of the built binary on
// loopback, and the run's bandwidth limit slowing it down meanwhile.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "backend/write_args.h"
#include "common/utils.h"
#include "support/http_get.h"
#include "support/http_stub.h"
#include "support/run_binary.h"
#include "support/source_run.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrometheus = "/usr/bin/prometheus";


// Binds a loopback socket only to learn a port number, then closes it. Nothing holds the port once
// this returns, so callers should put it to use soon.
int free_loopback_port() {
  int port = 0;
  ::close(bind_loopback(-1, port));
  return port;
}

// A Prometheus server of its own: a generated configuration that scrapes
// `target` every second, a temporary storage folder, a free loopback port.
class PrometheusServer {
 public:
  // The arguments are all built as strings before the fork, so the child only has to open the log,
  // redirect its output and exec.
  PrometheusServer(const fs::path& dir, const std::string& target) : port_(free_loopback_port()) {
    const fs::path config = dir / "prometheus.yml";
    std::ofstream(config) << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                             "scrape_configs:\n  - job_name: vantu\n    static_configs:\n      - targets: ['"
                          << target << "']\n";
    const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
    const std::string config_arg = "--config.file=" + config.string();
    const std::string storage = "--storage.tsdb.path=" + (dir / "prometheus-data").string();
    const std::string log = (dir / "prometheus.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Both output streams go to this log, which the test prints when the server doesn't get
      // ready or no sample arrives.
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execl(kPrometheus, kPrometheus, config_arg.c_str(), storage.c_str(), listen.c_str(), nullptr);
      // Reached only when exec fails. _exit ends the child without running the exit handlers or
      // flushing the stdio buffers it copied from the test process.
      _exit(127);
    }
  }
  // Waits for the server to exit after SIGTERM, so it leaves no zombie and no longer writes to its
  // storage folder once this returns.
  ~PrometheusServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  bool wait_ready() const {
    return wait_until([this] { return http_get(url("/-/ready")).first == 200; }, std::chrono::seconds(30),
                      std::chrono::milliseconds(250));
  }

  // The value of the first series that `query` gives now; nullopt when none.
  std::optional<double> query(const std::string& query) const {
    // A query holds braces, quotes and equals signs, which can't stand raw in a URL: {job="vantu"}
    // becomes %7Bjob%3D%22vantu%22%7D. The escaped copy belongs to curl and is freed once the
    // request is done.
    CURL* h = curl_easy_init();
    char* escaped = curl_easy_escape(h, query.c_str(), static_cast<int>(query.size()));
    const auto [status, body] = http_get(url("/api/v1/query?query=") + escaped);
    curl_free(escaped);
    curl_easy_cleanup(h);
    if (status != 200) return std::nullopt;
    // With exceptions off, a malformed body gives a discarded value, which fails the is_object
    // check below and ends as nullopt.
    const auto answer = nlohmann::json::parse(body, nullptr, false);
    if (!answer.is_object() || answer.value("status", "") != "success") return std::nullopt;
    const auto& result = answer["data"]["result"];
    if (!result.is_array() || result.empty()) return std::nullopt;
    // Prometheus gives a sample as a pair of timestamp and value, with the value as a string,
    // hence stod.
    return std::stod(result[0]["value"][1].get<std::string>());
  }

 private:
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  int port_;
  pid_t pid_ = -1;
};

class MetricsScrape : public SourceRunToRgw {};

TEST_F(MetricsScrape, PrometheusScrapesALiveRunThroughTheMetricsAddress) {
  if (::access(kPrometheus, X_OK) != 0) GTEST_SKIP() << kPrometheus << " is not installed (Debian package prometheus)";
  constexpr int kObjects = 24;
  const std::string body(256 * 1024, 'm');
  for (int i = 0; i < kObjects; ++i)
    source_store->upload("metrics/" + std::to_string(i), body, WriteArgs{.content_md5 = content_md5(body)});

  // Chosen before either process starts, since the server's scrape target and the run's
  // metricsAddress must name the same port.
  const std::string target = "127.0.0.1:" + std::to_string(free_loopback_port());
  PrometheusServer prometheus(dir, target);
  ASSERT_TRUE(prometheus.wait_ready()) << read_file(dir / "prometheus.log");

  // 6 MiB at 1 MB/s: the run lasts several scrapes.
  nlohmann::json config = conf("S3", env.src_url, env.access_key, env.secret_key);
  config.update({{"metricsAddress", target}, {"bandwidthLimit(MB/s)", 1}, {"logLevel", "ERROR"}});
  std::ofstream(dir / "migration.conf") << config.dump();
  const pid_t run = start_vantu_in_background(dir);
  std::optional<double> finished, limit;
  // Up to 240 polls, 250 ms apart, so at least 60 seconds. No sample yet and a sample of 0 both
  // keep it polling.
  for (int i = 0; i < 240 && !(finished && *finished > 0); ++i) {
    // WNOHANG gives 0 while the run is alive; its pid means it has ended and is already reaped.
    if (::waitpid(run, nullptr, WNOHANG) == run) FAIL() << "the run ended before Prometheus saw an object finish";
    finished = prometheus.query("vantu_objects_total{outcome=\"finished\",job=\"vantu\"}");
    limit = prometheus.query("vantu_bandwidth_limit_bytes");
    ::usleep(250000);
  }
  // Blocks until the run ends, so that the results file is read only afterwards.
  int status = 0;
  ::waitpid(run, &status, 0);
  ASSERT_TRUE(finished) << read_file(dir / "prometheus.log");
  EXPECT_GT(*finished, 0);
  // The sample was taken mid-run, so any count from 1 to 24 is right here; the full count is
  // checked in the results file.
  EXPECT_LE(*finished, kObjects);
  ASSERT_TRUE(limit);
  // The configured 1 MB/s is exported in bytes: 1 * 1024 * 1024.
  EXPECT_EQ(*limit, 1048576);

  std::ifstream results(dir / "migration_results.txt");
  std::string line;
  std::getline(results, line);
  EXPECT_NE(line.find("finished nums: " + std::to_string(kObjects) + " |"), std::string::npos) << line;
}

}  // namespace
