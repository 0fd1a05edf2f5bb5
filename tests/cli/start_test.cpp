/*
 * Checks the destination probe, the layout of a results line and the `vantu start` command. The
 * probe tests call nuv_verification in this process against local stub servers. The StartCommand
 * tests put a migration.conf into a fresh folder, run the real binary there, and compare its
 * standard output, standard error, exit status, results file and log. Stubs stay in scope until
 * the run that contacts them has ended, and a LogFolderBefore is made ahead of the run whose log
 * it is asked about. Taken together the refusal tests pin an order: read the configuration, probe
 * the destination, validate, then migrate.
 */
#include <sys/file.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cli/nuv_probe.h"
#include "cli/results_writer.h"
#include "support/http_stub.h"
#include "support/run_binary.h"

namespace fs = std::filesystem;

namespace {

// The answer is the same whatever the request asks for. Status and headers are captured by value,
// because the responder outlives this call and the header text is often a temporary.
HttpStub::Responder fixed(int status, const std::string& headers) {
  return [=](const std::string&) { return HttpStub::answer(status, headers); };
}

// The header name matches in either case, but the value must hold "nuv" in lower case, so "NUV" is
// refused. The 301 row leads back to the same stub, which answers 301 for every path, so following
// it never ends in a success.
TEST(NuvProbe, AcceptsOnlyASuccessfulAnswerFromNuv) {
  struct Case {
    int status;
    std::string headers;
    bool expected;
  };
  const std::vector<Case> cases = {
      {200, "Server: nuv-gateway/1.0\r\n", true},
      {204, "server: my-nuv\r\n", true},
      {200, "Server: NUV\r\n", false},
      {200, "", false},
      {403, "Server: nuv\r\n", false},
      {301, "Server: nuv\r\nLocation: /nowhere\r\n", false},
  };
  for (const auto& c : cases) {
    HttpStub stub(fixed(c.status, c.headers));
    EXPECT_EQ(nuv_verification(stub.url()), c.expected) << c.status << " " << c.headers;
  }
}

// The target stub is built first, since its address goes into the Location header. A hop that does
// not name nuv is harmless when the final server does; a hop that names it does not help when the
// final server is plain.
TEST(NuvProbe, FollowsRedirectsAndJudgesTheFinalAnswer) {
  HttpStub target(fixed(200, "Server: nuv\r\n"));
  HttpStub redirect(fixed(302, "Server: other\r\nLocation: " + target.url() + "\r\n"));
  EXPECT_TRUE(nuv_verification(redirect.url()));
  HttpStub to_plain(fixed(200, "Server: plain\r\n"));
  HttpStub nuv_redirect(fixed(302, "Server: nuv\r\nLocation: " + to_plain.url() + "\r\n"));
  EXPECT_FALSE(nuv_verification(nuv_redirect.url()));
}

// Covers a refused connection, an address without a scheme, JSON values that are no text, and a
// scheme that is not HTTP. Each has to come back as false rather than as an exception, which would
// fail the test.
TEST(NuvProbe, RequestFailuresAreFalse) {
  EXPECT_FALSE(nuv_verification("http://127.0.0.1:" + std::to_string(closed_port()) + "/"));
  EXPECT_FALSE(nuv_verification("127.0.0.1:8080"));
  EXPECT_FALSE(nuv_verification(nlohmann::json()));
  EXPECT_FALSE(nuv_verification(12));
  EXPECT_FALSE(nuv_verification("file:///etc/passwd"));
}

// A text that already opens with the bucket in brackets goes out as it is. A missing bucket or
// message is written as None, and each line gets its newline here.
TEST(ResultsLine, PrefixesEverythingButSummaryLines) {
  EXPECT_EQ(results_line("b", "bucket: [b] summary"), "bucket: [b] summary\n");
  EXPECT_EQ(results_line("b", "Source bucket is empty"), "bucket: b | Source bucket is empty\n");
  EXPECT_EQ(results_line(std::nullopt, std::nullopt), "bucket: None | None\n");
}

// Runs `vantu start` in a fresh folder holding `conf` (unless null).
class StartCommand : public ::testing::Test {
 protected:
  // A folder per test keeps a lock or results file left by one test from changing the outcome of
  // another.
  void SetUp() override { dir = make_temp_dir(); }
  void TearDown() override { fs::remove_all(dir); }

