// Whole runs of the built binary against the local RADOS Gateway: every
// enumeration mode, retry runs, listing failures and resuming after a kill.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "backend/s3/nuv_service.h"
#include "cli/process_sweep.h"
#include "common/utils.h"
#include "migration/outage_breaker.h"
#include "support/fault_proxy/fault_proxy.h"
#include "support/http_stub.h"
#include "support/rgw_bucket_pair.h"
#include "support/run_binary.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;

namespace {

class EndToEnd : public RgwBucketPairInDir {
 protected:

  nlohmann::json conf(const nlohmann::json& extra = nlohmann::json::object()) const {
    nlohmann::json c = {{"srcType", "S3"}, {"srcUrl", env.src_url}, {"srcAccessKey", env.access_key},
                        {"srcSecretKey", env.secret_key}, {"srcBucket", src_bucket}, {"destUrl", env.nuv_url},
                        {"destAccessKey", env.access_key}, {"destSecretKey", env.secret_key},
                        {"destBucket", dest_bucket}, {"srcMigrationType", "Bucket"}, {"destPrefix", ""},
                        {"objectStorageClass", ""}, {"objectAcl", ""}, {"migrationBeforeModified", ""},
                        {"migrationAfterModified", ""}, {"multipartSize(megabytes)", 5}, {"processNums", 2},
                        {"threadNums", 4}, {"logLevel", "DEBUG"}};
    c.update(extra);
    return c;
  }

  RunOutput start(const nlohmann::json& c) {
    std::ofstream(dir / "migration.conf") << c.dump();
    return run_vantu({"start"}, dir);
  }
  std::string last_result() {
    std::ifstream in(dir / "migration_results.txt");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last;
  }

