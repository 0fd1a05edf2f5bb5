// The progress service in-process: its reply on the wire, the hand-over
// that never leaves a server running, and loopback-only listening.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "backend/s3/nuv_service.h"
#include "backend/s3/s3_service.h"
#include "common/log.h"
#include "progress/progress_service.h"
#include "support/run_binary.h"

namespace fs = std::filesystem;

namespace {

// Runs the real progress server inside the test process and talks to it over loopback, with raw
// sockets, a generic gRPC stub or the `vantu info` command. A server test builds an idle run,
// hands its migration and start event to progress::grpc_server, sets the event, and ends the
// server with end_handover before joining its thread. Every server uses the same fixed port, so
// one test's server must be gone before the next test starts. The last test needs no server and
// checks what `info` prints from the results file in its working folder.
bool can_connect(const sockaddr* addr, socklen_t len) {
  const int fd = ::socket(addr->sa_family, SOCK_STREAM, 0);
  const bool ok = ::connect(fd, addr, len) == 0;
  ::close(fd);
  return ok;
}

bool port_open_on(const char* ipv4) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(PROGRESS_PORT);
  ::inet_pton(AF_INET, ipv4, &a.sin_addr);
  return can_connect(reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// A scheduler whose backends point nowhere: enough for the progress
// service, which reads only its counter and counts.
struct IdleRun {
  IdleRun()
      : migration(BackendSpec{}, std::make_shared<S3_Service>("a", "s", "b", "http://127.0.0.1:1"), BackendSpec{},
                  std::make_shared<NUV_Service>("a", "s", "b", "http://127.0.0.1:1"), start_event) {}
  // Declared before migration because members are built in declaration order and migration's
  // constructor is handed this event.
  OneShotEvent start_event;
  Migration migration;
};

// A channel to the progress port that tries to connect again soon after a
// refusal, so that a wait for a server just starting ends soon after it does.
std::shared_ptr<grpc::Channel> progress_channel() {
  grpc::ChannelArguments args;
  // Retries start about 20 ms apart and back off to about 100 ms, so the 5-second waits below
  // leave room for dozens of attempts. gRPC's default first delay is about a second.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 20);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 100);
  // The port is written out here, while the socket helpers use PROGRESS_PORT; the two must stay
  // equal.
  return grpc::CreateCustomChannel("127.0.0.1:8283", grpc::InsecureChannelCredentials(), args);
}

// Waits, up to a bound, until the progress server takes connections.
bool progress_server_up() {
  // WaitForConnected starts the connection attempts itself and returns false once the deadline
  // passes, so no call has to be sent.
  return progress_channel()->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

// The raw reply bytes of one GetMigrationInfo call; the call waits for a
// server that is still starting.
std::string raw_reply() {
  // The generic stub sends and receives plain byte buffers, so the reply reaches the test without
  // passing through generated message classes.
  grpc::GenericStub stub(progress_channel());
  grpc::ClientContext context;
  // Without this, a call made before the server listens would fail at once as unavailable instead
  // of waiting for the deadline.
  context.set_wait_for_ready(true);
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  // Zero bytes are a valid protobuf message in which every field has its default.
  grpc::Slice empty(std::string(""));
  grpc::ByteBuffer request(&empty, 1), response;
  grpc::Status status;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  stub.UnaryCall(&context, "/migration.MigrationInfo/GetMigrationInfo", grpc::StubOptions(), &request, &response,
                 [&](grpc::Status s) {
                   std::lock_guard lock(m);
                   status = s;
                   done = true;
                   // Notified under the lock, so the waiting function cannot return and destroy
                   // the condition variable while this call still uses it.
                   cv.notify_all();
                 });
  std::unique_lock lock(m);
  // The callback writes to locals by reference, so the function must not return before it has run.
  // The deadline bounds this wait, and the predicate covers a callback that finishes first.
  cv.wait(lock, [&] { return done; });
  // A failed call looks like an empty reply, which is why the caller asserts that there are bytes
  // before decoding.
  if (!status.ok()) return "";
  std::vector<grpc::Slice> slices;
  (void)response.Dump(&slices);
  std::string bytes;
  // A reply may be split over several slices and may hold zero bytes, so each slice is appended
  // with its length.
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return bytes;
}

TEST(ProgressService, ReplyFieldsDecodeByNumberWithAnIndependentDecoder) {
  IdleRun run;
  run.migration.start_time = 1.0;
  run.migration.scanned_objs_nums = 120;
  run.migration.vantu_counter = VantuCounter::create(1, 2);
  // The last four values are ignored 10, failed 2, finished 100 and the finished size. The reply
  // carries them in fields 3, 5, 4 and 6, and as they all differ, two swapped fields would show.
  run.migration.vantu_counter->update_migration_info(0, 0, 10, 2, 100, 1610612736);
  run.migration.vantu_counter->DownLoadPut(0, 1, 1536);
  // std::thread copies its arguments, so std::ref is needed for the server to share this run and
  // this event.
  std::thread server(progress::grpc_server, std::ref(run.migration), std::ref(run.start_event));
  run.start_event.set();
  const std::string bytes = raw_reply();
  ASSERT_FALSE(bytes.empty());

  const auto dir = make_temp_dir();
  // The temporary stream is closed at the end of the statement, so the bytes are on file before
  // protoc reads them.
  std::ofstream(dir / "reply.bin", std::ios::binary) << bytes;
  const std::string command = "protoc --decode_raw < " + (dir / "reply.bin").string() + " > " +
                              (dir / "decoded.txt").string();
  // A missing protoc or undecodable bytes give a non-zero status and stop the test here.
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string decoded = read_file(dir / "decoded.txt");
  std::filesystem::remove_all(dir);
  // The quotes belong to the check: protoc prints a number sent as text in quotes and a varint
  // without them.
  EXPECT_NE(decoded.find("2: \"120\""), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("3: \"10\""), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("4: \"100\""), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("5: \"2\""), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("6: \"1610612736\""), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("7: \"1536.0\""), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("8: \"0.0\""), std::string::npos) << decoded;

  // Listening on loopback only: none of the host's other addresses answers.
  ifaddrs* addrs = nullptr;
  ASSERT_EQ(::getifaddrs(&addrs), 0);
  for (ifaddrs* a = addrs; a; a = a->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before its family is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    auto in = *reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in.sin_addr.s_addr) >> 24) == 127) continue;
    in.sin_port = htons(PROGRESS_PORT);
    EXPECT_FALSE(can_connect(reinterpret_cast<sockaddr*>(&in), sizeof in)) << a->ifa_name;
  }
  ::freeifaddrs(addrs);
  // Shows that the server was still listening, so the refusals above do not come from a server
  // that had stopped.
  EXPECT_TRUE(port_open_on("127.0.0.1"));