  // JSON null stands for "write no file". The stream is a temporary that closes at the end of its
  // statement, so the whole configuration is on disk before the binary starts. A second call
  // replaces the file.
  RunOutput start_with(const nlohmann::json& conf) {
    if (!conf.is_null()) std::ofstream(dir / "migration.conf") << conf.dump();
    return run_vantu({"start"}, dir);
  }
  std::string results() { return read_file(dir / "migration_results.txt"); }

  // Passes validation as it stands, so a test changes just the key it is about. The source is a
  // loopback port where normally nothing listens, so a run that gets past every check fails there
  // instead of copying. srcType and five other keys are absent, which is why the missing keys
  // message further down lists them too.
  static nlohmann::json valid_conf(const std::string& dest_url) {
    return {{"srcAccessKey", "ak"}, {"srcSecretKey", "sk"},   {"srcBucket", "src"},
            {"srcUrl", "http://127.0.0.1:1"}, {"destAccessKey", "ak"}, {"destSecretKey", "sk"},
            {"destBucket", "dst"},  {"destUrl", dest_url},    {"destPrefix", ""},
            {"multipartSize(megabytes)", 5}, {"processNums", 2}, {"threadNums", 4}};
  }

  fs::path dir;
};

// The error carries the system's number and text, here 2 for a missing file. The exit status is 0
// even for a refusal, so a caller has to read the output to notice it. Neither a results file nor
// a log entry appears this early.
TEST_F(StartCommand, MissingConfigurationIsReportedAndNothingIsWritten) {
  const LogFolderBefore logs;
  const auto r = start_with(nullptr);
  EXPECT_EQ(r.out, "Error parsing configuration file, msg: (2, 'No such file or directory')\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(fs::exists(dir / "migration_results.txt"));
  EXPECT_FALSE(logs.written_by(r.pid));
}

// Column 3 is the "o": the "n" in column 2 could begin null, and the next letter rules that out.
// Comparing just the start leaves the rest of the parser's wording free.
TEST_F(StartCommand, UnparsableConfigurationIsReported) {
  std::ofstream(dir / "migration.conf") << "{not json";
  const auto r = run_vantu({"start"}, dir);
  EXPECT_EQ(r.out.rfind("Error parsing configuration file, msg: ('parse error at line 1, column 3", 0), 0u) << r.out;
  EXPECT_FALSE(fs::exists(dir / "migration_results.txt"));
}

TEST_F(StartCommand, ASyntaxErrorShowsNoSecret) {
  std::ofstream(dir / "migration.conf") << "{\n  \"srcAccessKey\": \"ak\",\n  \"srcSecretKey\": \"SRC-SECRET-k3y9,\n}";
  const auto r = run_vantu({"start"}, dir);
  EXPECT_EQ(r.out.rfind("Error parsing configuration file, msg: ('parse error at line 4, column 0: ", 0), 0u) << r.out;
  EXPECT_EQ((r.out + r.err).find("SECRET"), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir / "migration_results.txt"));
}

TEST_F(StartCommand, DeeplyNestedConfigurationIsRefusedNotACrash) {
  // Read as text before anything else, so a value nested this deep would be
  // walked recursively at once.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  // Written as plain text instead of through start_with, whose dump() would itself recurse once
  // per level.
  std::ofstream(dir / "migration.conf") << R"({"a": )" << deep << R"(, "destBucket": )" << deep << "}";
  const auto r = run_vantu({"start"}, dir);
  EXPECT_EQ(r.out,
            "Error parsing configuration file, msg: ('the configuration nests arrays or objects deeper than 64 "
            "levels',)\n");
  // A stack overflow would end the process by a signal, not with status 0.
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(fs::exists(dir / "migration_results.txt"));
}

// Both the missing bucket and the zero count would fail validation, so seeing the destination
// message proves that the probe comes first. The results line says None because destBucket was
// removed.
TEST_F(StartCommand, UnreachableDestinationIsRefusedBeforeValidation) {
  auto conf = valid_conf("http://127.0.0.1:" + std::to_string(closed_port()));
  conf.erase("destBucket");
  conf["processNums"] = 0;
  const auto r = start_with(conf);
  EXPECT_EQ(r.out, "Error: the destination end must be NUV.\n");
  EXPECT_EQ(results(), "bucket: None | Error: the destination end must be NUV.\n");
  EXPECT_EQ(r.status, 0);
}

// The stub passes the probe, which lets the run reach the validator. The results line is filed
// under the destination bucket, "dst", not the source's.
TEST_F(StartCommand, InvalidConfigurationIsRefusedWithTheValidatorMessage) {
  HttpStub nuv(fixed(200, "Server: nuv\r\n"));
  auto conf = valid_conf(nuv.url());
  conf["processNums"] = 0;
  const auto r = start_with(conf);
  const std::string text =
      "Error: the migration.conf configuration file is incorrect, msg: The number of processes parameter is "
      "invalid. The number of processes must be greater than 0";
  EXPECT_EQ(r.out, text + "\n");
  EXPECT_EQ(results(), "bucket: dst | " + text + "\n");
}

// The limit has to be applied while the number is still 64 bits wide; after narrowing it would
// look like an ordinary valid count.
TEST_F(StartCommand, CountsTooLargeForTheWorkersAreRefused) {
  HttpStub nuv(fixed(200, "Server: nuv\r\n"));
  auto conf = valid_conf(nuv.url());
  conf["threadNums"] = int64_t{4294967312};  // 2^32 + 16, which an int would take as 16
  const auto r = start_with(conf);
  const std::string text =
      "Error: the migration.conf configuration file is incorrect, msg: The number of threads parameter is "
      "invalid. The number of threads must be at most 2147483647";
  EXPECT_EQ(r.out, text + "\n");
  EXPECT_EQ(results(), "bucket: dst | " + text + "\n");
}

TEST_F(StartCommand, SourceTypesAreComparedExactly) {
  HttpStub nuv(fixed(200, "Server: nuv\r\n"));
  auto conf = valid_conf(nuv.url());
  conf["srcType"] = "s3";
  const auto r = start_with(conf);
  EXPECT_EQ(r.out, "Error: the source type does not support now, src type: s3\n");
  EXPECT_EQ(results(), "bucket: dst | Error: the source type does not support now, src type: s3\n");

  // An empty type is not refused as unsupported. Just that message is ruled out, because the run
  // then goes on to a source that does not answer and its later output is not the subject here.
  conf["srcType"] = "";
  const auto empty = start_with(conf);
  EXPECT_EQ(empty.out.find("does not support"), std::string::npos) << empty.out;
}

TEST_F(StartCommand, ResultsFileInTheWayIsLoggedNotShown) {
  HttpStub nuv(fixed(200, "Server: nuv\r\n"));
  auto conf = valid_conf(nuv.url());
  // A count given as text makes validation fail, so the run has a message to record while the
  // results file cannot be opened.
  conf["processNums"] = "2";
  conf["logLevel"] = "info";
  // A folder under the file's name makes opening it for writing fail with error 21, even for root,
  // whom file permissions would not stop.
  fs::create_directory(dir / "migration_results.txt");
  const LogFolderBefore logs;
  const auto r = start_with(conf);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("record"), std::string::npos) << r.out;
  const auto log = logs.text_of(r.pid);
  // The log must hold both the failed recording and the refusal itself, otherwise the refusal
  // would leave no lasting trace.
  EXPECT_NE(log.find("[INFO]"), std::string::npos);
  EXPECT_NE(log.find("Migration result record failed, error msg: (21, 'Is a directory')"), std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR]"), std::string::npos);
  EXPECT_NE(log.find("The number of processes parameter is invalid. The number of processes must be an integer"),
            std::string::npos);
}