  void seed(const std::vector<std::string>& keys, int threads = 8) {
    std::vector<std::thread> pool;
    std::atomic<size_t> next{0};
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        for (size_t i; (i = next++) < keys.size();) {
          const std::string body = "body of " + keys[i];
          source_store->upload(keys[i], body, WriteArgs{.content_md5 = content_md5(body)});
        }
      });
    for (auto& t : pool) t.join();
  }

  std::set<std::string> dest_keys() {
    std::set<std::string> keys;
    std::optional<std::string> marker = "";
    for (;;) {
      const auto page = dest_store->list_objects(marker, 1000, "");
      if (!page.ok()) break;
      keys.insert(page.value().keys.begin(), page.value().keys.end());
      if (!page.value().is_truncated || page.value().keys.empty()) break;
      marker = page.value().keys.back();
    }
    return keys;
  }

  std::vector<fs::path> files_matching(const std::string& part) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(part) != std::string::npos) found.push_back(e.path());
    return found;
  }

  std::string log_of(pid_t pid) const { return logs_before.text_of(pid); }

  // Starts `vantu start` in `dir` without waiting for it.
  pid_t start_in_background() { return start_vantu_in_background(dir); }

  static std::vector<long> workers_of(pid_t pid) {
    std::vector<long> workers;
    for (const auto& p : list_processes())
      if (p.ppid == pid && p.name == "vantu") workers.push_back(p.pid);
    return workers;
  }

  // Agent marker files of the run of scheduler `pid`.
  size_t markers(pid_t pid) const {
    std::error_code ec;
    size_t n = 0;
    const fs::path agents = dir / "BreakPoint" / std::to_string(pid) / "Agent";
    for (auto it = fs::directory_iterator(agents, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }

  const LogFolderBefore logs_before;
};

// The groups of a summary line, the whole line first; empty for any other
// line. Texts of their own, so that the line may be a temporary.
std::vector<std::string> summary_of(const std::string& line) {
  static const std::regex re(
      R"(bucket: \[(.*)\] migration (completed|interrupted) \| migration start time: \S+ \S+ \| migration end time: )"
      R"(\S+ \S+ \| scanned nums: (\d+) \| ignored nums: (\d+) \| failed nums: (\d+) \| finished nums: (\d+) \| )"
      R"(migration size: (\S+))");
  std::smatch m;
  std::regex_match(line, m, re);
  return {m.begin(), m.end()};
}

// The closing log line with the counter's tallies: ignored, failed, finished, size.
std::vector<std::string> counter_line_of(const std::string& log) {
  static const std::regex re(
      R"(Information from the counter, ignored_nums: (\d+), failed_nums: (\d+), finished_nums: (\d+), )"
      R"(finished_size: (\S+))");
  std::smatch m;
  std::regex_search(log, m, re);
  return {m.begin(), m.end()};
}

int64_t tried_of(const std::vector<std::string>& summary) {
  return std::stoll(summary[4]) + std::stoll(summary[5]) + std::stoll(summary[6]);
}

TEST_F(EndToEnd, FolderPrefixAndBucketModesCopyWhatTheyName) {
  seed({"a/1", "a/2", "a/b/3", "ab/4", "b/5", "c/6", "top"});
  auto r = start(conf({{"srcMigrationType", "Folder"}, {"srcMigrateFolder", {"a", "a/", ""}}, {"destPrefix", "f/"}}));
  EXPECT_EQ(r.out, "");
  auto m = summary_of(last_result());
  ASSERT_FALSE(m.empty()) << last_result();
  EXPECT_EQ(m[2], "completed");
  EXPECT_EQ(m[6], "3");
  EXPECT_EQ(dest_keys(), (std::set<std::string>{"f/a/1", "f/a/2", "f/a/b/3"}));
  EXPECT_FALSE(fs::exists(dir / "BreakPoint"));

  r = start(conf({{"srcMigrationType", "Prefix"}, {"srcMigratePrefix", {"b", "c/"}}, {"destPrefix", "p/"}}));
  EXPECT_EQ(summary_of(last_result())[6], "2") << last_result();

  r = start(conf());
  m = summary_of(last_result());
  EXPECT_EQ(m[3], "7");
  EXPECT_EQ(m[6], "7");
  EXPECT_EQ(dest_keys().size(), 12u);

  // A second run that may not overwrite ignores everything; nothing fails,
  // so no record file appears.
  r = start(conf({{"conflictMode", "IGNORE"}, {"enableConsistencyCheck", "True"}}));
  m = summary_of(last_result());
  EXPECT_EQ(m[4], "7");
  EXPECT_EQ(m[6], "0");
  EXPECT_TRUE(files_matching("Failure").empty());
  EXPECT_TRUE(files_matching("Inconsistent").empty());

  r = start(conf({{"srcMigrationType", "Prefix"}, {"srcMigratePrefix", {"", ""}}}));
  EXPECT_EQ(last_result(), "bucket: " + dest_bucket +
                               " | The migration folder or files or prefix item can not fill in only blank characters.");
}

TEST_F(EndToEnd, KeyListFilesBatchPerFileAndFailuresAreRetried) {
  std::ofstream list(dir / "keys.txt");
  for (int i = 0; i < 2500; ++i) list << (i % 250 == 0 ? "" : "k/" + std::to_string(i)) << (i % 2 ? "\r\n" : "\n");
  list.close();
  std::ofstream(dir / "more.txt") << "k/1\rk/2\r";
  seed({"k/1", "k/2", "k/3"});
  auto r = start(conf({{"srcMigrationType", "Files"}, {"srcMigrateFiles", {"keys.txt", "more.txt", "absent.txt"}},
                       {"processNums", 2}, {"threadNums", 16}, {"taskNums", 1}}));
  auto m = summary_of(last_result());
  ASSERT_FALSE(m.empty()) << last_result();
  EXPECT_EQ(m[2], "completed");
  EXPECT_EQ(m[3], "2492");
  EXPECT_EQ(m[6], "5");
  EXPECT_EQ(m[5], "2487");
  const std::string log = log_of(r.pid);
  for (const char* count : {"1000", "490", "2"})
    EXPECT_NE(log.find(std::string("number of distributed objects: ") + count), std::string::npos) << count;
  EXPECT_NE(log.find("The file: absent.txt does not exist"), std::string::npos);

  const auto failures = files_matching("S3_NUV_Migration_Failure_");
  ASSERT_EQ(failures.size(), 1u);
  const std::string failure_name = failures[0].filename().string();
  const std::string failure_lines = read_file(failures[0]);
  EXPECT_EQ(std::count(failure_lines.begin(), failure_lines.end(), '\n'), 2487);

  // A retry run takes the failed keys back; two of them exist by now.
  seed({"k/10", "k/11"});
  r = start(conf({{"failRetryMode", "True"}, {"retryFailFiles", {failure_name, ""}}}));
  m = summary_of(last_result());
  ASSERT_FALSE(m.empty()) << last_result();
  EXPECT_EQ(m[3], "2487");
  EXPECT_EQ(m[6], "2");
  EXPECT_TRUE(dest_keys().count("k/11"));

  r = start(conf({{"failRetryMode", "True"}, {"retryFailFiles", {failure_name, "S3_NUV_Scan_Failure_x.txt"}}}));
  EXPECT_EQ(last_result(), "bucket: " + dest_bucket +
                               " | Cannot use retry mode to resolve list errors as Scan Failure file "
                               "S3_NUV_Scan_Failure_x.txt");
}

// A key-list file that exists but cannot be read is no file to skip: the run
// ends as interrupted and keeps its breakpoint. A key that is no UTF-8 goes
// through a failure record and a retry run as the very same bytes.
TEST_F(EndToEnd, UnreadableListsInterruptAndOddKeysRoundTrip) {
  seed({"k/1"});
  fs::create_directory(dir / "folder.txt");
  auto r = start(conf({{"srcMigrationType", "Files"}, {"srcMigrateFiles", {"folder.txt"}}}));
  auto m = summary_of(last_result());
  ASSERT_FALSE(m.empty()) << last_result();
  EXPECT_EQ(m[2], "interrupted");
  EXPECT_NE(log_of(r.pid).find("[sync_files], error msg: "), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "BreakPoint" / "Spid"));

  const std::string odd = "odd/\xff\xfe-\xc3";
  std::ofstream(dir / "keys.txt", std::ios::binary) << "k/1\n" << odd << "\n";
  r = start(conf({{"srcMigrationType", "Files"}, {"srcMigrateFiles", {"keys.txt"}}}));
  m = summary_of(last_result());
  ASSERT_FALSE(m.empty()) << last_result();
  EXPECT_EQ(m[2], "completed");
  EXPECT_EQ(m[5], "1");
  const auto first = files_matching("S3_NUV_Migration_Failure_");
  ASSERT_EQ(first.size(), 1u);
  const std::string line = read_file(first[0]);
  EXPECT_EQ(line.rfind("{\"Key\": \"odd/\\udcff\\udcfe-\\udcc3\", ", 0), 0u) << line;

  r = start(conf({{"failRetryMode", "True"}, {"retryFailFiles", {first[0].filename().string()}}}));
  ASSERT_EQ(summary_of(last_result())[5], "1") << last_result();
  auto all = files_matching("S3_NUV_Migration_Failure_");
  ASSERT_EQ(all.size(), 2u);
  const fs::path second = all[0] == first[0] ? all[1] : all[0];
  EXPECT_EQ(read_file(second).substr(0, 40), line.substr(0, 40)) << "the retry asked for another key";
}