  // The server keeps running until the hand-over ends, so joining first would wait forever.
  run.migration.end_handover();
  server.join();
  EXPECT_FALSE(port_open_on("127.0.0.1"));
}

TEST(ProgressService, WithoutACounterEveryFieldIsZero) {
  IdleRun run;
  std::thread server(progress::grpc_server, std::ref(run.migration), std::ref(run.start_event));
  run.start_event.set();
  // `info` falls back to the results file when no server answers, so the server must be up before
  // the command runs.
  ASSERT_TRUE(progress_server_up());
  const auto dir = make_temp_dir();
  const std::string out = run_vantu({"info"}, dir).out;
  std::filesystem::remove_all(dir);
  // The match starts after the query time, which differs from run to run.
  EXPECT_NE(out.find("s, Migration time: 0s, Scanned nums: 0, Ignored nums: 0, Failed nums: 0, Finished nums: 0, "
                     "Finished size: 0.0B, Download rate: 0.0B/s, Upload rate: 0.0B/s\n"),
            std::string::npos)
      << out;
  run.migration.end_handover();
  server.join();
}

TEST(ProgressService, ARunThatEndedFirstLeavesNoServer) {
  IdleRun run;
  // Ended before the server thread exists and not again later, so the join below returns only if
  // the server notices this by itself.
  run.migration.end_handover();
  std::thread server(progress::grpc_server, std::ref(run.migration), std::ref(run.start_event));
  run.start_event.set();
  server.join();
  EXPECT_FALSE(port_open_on("127.0.0.1"));
}

