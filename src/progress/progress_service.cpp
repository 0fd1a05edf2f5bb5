#include "progress/progress_service.h"

#include <arpa/inet.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/gl.h"
#include "common/log.h"
#include "common/unique_fd.h"
#include "common/utils.h"
#include "progress/run_services.h"

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The running server, stoppable once from the scheduler's side.
class GrpcProgressServer : public ProgressServer {
 public:
  explicit GrpcProgressServer(grpc::Server& server) : server_(server) {}
  void stop_now() override { server_.Shutdown(std::chrono::system_clock::now()); }

 private:
  grpc::Server& server_;
};

// Builds and starts the server on loopback. The service has no
// authentication, so it listens on 127.0.0.1 and ::1 only; where the host
// has no IPv6 loopback, on 127.0.0.1 alone.
std::unique_ptr<grpc::Server> start_server(MigrationInfoServicer& servicer) {
  const std::string port = std::to_string(PROGRESS_PORT);
  for (const bool with_ipv6 : {true, false}) {
    grpc::ServerBuilder builder;
    builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
    builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, gl::gRPC_max_workers);
    grpc::ResourceQuota quota("progress");
    quota.SetMaxThreads(gl::gRPC_max_workers + 1);
    builder.SetResourceQuota(quota);
    // gRPC binds with SO_REUSEPORT by default, which would let a second run
    // share the port and answer `info` in the first run's place.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort("127.0.0.1:" + port, grpc::InsecureServerCredentials());
    if (with_ipv6) builder.AddListeningPort("[::1]:" + port, grpc::InsecureServerCredentials());
    add_MigrationInfoServicer_to_server(servicer, builder);
    if (auto server = builder.BuildAndStart()) return server;
  }
  return nullptr;
}

// gRPC writes its own diagnostics to standard error, where they would break
// into the operator's console (two raw "Address already in use" lines when
// the port is taken); they go to the log instead, and the failure itself is
// logged once, in words, by the progress thread.
void keep_grpc_off_the_console() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_function([](gpr_log_func_args* args) { LOG_DEBUG(std::string("gRPC: ") + args->message); });
  });
}

// Why the server could not start: the reason the system gives for binding
// the port, when it refuses that too.
std::string listen_failure() {
  std::string text = "cannot listen on port " + std::to_string(PROGRESS_PORT);
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return text;
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(PROGRESS_PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    text += std::string(": ") + std::strerror(error);
    if (error == EADDRINUSE) text += " (another program holds it)";
  }
  return text + "; the migration goes on without its progress service, so `vantu info` cannot follow it";
}

}  // namespace

void add_MigrationInfoServicer_to_server(MigrationInfoServicer& servicer, grpc::ServerBuilder& builder) {
  builder.RegisterService(&servicer);
}

grpc::Status MigrationInfoServicer::GetMigrationInfo(grpc::ServerContext*, const migration::MigrationInfoRequest*,
                                                     migration::MigrationInfoReply* reply) {
  for (auto* field : {reply->mutable_migration_time(), reply->mutable_scanned_nums(), reply->mutable_ignored_nums(),
                      reply->mutable_finished_nums(), reply->mutable_failed_nums(), reply->mutable_finished_size(),
                      reply->mutable_download_rate(), reply->mutable_upload_rate()})
    *field = "0";
  try {
    VantuCounter* counter = migration_.vantu_counter.get();
    if (!counter) throw std::runtime_error("the counter of the run does not exist");
    const auto [download_rate, upload_rate] = counter->GetRate();
    const int64_t scanned = migration_.scanned_objs_nums.load();
    const auto tally = counter->get_migration_info();
    const double start_time = migration_.start_time.load();
    reply->set_migration_time(std::to_string(static_cast<int64_t>(std::trunc(now_seconds() - start_time))));
    reply->set_scanned_nums(std::to_string(scanned));
    reply->set_ignored_nums(std::to_string(tally.ignored_nums));
    reply->set_failed_nums(std::to_string(tally.failed_nums));
    reply->set_finished_nums(std::to_string(tally.finished_nums));
    reply->set_finished_size(std::to_string(tally.finished_size));
    reply->set_download_rate(rate_text(download_rate));
    reply->set_upload_rate(rate_text(upload_rate));
  } catch (const std::exception& e) {
    LOG_ERROR(std::string("Server failed to query migration information, msg: ") + e.what());
  }
  return grpc::Status::OK;
}

void progress::grpc_server(Migration& migration, OneShotEvent& start_event) {
  const double t0 = now_seconds();
  LOG_DEBUG("RPC server waiting to start");
  start_event.wait();
  // A run that ended before its counter existed needs no server at all.
  if (migration.has_ended()) return;
  // The metrics and limits live as long as the progress server and stop
  // with it; without a progress server they are published alone.
  std::shared_ptr<ProgressServer> services;
  try {
    services = std::make_shared<RunServices>(migration);
  } catch (const std::exception& e) {
    LOG_ERROR(std::string("Run services exception, error msg: ") + e.what());
  }
  try {
    keep_grpc_off_the_console();
    MigrationInfoServicer servicer(migration);
    const auto server = start_server(servicer);
    if (!server) throw std::runtime_error(listen_failure());
    LOG_DEBUG("RPC server successfully started, startup time:" + shortest_double_text(now_seconds() - t0));
    std::shared_ptr<ProgressServer> grpc = std::make_shared<GrpcProgressServer>(*server);
    if (services) grpc = std::make_shared<ProgressServers>(grpc, std::exchange(services, nullptr));
    migration.publish_progress_server(std::move(grpc));
    server->Wait();
  } catch (const std::exception& e) {
    LOG_ERROR(std::string("RPC service exception, error msg: ") + e.what());
  }
  if (services) migration.publish_progress_server(std::move(services));
}