TEST_F(EndToEnd, ListingFailureInterruptsAndKeepsTheBreakpoint) {
  // A source whose second listing page always fails.
  std::atomic<int> listings{0};
  HttpStub source([&](const std::string& head) {
    const std::string line = head.substr(0, head.find("\r\n"));
    if (line.rfind("HEAD ", 0) == 0) return HttpStub::answer(200, "");
    if (line.find("marker=p%2Fk999") != std::string::npos)
      return HttpStub::answer(403, "", "<Error><Code>AccessDenied</Code><Message>denied</Message></Error>");
    ++listings;
    return HttpStub::answer(
        200, "",
        "<ListBucketResult><IsTruncated>true</IsTruncated><NextMarker>p/k999</NextMarker>"
        "<Contents><Key>p/k1</Key><LastModified>2024-05-01T10:20:30.000Z</LastModified><Size>1</Size></Contents>"
        "</ListBucketResult>");
  });
  auto c = conf({{"srcUrl", source.url()}, {"srcMigrationType", "Prefix"}, {"srcMigratePrefix", {"p/"}}});
  start(c);
  auto m = summary_of(last_result());
  ASSERT_FALSE(m.empty()) << last_result();
  EXPECT_EQ(m[2], "interrupted");
  EXPECT_EQ(m[3], "1");
  EXPECT_TRUE(fs::exists(dir / "BreakPoint" / "Spid"));
  const auto scan = files_matching("S3_NUV_Scan_Failure_");
  ASSERT_EQ(scan.size(), 1u);
  EXPECT_EQ(read_file(scan[0]), "{\"Key\": \"p/k999\", \"Errmsg\": \"Source list objs error\"}\n");
}

