// The run's metrics and limits in-process: requests counted where the
// client sends them, the exposition text served over loopback, and the
// limits file followed while a run goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "backend/s3/s3_client.h"
#include "migration/run_traffic.h"
#include "migration/traffic_meter.h"
#include "progress/limits_file.h"
#include "progress/metrics_server.h"
#include "progress/metrics_text.h"
#include "support/http_get.h"
#include "support/http_stub.h"
#include "support/run_binary.h"

namespace {


// Exercises the traffic figures and rate limits that a VantuCounter holds in its RunTraffic. A
// real S3Client talks to a scripted HTTP stub to fill the request counts, a MetricsServer is
// scraped to see such figures as text, and a LimitsFile is polled by hand after each edit to see
// the rates change. Each test makes its own counter, so no figures carry over.
S3Client::Settings client_of(const std::string& endpoint) {
  S3Client::Settings s;
  s.endpoint = endpoint;
  s.access_key = "ak";
  s.secret_key = "sk";
  s.connect_timeout_s = 1;
  s.read_timeout_s = 1;
  // Keeps the waits between attempts short, so that a test with retries ends quickly.
  s.backoff.base_s = 0.01;
  return s;
}

TEST(RunMetrics, ClientRequestsAreCountedByOperationStatusRetryAndThrottling) {
  auto counter = VantuCounter::create(1, 1);
  std::atomic<int> requests{0};
  HttpStub stub([&](const std::string&) {
    // Requests one and two fail and the third succeeds, so a single head_object call sends three
    // requests, two of them retries.
    switch (++requests) {
      case 1: return HttpStub::answer(503, "Retry-After: 0\r\n", "<Error><Code>SlowDown</Code></Error>");
      case 2: return HttpStub::answer(500, "", "<Error><Code>InternalError</Code></Error>");
      default:
        // A HEAD answer states the length of the body but carries none, so five bytes are
        // announced and nothing follows.
        return HttpStub::answer(200, "Content-Length: 5\r\nETag: \"abc\"\r\nLast-Modified: Wed, 01 May 2024 10:20:30 GMT\r\n");
    }
  });
  {
    // Counting lasts as long as this object lives, hence the block around the first call.
    const RequestMetering metering(*counter);
    S3Client(client_of(stub.url())).head_object("b", "k");
  }
  S3Client(client_of(stub.url())).head_object("b", "k");  // after the metering ended: not counted

  const RunTraffic& t = counter->traffic();
  const int head = RunTraffic::operation_index("HeadObject");
  EXPECT_EQ(t.requests[head][RunTraffic::status_class_index(503)], 2) << "503 and 500 are both 5xx";
  EXPECT_EQ(t.requests[head][RunTraffic::status_class_index(200)], 1);
  EXPECT_EQ(t.retries, 2);
  EXPECT_EQ(t.throttled, 1) << "a server fault is not a request to slow down";
}

TEST(RunMetrics, ScrapeServesEveryFamilyInTheTextFormat) {
  auto counter = VantuCounter::create(1, 2);
  counter->update_migration_info(0, 0, 1, 2, 3, 300);
  // The read and written bytes go to different slots, so the totals must take in both.
  counter->DownLoadPut(0, 0, 100);
  counter->UpLoadPut(0, 1, 40);
  RunTraffic& t = counter->traffic();
  // These three notes cover the label rules: the name is exported as GetObjectAcl, status 0
  // becomes the class "none", and an unknown operation is grouped under "Other".
  t.note_request("GetObjectACL", 200);
  t.note_request("PutObject", 0);
  t.note_request("SomethingNew", 404);
  // Must stay a named variable: it counts one object in flight for as long as it lives, and the
  // scrape expects 1.
  const ObjectInFlight in_flight(t);
  counter->traffic().request_rate.set_rate(25, 0);

  // Port 0 lets the system pick a free port, read back through port(). The callback uses the
  // counter by reference, so the counter is declared first and outlives the server.
  MetricsServer server({"127.0.0.1", 0}, [&] {
    RunSnapshot s = snapshot_of(*counter);
    s.start_time = 1700000000;
    s.listed_keys = 7;
    return exposition_text(s);
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const auto [status, text] = http_get(base + "/metrics");
  ASSERT_EQ(status, 200);

  std::set<std::string> lines;
  std::istringstream in(text);
  // A sample is a name, optional labels and a number. A label value holding a bare quote,
  // backslash or line break does not match.
  static const std::regex sample(R"re(([a-z_]+)(\{[a-z_]+="[^"\\\n]*"(,[a-z_]+="[^"\\\n]*")*\})? -?[0-9][0-9.e+-]*)re");
  std::set<std::string> typed;
  for (std::string line; std::getline(in, line);) {
    lines.insert(line);
    std::smatch m;
    // Takes the name that follows the seven characters of "# TYPE ". For a name of 19 characters
    // the next space is at 26, and 26 - 7 gives its length.
    if (line.rfind("# TYPE ", 0) == 0) typed.insert(line.substr(7, line.find(' ', 7) - 7));
    // An empty line is not skipped: its first character reads as the terminating zero, so it goes
    // on to the pattern and fails there.
    if (line[0] == '#') continue;
    ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
    EXPECT_TRUE(typed.count(m[1])) << "sample before its TYPE line: " << line;
  }
  for (const char* expected : {
           "vantu_start_time_seconds 1700000000",
           "vantu_run_state{state=\"listing\"} 1",
           "vantu_listed_keys_total 7",
           "vantu_objects_total{outcome=\"finished\"} 3",
           "vantu_objects_total{outcome=\"failed\"} 2",
           "vantu_objects_total{outcome=\"ignored\"} 1",
           "vantu_migrated_bytes_total 300",
           "vantu_read_bytes_total 100",
           "vantu_written_bytes_total 40",
           "vantu_objects_in_flight 1",
           "vantu_requests_total{operation=\"GetObjectAcl\",status_class=\"2xx\"} 1",
           "vantu_requests_total{operation=\"PutObject\",status_class=\"none\"} 1",
           "vantu_requests_total{operation=\"Other\",status_class=\"4xx\"} 1",
           "vantu_retries_total 0",
           "vantu_throttled_total 0",
           "vantu_requests_limit 25",
           "vantu_bandwidth_limit_bytes 0",
       })
    EXPECT_TRUE(lines.count(expected)) << expected << "\n" << text;
  EXPECT_EQ(http_get(base + "/").first, 404);
}

class LimitsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp_dir();
    path = (dir / "limits.conf").string();
    counter = VantuCounter::create(1, 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void write(const std::string& text) {
    // A new file each time, as editors save, so that the change shows.
    std::filesystem::remove(path);
    // The temporary stream closes within this statement, so the next poll sees the complete text.
    std::ofstream(path) << text;
  }
  double bandwidth() { return counter->traffic().read_bandwidth.current_rate(); }
  double requests() { return counter->traffic().request_rate.current_rate(); }

  std::filesystem::path dir;
  std::string path;
  std::unique_ptr<VantuCounter> counter;
};

TEST_F(LimitsFileTest, EditsApplyAtTheNextPollAndBadFilesChangeNothing) {
  // The configuration gives 2 MB/s, which is 2097152 bytes per second, and no request limit, which
  // reads back as rate 0.
  LimitsFile file(counter->traffic(), config::Limits{2.0, std::nullopt}, path);
  // False means that no file changed the limits, not that none are set: the checks below find the
  // configured rates in force.
  EXPECT_FALSE(file.poll()) << "no file: the configuration's limits hold";
  EXPECT_EQ(bandwidth(), 2 * 1048576.0);
  EXPECT_EQ(counter->traffic().write_bandwidth.current_rate(), 2 * 1048576.0);
  EXPECT_EQ(requests(), 0);

  write(R"({"requestsPerSecond": 40})");
  EXPECT_TRUE(file.poll());
  EXPECT_EQ(requests(), 40);
  EXPECT_EQ(bandwidth(), 2 * 1048576.0) << "a key the file lacks keeps the configuration's value";
  EXPECT_FALSE(file.poll()) << "an unchanged file is not read again";

  // Valid JSON with a value of the wrong type is refused just like text that does not parse.
  write(R"({"requestsPerSecond": "many"})");
  EXPECT_FALSE(file.poll());
  EXPECT_EQ(requests(), 40) << "a file that cannot be used leaves the limits as they were";
  write("{not json");
  EXPECT_FALSE(file.poll());
  EXPECT_EQ(requests(), 40);

  // The raw string needs its own delimiter because the key contains )" which would end a plain
  // one.
  write(R"j({"bandwidthLimit(MB/s)": 0, "requestsPerSecond": 40})j");
  EXPECT_TRUE(file.poll());
  EXPECT_EQ(bandwidth(), 0) << "0 lifts the limit";

  std::filesystem::remove(path);
  // Removing the file counts as a change, so this poll returns true, unlike the first one, which
  // never had a file.
  EXPECT_TRUE(file.poll());
  EXPECT_EQ(bandwidth(), 2 * 1048576.0) << "without the file, the configuration's limits are back";
  EXPECT_EQ(requests(), 0);
}

TEST(LimitsText, ShowsEachLimitOrNone) {
  // A whole number is shown without decimals, and an unset limit as "none".
  EXPECT_EQ(limits_text(config::Limits{50.0, std::nullopt}), "Bandwidth limit: 50 MB/s, Requests per second: none");
  EXPECT_EQ(limits_text(config::Limits{0.5, 200.0}), "Bandwidth limit: 0.5 MB/s, Requests per second: 200");
}

}  // namespace
