/*
 * Rebuilds the job text line by line, replacing two count lines whole; with 12 shards, "
 * completions: 4" becomes "  completions: 12".
 */
#include "shard/shards_job.h"

#include <sstream>

#include "shards_job_template.h"

std::string shards_job(int shards) {
  std::istringstream in(SHARDS_JOB_TEMPLATE);
  std::string out, line;
  while (std::getline(in, line)) {
    for (const std::string count : {"  completions: ", "  parallelism: "})
      if (line.rfind(count, 0) == 0) line = count + std::to_string(shards);
    out += line + '\n';
  }
  return out;
}