// NextMarkers that would restart or repeat the listing: an empty one after
// keys continues from the last key, one behind the page's keys too; a
// truncated page that offers nothing to continue from ends the listing as
// interrupted instead of listing forever.
TEST_F(EndToEnd, ListingMarkersThatCannotAdvanceNeverLoop) {
  std::atomic<int> listings{0};
  auto page = [](const std::vector<std::string>& keys, const std::string& next_marker) {
    std::string xml = "<ListBucketResult><IsTruncated>true</IsTruncated><NextMarker>" + next_marker + "</NextMarker>";
    for (const auto& k : keys)
      xml += "<Contents><Key>" + k + "</Key><LastModified>2024-05-01T10:20:30.000Z</LastModified><Size>1</Size></Contents>";
    return HttpStub::answer(200, "", xml + "</ListBucketResult>");
  };
  HttpStub source([&](const std::string& head) {
    const std::string line = head.substr(0, head.find("\r\n"));
    if (line.rfind("HEAD ", 0) == 0) return HttpStub::answer(200, "");
    // The start's emptiness probe lists without a prefix.
    if (line.find("prefix=p%2F") == std::string::npos) return page({"p/a"}, "");
    // Bounded, so that a client that loops still ends the run.
    if (++listings > 10) return HttpStub::answer(200, "", "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>");
    if (line.find("marker=p%2Fb") != std::string::npos) return page({"p/c"}, "p/a");
    if (line.find("marker=p%2Fc") != std::string::npos) return page({}, "");
    return page({"p/a", "p/b"}, "");
  });
  start(conf({{"srcUrl", source.url()}, {"srcMigrationType", "Prefix"}, {"srcMigratePrefix", {"p/"}}}));
  const std::string summary = last_result();
  const auto m = summary_of(summary);
  ASSERT_FALSE(m.empty()) << summary;
  EXPECT_EQ(listings, 3);
  EXPECT_EQ(m[2], "interrupted");
  EXPECT_EQ(m[3], "3");
  EXPECT_TRUE(fs::exists(dir / "BreakPoint" / "Spid"));
  const auto scan = files_matching("S3_NUV_Scan_Failure_");
  ASSERT_EQ(scan.size(), 1u);
  EXPECT_EQ(read_file(scan[0]), "{\"Key\": \"p/c\", \"Errmsg\": \"Source list objs error\"}\n");
}