// Each refusal also says on standard error what went wrong and what to do,
// while standard output keeps its fixed text.
TEST_F(StartCommand, EveryRefusalSaysWhyOnStandardError) {
  HttpStub nuv(fixed(200, "Server: nuv\r\n"));
  HttpStub plain(fixed(200, "Server: plain\r\n"));
  // A NUV front without any bucket.
  HttpStub no_buckets([](const std::string& head) {
    // The root path answers 200, so the probe accepts this server; a request such as "GET /src"
    // gets 404. Searching backwards from position 0 tests the start of the text only.
    return HttpStub::answer(head.rfind("GET / ", 0) == 0 ? 200 : 404, "Server: nuv\r\n");
  });
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  auto keys_left_out = valid_conf(nuv.url());
  keys_left_out.erase("srcBucket");
  keys_left_out.erase("threadNums");
  auto no_such_bucket = valid_conf(no_buckets.url());
  // Source and destination are the same stub, so the source can be reached and the missing bucket
  // is what stops the run.
  no_such_bucket["srcUrl"] = no_buckets.url();
  struct Case {
    const char* name;
    nlohmann::json conf;
    std::string out;                     // the fixed text on standard output
    std::vector<std::string> err_holds;  // the explanation
  };
  // Standard output names the first rule that failed, while standard error lists every missing
  // key. In the last row validation passes and the migration itself fails, so standard output
  // stays empty and the explanation is the one sign of failure.
  const std::vector<Case> cases = {
      {"keys left out", keys_left_out,
       "Error: the migration.conf configuration file is incorrect, msg: Fail to set source configuration in ak, sk, "
       "bucket or url.\n",
       {"lacks these keys (or gives them the wrong type): srcBucket, threadNums, srcType, srcMigrationType, "
        "objectStorageClass, objectAcl, migrationBeforeModified, migrationAfterModified",
        "`man vantu`"}},
      {"closed destination port", valid_conf(closed), "Error: the destination end must be NUV.\n",
       {"the destination endpoint " + closed + " (destUrl) could not be reached", "Connection refused"}},
      {"not a NUV server", valid_conf(plain.url()), "Error: the destination end must be NUV.\n",
       {"Server header 'plain' does not name NUV"}},
      {"bucket not found", no_such_bucket, "",
       {"the migration did not run: Source bucket error", "the bucket must exist", "/var/log/vantu/migration."}},
  };
  // The rows share one folder; each start rewrites migration.conf, and the results file is not
  // looked at.
  for (const auto& c : cases) {
    const auto r = start_with(c.conf);
    EXPECT_EQ(r.out, c.out) << c.name;
    for (const auto& part : c.err_holds) EXPECT_NE(r.err.find(part), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(StartCommand, AMisspeltKeyIsNamedWithTheKeyItResembles) {
  HttpStub nuv(fixed(200, "Server: nuv\r\n"));
  auto conf = valid_conf(nuv.url());
  conf["failRetrymode"] = "True";
  // An optional key that the program does know, so it must not be warned about.
  conf["metricsAddress"] = "127.0.0.1:9464";
  conf["processNums"] = 0;  // refused right after the warning
  const LogFolderBefore logs;
  const auto r = start_with(conf);
  const std::string warning = "migration.conf key \"failRetrymode\" is not a configuration key and is ignored; the "
                              "nearest known key is \"failRetryMode\"";
  EXPECT_NE(r.err.find("vantu: warning: " + warning), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("metricsAddress"), std::string::npos) << r.err;
  const auto log = logs.text_of(r.pid);
  EXPECT_NE(log.find(warning), std::string::npos) << log;
  // Standard output opens with the refusal, so the warning is kept out of its beginning.
  EXPECT_EQ(r.out.rfind("Error: the migration.conf configuration file is incorrect", 0), 0u) << r.out;
}

// A folder whose run still goes on is left exactly as it is.
TEST_F(StartCommand, ASecondStartInARunningFolderRefusesAndTouchesNothing) {
  HttpStub nuv(fixed(200, "Server: nuv\r\n"));
  auto refused = valid_conf(nuv.url());
  refused["processNums"] = 0;  // ends each start quickly, with a results line
  start_with(refused);  // leaves the lock file
  // Opened without O_CREAT, so the assertion fails if the first start left no lock file. A flock
  // belongs to the open file description, so the child's own open of the same file meets a
  // conflict.
  const int held = ::open((dir / "vantu.lock").c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);  // what the running start holds
  // Rewriting the content does not disturb the lock. The number is just what the message quotes;
  // the lock decides, as the last start shows by running with 4242 already written there.
  std::ofstream(dir / "vantu.lock") << "4242\n";
  // Taken after the first start, which added its own results line, so any later change comes from
  // the refused one.
  const auto before = results();

  const LogFolderBefore logs;
  const auto r = run_vantu({"start"}, dir);
  ::close(held);
  // The refusal goes to standard error alone. The message names the resolved path, hence the
  // canonical form of a folder that may lie behind a symbolic link.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("another `vantu start` (process 4242) is running in " + fs::canonical(dir).string()),
            std::string::npos)
      << r.err;
  EXPECT_EQ(results(), before);
  EXPECT_FALSE(logs.written_by(r.pid));

  // Once the holder is gone, the next start runs.
  const auto next = run_vantu({"start"}, dir);
  // Closing the descriptor released the lock, and the file left behind does not block. This start
  // is refused by validation and so changes the results file.
  EXPECT_EQ(next.err.find("another"), std::string::npos) << next.err;
  EXPECT_NE(results(), before);
}

// The configuration is read before the lock file is made, so a start in the wrong folder leaves
// nothing behind.
TEST_F(StartCommand, AStartWithoutConfigurationLeavesNoLockFile) {
  start_with(nullptr);
  EXPECT_FALSE(fs::exists(dir / "vantu.lock"));
}

// A read-only working folder, made so in a private mount namespace (the
// tests run as root, for whom permissions alone do not refuse a write).
TEST_F(StartCommand, AnUnwritableFolderIsRefusedWithTheReason) {
  HttpStub nuv(fixed(200, "Server: nuv\r\n"));
  auto conf = valid_conf(nuv.url());
  conf["processNums"] = 0;  // were the folder taken for writable, a quick refusal
  // Has to be written now, as the folder takes no more files once it is remounted in the script.
  std::ofstream(dir / "migration.conf") << conf.dump();
  const std::string d = dir.string();
  // Binding the folder onto itself gives it a mount of its own that can be made read-only without
  // touching the rest of the file system. The cd comes afterwards, because a shell already inside
  // would stay on the writable mount. $0 is the argument after the script, the file for standard
  // error. The paths stand in single quotes, so they must not contain one.
  const std::string script = "mount --bind '" + d + "' '" + d + "' && mount -o remount,bind,ro '" + d + "' '" + d +
                             "' && cd '" + d + "' && exec '" + VANTU_BINARY + "' start >/dev/null 2>\"$0\"";
  // Outside the test's folder, which cannot be written during the run; the process id keeps
  // parallel test processes apart.
  const auto err_file = fs::temp_directory_path() / ("vantu-ro-" + std::to_string(::getpid()));
  const auto r = run_program({"unshare", "-m", "sh", "-c", script, err_file.string()}, fs::temp_directory_path());
  const std::string err = read_file(err_file);
  fs::remove(err_file);
  // A refused start exits with 0, and exec passes that on, so another status is taken to mean that
  // unshare or mount was not permitted.
  if (r.status != 0) GTEST_SKIP() << "no private mount namespace here: " << r.err;
  EXPECT_NE(err.find("cannot write in the working folder " + d + " (Read-only file system)"), std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(dir / "migration_results.txt"));
}

}  // namespace
