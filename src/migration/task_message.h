#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "migration/batch_result.h"

// Everything a backend is built from; a worker rebuilds its backends from it.
struct BackendSpec {
  std::string type;  // source type as configured ("" or "S3", "JRS", "UVS", ...); "NUV" for the destination
  std::string access_key;
  std::string secret_key;
  std::string bucket;
  std::string endpoint;
  bool operator==(const BackendSpec&) const = default;
};

// One batch as it travels from the scheduler to a worker process.
struct TaskMessage {
  uint64_t task_id = 0;
  pid_t scheduler_pid = 0;
  BackendSpec src;
  BackendSpec dest;
  double after_time = 0;
  double before_time = 0;
  std::vector<std::string> keys;
  // The pool position of the worker that runs it, set when it is handed out;
  // the worker keeps the task's provisional tallies under it. -1 until then.
  int worker_position = -1;
  bool operator==(const TaskMessage&) const = default;
};

// A worker's answer to one task.
struct TaskReply {
  uint64_t task_id = 0;
  BatchResult result;
  // Keys of the task that the worker never tried because the run was
  // stopped; they are neither in `result` nor done.
  uint64_t keys_not_tried = 0;
  bool operator==(const TaskReply&) const = default;
};

// Compact length-prefixed binary forms; texts travel byte for byte, so keys
// that are not valid UTF-8 arrive unchanged. Decoding throws
// std::runtime_error on a malformed message.
std::string encode(const TaskMessage& task);
std::string encode(const TaskReply& reply);
TaskMessage decode_task(const std::string& payload);
TaskReply decode_reply(const std::string& payload);

// Framing over a stream socket: a 4-byte length, then the payload.
// write_frame throws std::system_error; read_frame returns nullopt at a
// clean end of stream and throws on errors or a cut frame.
void write_frame(int fd, const std::string& payload);
std::optional<std::string> read_frame(int fd);
