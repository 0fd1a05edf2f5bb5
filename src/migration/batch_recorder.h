#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/utils.h"

// What the scheduler keeps of each finished batch: its failure and
// inconsistency records, and then the marker of the worker that ran it. The
// order is the point: a marker moves past a batch's keys only once their
// records are on disk, and never again once a record could not be written,
// so that a resumed run sees every key whose outcome is not kept.
class BatchRecorder {
 public:
  struct Settings {
    std::string src_type;
    std::string file_suffix;
    bool record_failures = true;     // recordFailedObject
    bool record_inconsistent = false;  // enableConsistencyCheck
    bool breakpoints = true;         // not a retry run
    pid_t scheduler_pid = 0;
  };

  explicit BatchRecorder(Settings settings) : settings_(std::move(settings)) {}

  // Records a batch that worker `worker` ran over `keys` (-1: no worker
  // finished it, so no marker moves). Returns false when a record was lost.
  bool record(const std::vector<std::string>& keys, const ErrorEntries& failures, const ErrorEntries& inconsistent,
              pid_t worker);

  // True once a record could not be written: the run is not complete.
  bool lost() const { return lost_; }

 private:
  bool append(const std::string& path, const ErrorEntries& entries);

  Settings settings_;
  bool lost_ = false;
};
