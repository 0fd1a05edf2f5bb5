#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "backend/destination_backend.h"
#include "backend/source_backend.h"
#include "common/one_shot_event.h"
#include "common/utils.h"
#include "migration/batch_recorder.h"
#include "migration/counter.h"
#include "migration/files_progress.h"
#include "migration/task_message.h"
#include "migration/worker_pool.h"
#include "progress/progress_server.h"

enum class MigrationMode { SYNC_OBJS, SYNC_FILES, RETRY_MIGRATION_FAILED_OBJS };
const char* mode_text(MigrationMode mode);

// One migration run: checks the buckets, works out what to copy, hands the
// keys to a pool of worker processes in batches and adds up their results.
class Migration {
 public:
  // `src_spec` and `dest_spec` describe the backends for the workers;
  // `src_service` and `dest_service` are connected here for the scheduler's
  // own calls. A failure to connect passes to the caller.
  Migration(BackendSpec src_spec, std::shared_ptr<SourceBackend> src_service, BackendSpec dest_spec,
            std::shared_ptr<DestinationBackend> dest_service, OneShotEvent& start_event);
  ~Migration();

  // Runs the whole migration; returns the summary line, or the message of
  // the step that stopped the run.
  std::string process(const nlohmann::json& config);

  // Marks the run ended and stops the progress server if one is published.
  void end_handover();
  // Called by the progress thread once its server runs: publishes it, or
  // stops it at once when the run has already ended.
  void publish_progress_server(std::shared_ptr<ProgressServer> server);
  bool has_ended();

  // Read by the progress service while the run goes on.
  std::atomic<double> start_time{0};
  std::atomic<int64_t> scanned_objs_nums{0};
  // Set once every key to copy has been handed out.
  std::atomic<bool> listing_done{false};
  std::unique_ptr<VantuCounter> vantu_counter;
  // Also read by the run's metrics and limits, which start with the
  // progress service: the configuration, set before the start event.
  nlohmann::json run_config;

 private:
  std::optional<std::string> check_buckets();
  std::optional<std::string> _config_extraction(const nlohmann::json& config);
  std::optional<std::string> _get_migration_entry(const nlohmann::json& config);
  bool sync_objs();
  bool sync_files();
  bool retry_migrate_failed_objs();
  bool read_key_files(const char* mode_name, bool failure_files);
  bool read_key_list_file(const std::string& path, const std::function<void(const std::string&)>& on_key);
  struct ResumePoint {
    size_t file;  // index in entries
    KeyListWalk walk;
  };
  std::optional<ResumePoint> walk_to_resume_position();
  void _distribute_tasks(const std::vector<std::string>& keys,
                         const std::optional<breakpoint::FilesPosition>& end = std::nullopt);
  void _callback(const TaskMessage& task, const TaskReply& reply, pid_t worker);
  bool stopped_by_outage();
  void _record_scanned_fail_objs();
  std::string summary(bool completed, double end_time) const;

  BackendSpec src_spec_;
  BackendSpec dest_spec_;
  std::shared_ptr<SourceBackend> src_client;
  std::shared_ptr<DestinationBackend> dest_client;
  OneShotEvent& start_event;

  std::mutex handover_mutex_;
  bool migration_end = false;
  std::shared_ptr<ProgressServer> grpc;

  std::string src_type = "S3";
  std::string dest_bucket;
  std::string is_retry_mode = "False";
  std::string record_failed_object = "True";
  std::string enable_consistency_check = "False";
  int process_nums = gl::DEFAULT_PROCESS_NUMS;
  int thread_nums = gl::DEFAULT_THREAD_NUMS;
  int64_t task_nums = 2 * gl::DEFAULT_PROCESS_NUMS;
  std::string startMarker;
  std::string file_suffix;
  double migration_after_time = 0;
  double migration_before_time = 0;
  MigrationMode mode = MigrationMode::SYNC_OBJS;
  std::vector<std::string> entries;
  // Files mode: where an interrupted run with the same fingerprint got to,
  // and how far this one gets.
  std::optional<breakpoint::FilesPosition> files_resume_;
  std::unique_ptr<FilesProgress> files_progress_;

  // Written by the pool's callback thread, read after the pool is joined.
  int64_t ignore_objs_nums = 0;
  int64_t migration_objs_nums = 0;
  int64_t failed_objs_nums = 0;
  int64_t migration_size = 0;
  ErrorEntries skipped_entries;
  std::unique_ptr<BatchRecorder> recorder_;

  std::unique_ptr<WorkerPool> pool_;
  uint64_t next_task_id_ = 0;
  bool outage_logged_ = false;
};
