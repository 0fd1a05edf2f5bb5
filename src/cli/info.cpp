// The `info` command: asks a running migration for its progress and shows
// its limits, or shows the last results line when none answers.
#include <grpcpp/grpcpp.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "cli/results_writer.h"
#include "cli/run_lock.h"
#include "cli/vantu.h"
#include "common/gl.h"
#include "common/utils.h"
#include "info.grpc.pb.h"
#include "progress/limits_file.h"

namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> last_results_line() {
  struct stat st {};
  if (::stat(RESULTS_FILE, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(RESULTS_FILE, std::ios::binary);
  if (!in) return std::nullopt;
  std::optional<std::string> last;
  for (std::string line; std::getline(in, line);) last = line;
  if (!last) return std::nullopt;
  const auto first = last->find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return std::string();
  const auto end = last->find_last_not_of(" \t\r\n\v\f");
  return last->substr(first, end - first + 1);
}

// The progress line of a running migration; nullopt when none answers or
// its answer cannot be read.
std::optional<std::string> query_running_migration(Clock::time_point t0) {
  auto channel = grpc::CreateChannel("localhost:8283", grpc::InsecureChannelCredentials());
  auto stub = migration::MigrationInfo::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(gl::gPRC_client_timeout));
  migration::MigrationInfoReply reply;
  if (!stub->GetMigrationInfo(&context, migration::MigrationInfoRequest(), &reply).ok()) return std::nullopt;
  try {
    const std::string size = format_size(reply.finished_size());
    const std::string download = format_num(reply.download_rate());
    const std::string upload = format_num(reply.upload_rate());
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    return "Query time: " + round_text(elapsed, 3) + "s, Migration time: " + reply.migration_time() +
           "s, Scanned nums: " + reply.scanned_nums() + ", Ignored nums: " + reply.ignored_nums() +
           ", Failed nums: " + reply.failed_nums() + ", Finished nums: " + reply.finished_nums() +
           ", Finished size: " + size + ", Download rate: " + download + ", Upload rate: " + upload;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void Vantu::info() {
  const auto t0 = Clock::now();
  if (const auto line = query_running_migration(t0)) {
    std::cout << *line << std::endl;
    // The limits are those of the run that answered, wherever `info` is
    // asked from; with no run there are none to show.
    if (const auto folder = running_run_folder())
      if (const auto limits = info_limits_line(*folder)) std::cout << *limits << std::endl;
  } else {
    const auto last = last_results_line();
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    std::cout << "Query time: " << round_text(elapsed, 3) << "s, " << last.value_or("none") << std::endl;
  }
}