// Two runs on one host: the second must not share the first's port (and
// answer `info` in its place); its server thread gives up and the run goes on.
TEST(ProgressService, ASecondRunDoesNotShareThePort) {
  IdleRun first, second;
  std::thread first_server(progress::grpc_server, std::ref(first.migration), std::ref(first.start_event));
  first.start_event.set();
  ASSERT_TRUE(progress_server_up());

  std::promise<void> ended;
  auto second_ended = ended.get_future();
  // A std::thread has no timed join, so the promise tells when the server function has returned.
  std::thread second_server([&] {
    progress::grpc_server(second.migration, second.start_event);
    ended.set_value();
  });
  second.start_event.set();
  const bool gave_up = second_ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Ended even if the server did not give up, so that the join returns and the failure is reported
  // instead of a hang.
  second.migration.end_handover();
  second_server.join();
  EXPECT_TRUE(gave_up) << "the second run's server is listening too";
  first.migration.end_handover();
  first_server.join();
}

// Another program on the port: one plain log line, nothing on the console.
TEST(ProgressService, ATakenPortIsOneLogLineAndNothingOnTheConsole) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(PROGRESS_PORT);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(holder, 1) != 0) {
    ::close(holder);
    GTEST_SKIP() << "port " << PROGRESS_PORT << " is busy already";
  }
  vlog::create_log_path(nullptr);
  const auto console = fs::temp_directory_path() / ("vantu-console-" + std::to_string(::getpid()));
  // Standard error is swapped at descriptor level, which also catches text that libraries write
  // without going through std::cerr.
  const int saved = ::dup(2);
  const int captured = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(captured, 2);
  {
    IdleRun run;
    // Set beforehand because the server function runs on this thread, leaving nobody to set the
    // event later.
    run.start_event.set();
    progress::grpc_server(run.migration, run.start_event);  // gives up at once
    run.migration.end_handover();
  }
  ::dup2(saved, 2);
  ::close(saved);
  ::close(captured);
  ::close(holder);
  EXPECT_EQ(read_file(console), "");
  fs::remove(console);
  const std::string log = read_file("/var/log/vantu/migration." + std::to_string(::getpid()) + ".log");
  const std::string line =
      "RPC service exception, error msg: cannot listen on port 8283: Address already in use (another program holds "
      "it); the migration goes on without its progress service, so `vantu info` cannot follow it\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
}

TEST(InfoCommand, FallsBackToTheLastResultsLine) {
  const auto dir = make_temp_dir();
  const std::regex none(R"(Query time: \d+\.\d{1,3}s, none\n)");
  EXPECT_TRUE(std::regex_match(run_vantu({"info"}, dir).out, none));
  // Creates an empty file, which must read the same as no file.
  std::ofstream(dir / "migration_results.txt");
  EXPECT_TRUE(std::regex_match(run_vantu({"info"}, dir).out, none));
  // Only the last line counts, and the spaces around it are trimmed: "  bucket: b | last  " is
  // printed as "bucket: b | last".
  std::ofstream(dir / "migration_results.txt") << "bucket: a | first\n  bucket: b | last  \n";
  EXPECT_TRUE(std::regex_match(run_vantu({"info"}, dir).out, std::regex(R"(Query time: \d+\.\d{1,3}s, bucket: b \| last\n)")));
  std::filesystem::remove_all(dir);
}

}  // namespace
