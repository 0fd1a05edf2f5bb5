#pragma once

#include <string>

inline constexpr const char* SHARDS_JOB_FILE = "vantu-shards-job.yaml";

// The Kubernetes Indexed Job that runs a plan of `shards` shards (one pod per
// shard, all at once): the job of deploy/kubernetes with its completions and
// parallelism set.
std::string shards_job(int shards);