// A listing that never moves on ends the run as interrupted, the cause in
// its log: markers longer than any key, or truncated pages without a key
// that go on without end. The breakpoint stays before every key not done.
TEST_F(EndToEnd, AListingThatDoesNotMoveOnInterruptsTheRunNamingWhy) {
  const struct {
    const char* name;
    std::string next_marker;  // of every page after the first; "+" makes one longer each page
    const char* cause;
  } cases[] = {
      {"long marker", "p/" + std::string(1100, 'x'), "a marker of 1102 bytes, longer than any key"},
      {"empty pages", "+", "1000 truncated pages in a row without a key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> listings{0};
    HttpStub source([&](const std::string& head) {
      const std::string line = head.substr(0, head.find("\r\n"));
      if (line.rfind("HEAD ", 0) == 0) return HttpStub::answer(200, "");
      // The start's emptiness probe lists without a prefix.
      if (line.find("prefix=p%2F") == std::string::npos)
        return HttpStub::answer(200, "", "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>p/a</Key>"
                                         "<LastModified>2024-05-01T10:20:30.000Z</LastModified><Size>1</Size>"
                                         "</Contents></ListBucketResult>");
      const int n = listings++;
      if (n > 3000) return HttpStub::answer(200, "", "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>");
      const std::string marker = c.next_marker == "+" ? "p/" + std::to_string(100000 + n) : c.next_marker;
      return HttpStub::answer(200, "", "<ListBucketResult><IsTruncated>true</IsTruncated><NextMarker>" + marker +
                                           "</NextMarker></ListBucketResult>");
    });
    const auto r = start(conf({{"srcUrl", source.url()}, {"srcMigrationType", "Prefix"}, {"srcMigratePrefix", {"p/"}}}));
    const auto m = summary_of(last_result());
    ASSERT_FALSE(m.empty()) << last_result();
    EXPECT_EQ(m[2], "interrupted");
    EXPECT_LT(listings.load(), 1100);
    EXPECT_NE(log_of(r.pid).find(std::string("The listing of the source stops, the migration is interrupted: "
                                             "the source answered ") + c.cause),
              std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "BreakPoint" / "Spid"));
  }
}

// A key holding a NUL (written "&#0;" in the listing) cannot be named in a
// request: it is recorded by its own name, and no other object (the key cut
// at the NUL) is copied in its place.
TEST_F(EndToEnd, AKeyHoldingNulIsRecordedNeverCut) {
  seed({"n", "nul", "z"});
  FaultProxy::Options o;
  o.upstream_port = std::stoi(env.src_url.substr(env.src_url.rfind(':') + 1));
  o.answers = AnswerMode::kNulKey;
  FaultProxy proxy(o);
  std::string error;
  ASSERT_TRUE(proxy.start(error)) << error;
  start(conf({{"srcUrl", "http://127.0.0.1:" + std::to_string(proxy.port())}}));
  const auto m = summary_of(last_result());
  ASSERT_FALSE(m.empty()) << last_result();
  EXPECT_EQ(m[2], "completed");
  EXPECT_EQ(m[5], "1") << "failed";
  EXPECT_EQ(m[6], "3") << "finished";
  EXPECT_EQ(dest_keys(), (std::set<std::string>{"n", "nul", "z"}));
  const auto failures = files_matching("S3_NUV_Migration_Failure_");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(read_file(failures[0]), "{\"Key\": \"n\\u0000ul\", \"Errmsg\": \"The key holds a NUL character, which "
                                    "no request can name; the object was not copied\"}\n");
}

