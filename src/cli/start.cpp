// The `start` command: prepares and runs one migration in the foreground and
// leaves one line for it in the results file.
#include <atomic>
#include <cerrno>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "common/config_file.h"
#include "cli/interrupt_guard.h"
#include "cli/live_progress.h"
#include "cli/nuv_probe.h"
#include "cli/process_sweep.h"
#include "cli/results_writer.h"
#include "cli/run_lock.h"
#include "cli/start_notes.h"
#include "backend/backend_factory.h"
#include "common/failures.h"
#include "cli/vantu.h"
#include "common/config.h"
#include "common/log.h"
#include "common/one_shot_event.h"
#include "common/settings.h"
#include "migration/scheduler.h"
#include "progress/progress_service.h"

namespace {

const nlohmann::json* member_or_null(const nlohmann::json& conf, const char* key) {
  const auto it = conf.find(key);
  return it == conf.end() ? nullptr : &*it;
}

// A refusal before the migration: shown on the console and in the log.
std::string refuse(const std::string& text) {
  std::cout << text << std::endl;
  LOG_ERROR(text);
  return text;
}

// The source type as the backends know it: "" when not set.
std::optional<std::string> source_type(const nlohmann::json& conf) {
  if (!config::is_set(conf, "srcType")) return std::string();
  const auto& type = conf.at("srcType");
  if (!type.is_string()) return std::nullopt;
  const std::string t = type.get<std::string>();
  if (is_available_source_type(t)) return t;
  return std::nullopt;
}

std::string text_of(const nlohmann::json& conf, const char* key) { return settings::text_of(conf, key).value_or("None"); }

BackendSpec spec_of(const nlohmann::json& conf, const std::string& type, const char* side) {
  const std::string p = side;
  return BackendSpec{type, text_of(conf, (p + "AccessKey").c_str()), text_of(conf, (p + "SecretKey").c_str()),
                     text_of(conf, (p + "Bucket").c_str()), text_of(conf, (p + "Url").c_str())};
}

// What a run creates beside its result, to be ended by the start sequence.
struct RunParts {
  std::unique_ptr<Migration> migration;
  std::thread progress;
  std::unique_ptr<LiveProgress> live;
  // The same, for the interrupt's thread: set once the line exists.
  std::atomic<LiveProgress*> live_for_interrupt{nullptr};
  bool refused = false;  // stopped before the migration, the reason shown
};

// Builds the backends and the scheduler and runs the migration. Failures
// raised on the way end the run with "Error: " and their message text.
std::string run_migration(const nlohmann::json& conf, const std::string& type, OneShotEvent& start_event,
                          RunParts& parts) {
  try {
    const BackendSpec dest = spec_of(conf, "NUV", "dest");
    const BackendSpec src = spec_of(conf, type, "src");
    auto dest_backend = make_destination_backend(dest.access_key, dest.secret_key, dest.bucket, dest.endpoint);
    auto src_backend = make_source_backend(type, src.access_key, src.secret_key, src.bucket, src.endpoint);
    parts.migration = std::make_unique<Migration>(src, src_backend, dest, dest_backend, start_event);
    parts.progress = std::thread(progress::grpc_server, std::ref(*parts.migration), std::ref(start_event));
    parts.live = std::make_unique<LiveProgress>(*parts.migration, start_event);
    parts.live_for_interrupt = parts.live.get();
    return parts.migration->process(conf);
  } catch (const std::exception& e) {
    const Value args = failure_args(e);
    return "Error: " + (args.as_tuple().items.size() == 1 ? args.as_tuple().items.front().str() : args.repr());
  }
}

// Everything after the log is set up; returns the result text of the run.
std::optional<std::string> run_checked(const nlohmann::json& conf, OneShotEvent& start_event, RunParts& parts) {
  static const nlohmann::json absent;
  const auto* dest_url = member_or_null(conf, "destUrl");
  parts.refused = true;
  if (const auto verdict = probe_destination(dest_url ? *dest_url : absent); !verdict.is_nuv) {
    const std::string text = refuse("Error: the destination end must be NUV.");
    start_notes::probe_refused(conf, verdict);
    return text;
  }

  const auto [valid, message] = config::check_param_in_config(conf);
  if (!valid) {
    const std::string text = refuse("Error: the migration.conf configuration file is incorrect, msg: " + message);
    start_notes::validation_refused(conf, message);
    return text;
  }

  const auto type = source_type(conf);
  if (!type) {
    const std::string text =
        refuse("Error: the source type does not support now, src type: " + text_of(conf, "srcType"));
    start_notes::source_type_refused(text_of(conf, "srcType"));
    return text;
  }
  parts.refused = false;
  return run_migration(conf, *type, start_event, parts);
}

}  // namespace

void Vantu::start() {
  // One run per working folder: a second start leaves a running one, and
  // everything in its folder, alone.
  RunLock lock;
  if (lock.state() != RunLock::State::kHeld) {
    start_notes::lock_refused(lock);
    return;
  }

  try {
    kill_residual("vantu");
  } catch (const std::exception& e) {
    std::cout << e.what() << std::endl;
  }

  nlohmann::json conf;
  try {
    conf = read_config_file(CONFIG_FILE);
  } catch (const ConfigReadError& e) {
    std::cout << "Error parsing configuration file, msg: " << e.args_value().repr() << std::endl;
    lock.release();
    return;
  }

  OneShotEvent start_event;
  const auto bucket_name = settings::text_of(conf, "destBucket");

  try {
    vlog::create_log_path(member_or_null(conf, "logLevel"));
  } catch (const std::system_error& e) {
    std::cout << "Error creating log file, msg: " << failure_args(e).repr() << std::endl;
    return;
  }
  start_notes::unknown_keys(conf);

  // An interrupt still leaves the run's line, with no result, ends the live
  // line with it and says how to go on; the breakpoint folder stays for a
  // later resume. The parts outlive the guard, whose thread reads them.
  RunParts parts;
  InterruptGuard interrupt([&] {
    migration_results(start_event, bucket_name, std::nullopt);
    if (LiveProgress* live = parts.live_for_interrupt.load()) live->finish(results_line(bucket_name, std::nullopt));
    start_notes::interrupted();
  });
  std::optional<std::string> result;
  try {
    result = run_checked(conf, start_event, parts);
  } catch (const std::exception& e) {
    result = std::string("Error: ") + e.what();
  }
  if (parts.migration) parts.migration->end_handover();
  if (interrupt.claim_results()) {
    migration_results(start_event, bucket_name, result);
    if (parts.live) parts.live->finish(results_line(bucket_name, result));
    if (!parts.refused) start_notes::run_ended(conf, result);
  }
  // The progress thread ends once the event is set and its server stopped.
  if (parts.progress.joinable()) parts.progress.join();
}