TEST_F(EndToEnd, AKilledRunResumesAndLosesNothing) {
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back("r/" + std::to_string(100000 + i));
  seed(keys, 16);
  std::ofstream(dir / "migration.conf")
      << conf({{"processNums", 2}, {"threadNums", 8}, {"taskNums", 2}, {"logLevel", "ERROR"}}).dump();

  const pid_t pid = start_in_background();
  // Once both workers have finished a batch (each has its marker file), kill
  // the main process outright in the middle of the third batch.
  wait_until([&] { return markers(pid) >= 2; }, std::chrono::seconds(60));
  const std::vector<long> workers = workers_of(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Workers die with their scheduler: an orphan would copy keys whose
  // outcome nobody records.
  auto alive = [&] {  // a zombie waiting for its new parent to reap it is dead
    size_t n = 0;
    for (const long w : workers) {
      const std::string stat = read_file("/proc/" + std::to_string(w) + "/stat");
      const auto close = stat.rfind(')');
      n += close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    }
    return n;
  };
  wait_until([&] { return alive() == 0; }, std::chrono::seconds(3));
  EXPECT_EQ(alive(), 0u) << "workers outlived their scheduler";
  ASSERT_EQ(markers(pid), 2u);
  const size_t copied_before = dest_keys().size();
  ASSERT_GT(copied_before, 0u);
  ASSERT_LT(copied_before, keys.size()) << "the run finished before it could be interrupted";
  ASSERT_TRUE(fs::exists(dir / "BreakPoint" / "Spid"));
  EXPECT_EQ(last_result(), "");

  // The next start resumes from the breakpoint.
  EXPECT_EQ(workers.size(), 2u);
  const auto r = run_vantu({"start"}, dir);
  const auto m = summary_of(last_result());
  ASSERT_FALSE(m.empty()) << last_result();
  EXPECT_EQ(m[2], "completed");
  EXPECT_LT(std::stoi(m[3]), 3000) << "the second run listed everything again";
  EXPECT_EQ(m[5], "0");
  EXPECT_EQ(dest_keys(), std::set<std::string>(keys.begin(), keys.end()));
  EXPECT_FALSE(fs::exists(dir / "BreakPoint"));
  const auto sample = dest_store->download("r/101234", 16);
  ASSERT_EQ(sample.state, 0);
  EXPECT_EQ(sample.value(), "body of r/101234");
}

// A worker killed in the middle of its batch: the batch's keys all count as
// failed, once, in the summary and in the counter alike, and every one of
// them is recorded.
TEST_F(EndToEnd, AWorkerKilledMidBatchIsCountedOnce) {
  std::vector<std::string> keys;
  for (int i = 0; i < 2000; ++i) keys.push_back("w/" + std::to_string(100000 + i));
  seed(keys, 16);
  std::ofstream(dir / "migration.conf")
      << conf({{"processNums", 2}, {"threadNums", 4}, {"taskNums", 2}, {"logLevel", "INFO"}}).dump();
  const pid_t pid = start_in_background();
  // Both workers start on a batch of their own; once some keys are copied,
  // each is in the middle of its first one.
  wait_until([&] { return dest_keys().size() >= 200; }, std::chrono::seconds(30));
  const auto workers = workers_of(pid);
  ASSERT_EQ(workers.size(), 2u);
  ::kill(static_cast<pid_t>(workers[0]), SIGKILL);
  ::waitpid(pid, nullptr, 0);

  const auto m = summary_of(last_result());
  ASSERT_FALSE(m.empty()) << last_result();
  EXPECT_EQ(m[2], "completed");
  ASSERT_GT(std::stoi(m[5]), 0) << "no batch was lost";
  const std::string log = log_of(pid);
  const auto counted = counter_line_of(log);
  ASSERT_FALSE(counted.empty()) << log;
  EXPECT_EQ(counted[1], m[4]) << "ignored";
  EXPECT_EQ(counted[2], m[5]) << "failed";
  EXPECT_EQ(counted[3], m[6]) << "finished";
  EXPECT_EQ(counted[4], m[7]) << "size";
  EXPECT_EQ(tried_of(m), 2000);

  const auto failures = files_matching("S3_NUV_Migration_Failure_");
  ASSERT_EQ(failures.size(), 1u);
  const std::string records = read_file(failures[0]);
  EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), std::stoi(m[5]));
}

// The destination stops answering in the middle of a run: the run stops
// after a streak of objects that could not reach it, well before it has
// tried every object, keeps its breakpoint, and the run started again once
// the destination is back copies everything.
TEST_F(EndToEnd, ADestinationThatStopsAnsweringInterruptsTheRunUntilItIsBack) {
  constexpr int kKeys = 4000;
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back("d/" + std::to_string(100000 + i));
  seed(keys, 16);
  auto front = [&](int port) {
    FaultProxy::Options o;
    o.listen_port = port;
    o.upstream_port = std::stoi(env.nuv_url.substr(env.nuv_url.rfind(':') + 1));
    auto proxy = std::make_unique<FaultProxy>(o);
    std::string error;
    EXPECT_TRUE(proxy->start(error)) << error;
    return proxy;
  };
  auto destination = front(0);
  const std::string dest_url = "http://127.0.0.1:" + std::to_string(destination->port());
  std::ofstream(dir / "migration.conf")
      << conf({{"destUrl", dest_url}, {"processNums", 2}, {"threadNums", 16}, {"taskNums", 2}, {"logLevel", "INFO"}})
             .dump();
  const pid_t pid = start_in_background();
  // Gone once both workers have finished a batch, so that a resume can
  // start past them.
  wait_until([&] { return markers(pid) >= 2; }, std::chrono::seconds(60));
  ASSERT_EQ(markers(pid), 2u);
  const int port = destination->port();
  destination->stop();
  int status = 0;
  if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    FAIL() << "the run went on for a minute without its destination";
  }

  auto m = summary_of(last_result());
  ASSERT_FALSE(m.empty()) << last_result();
  EXPECT_EQ(m[2], "interrupted");
  EXPECT_GE(std::stoi(m[5]), OUTAGE_OBJECTS);
  EXPECT_LT(tried_of(m), kKeys - 500) << "the run tried on without its destination";
  EXPECT_TRUE(fs::exists(dir / "BreakPoint" / "Spid"));
  EXPECT_NE(log_of(pid).find("The endpoint " + dest_url + " gave no answer for the last " +
                             std::to_string(OUTAGE_OBJECTS) + " objects, the migration is interrupted"),
            std::string::npos);

  // Back again: the next run resumes past the batches already done and
  // copies every key the first run did not.
  destination = front(port);
  run_vantu({"start"}, dir);
  m = summary_of(last_result());
  ASSERT_FALSE(m.empty()) << last_result();
  EXPECT_EQ(m[2], "completed");
  EXPECT_LT(std::stoi(m[3]), kKeys) << "the second run listed everything again";
  EXPECT_EQ(dest_keys(), std::set<std::string>(keys.begin(), keys.end()));
  EXPECT_FALSE(fs::exists(dir / "BreakPoint"));
}

TEST_F(EndToEnd, InfoShowsALiveRunAndThenItsResult) {
  std::vector<std::string> keys;
  for (int i = 0; i < 1500; ++i) keys.push_back("live/" + std::to_string(i));
  seed(keys, 16);
  std::ofstream(dir / "migration.conf") << conf({{"processNums", 1}, {"threadNums", 2}, {"logLevel", "ERROR"}}).dump();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) _exit(127);
    ::execl(VANTU_BINARY, VANTU_BINARY, "start", nullptr);
    _exit(127);
  }
  static const std::regex live(
      R"(Query time: [\d.]+s, Migration time: (\d+)s, Scanned nums: (\d+), Ignored nums: 0, Failed nums: 0, )"
      R"(Finished nums: (\d+), Finished size: \S+, Download rate: \S+/s, Upload rate: \S+/s\n)");
  int live_answers = 0;
  long last_finished = 0;
  for (int i = 0; i < 600; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    std::smatch m;
    const std::string out = run_vantu({"info"}, dir).out;
    if (std::regex_match(out, m, live)) {
      ++live_answers;
      const long finished = std::stol(m[3]);
      EXPECT_GE(finished, last_finished);
      EXPECT_LE(finished, std::stol(m[2]));
      last_finished = finished;
    }
    ::usleep(200000);
  }
  ::waitpid(pid, nullptr, 0);
  EXPECT_GT(live_answers, 0);
  const auto m = summary_of(last_result());
  ASSERT_FALSE(m.empty()) << last_result();
  EXPECT_EQ(m[6], "1500");
  EXPECT_LE(last_finished, 1500);
  // Once the run is over, info shows its result line.
  EXPECT_NE(run_vantu({"info"}, dir).out.find(last_result()), std::string::npos);
}

TEST_F(EndToEnd, AnInterruptLeavesALineWithoutResult) {
  std::vector<std::string> keys;
  for (int i = 0; i < 400; ++i) keys.push_back("int/" + std::to_string(i));
  seed(keys, 16);
  std::ofstream(dir / "migration.conf") << conf({{"processNums", 1}, {"threadNums", 1}, {"logLevel", "ERROR"}}).dump();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) _exit(127);
    ::setpgid(0, 0);  // its own group, so the interrupt reaches the whole run as from a terminal
    ::execl(VANTU_BINARY, VANTU_BINARY, "start", nullptr);
    _exit(127);
  }
  wait_until([&] { return dest_keys().size() >= 20; }, std::chrono::seconds(10));
  ::kill(-pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(last_result(), "bucket: " + dest_bucket + " | None");
  EXPECT_TRUE(fs::exists(dir / "BreakPoint" / "Spid"));
}

}  // namespace
