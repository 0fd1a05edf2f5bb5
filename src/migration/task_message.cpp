/*
 * Turns tasks and replies into flat byte strings and carries them over a socket as length-prefixed
 * frames. The sender passes the result of encode to write_frame; the receiver passes what
 * read_frame returns to decode_task or decode_reply. The payload holds no field names, type tag or
 * version, so each encode must list its fields in exactly the order its decoder reads them, and
 * the receiver must know which kind of message to expect.
 */
#include "migration/task_message.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "common/read_fully.h"
#include "common/write_fully.h"

namespace {

// Numbers are appended as their raw 8 bytes in memory order, so both ends must share byte order
// and floating-point format. A text is its length and then its bytes: "abc" takes 8 + 3 = 11
// bytes.
class Writer {
 public:
  void u64(uint64_t v) { out_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void f64(double v) { out_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void text(const std::string& s) {
    u64(s.size());
    out_ += s;
  }
  void texts(const std::vector<std::string>& list) {
    u64(list.size());
    for (const auto& s : list) text(s);
  }
  void entries(const ErrorEntries& list) {
    u64(list.size());
    for (const auto& e : list) {
      text(e.Key);
      text(e.Errmsg);
    }
  }
  void spec(const BackendSpec& s) {
    text(s.type);
    text(s.access_key);
    text(s.secret_key);
    text(s.bucket);
    text(s.endpoint);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads fields in the order Writer appended them. It keeps a reference to the payload, which must
// outlive it.
class Reader {
 public:
  explicit Reader(const std::string& in) : in_(in) {}
  uint64_t u64() {
    uint64_t v;
    // Copied rather than cast, because a text of odd length before it can leave the number
    // unaligned.
    std::memcpy(&v, take(sizeof v), sizeof v);
    return v;
  }
  double f64() {
    double v;
    std::memcpy(&v, take(sizeof v), sizeof v);
    return v;
  }
  std::string text() {
    const uint64_t n = u64();
    // take checks the length before the string is built, so an oversized one throws without
    // allocating.
    return std::string(take(n), n);
  }
  std::vector<std::string> texts() {
    std::vector<std::string> list(count());
    for (auto& s : list) s = text();
    return list;
  }
  ErrorEntries entries() {
    ErrorEntries list(count());
    for (auto& e : list) {
      e.Key = text();
      e.Errmsg = text();
    }
    return list;
  }
  BackendSpec spec() {
    BackendSpec s;
    s.type = text();
    s.access_key = text();
    s.secret_key = text();
    s.bucket = text();
    s.endpoint = text();
    return s;
  }
  // Called after the last field; bytes left over mean that the two sides disagree on the layout.
  void finish() const {
    if (pos_ != in_.size()) throw std::runtime_error("Malformed task message: trailing bytes");
  }

 private:
  // A count is bounded by the bytes left, so a corrupt one cannot make us allocate wildly.
  size_t count() {
    const uint64_t n = u64();
    if (n > in_.size() - pos_) throw std::runtime_error("Malformed task message: bad count");
    return static_cast<size_t>(n);
  }
  const char* take(uint64_t n) {
    // Subtracting cannot wrap, as pos_ never passes the size, whereas pos_ + n could overflow for
    // a huge n and slip through.
    if (n > in_.size() - pos_) throw std::runtime_error("Malformed task message: cut short");
    const char* p = in_.data() + pos_;
    pos_ += static_cast<size_t>(n);
    return p;
  }
  const std::string& in_;
  size_t pos_ = 0;
};

// The channels are sockets: a peer that died shows up as EPIPE here, never
// as a SIGPIPE that ends this process.
void write_all(int fd, const char* data, size_t size) {
  if (!send_fully(fd, std::string_view(data, size)))
    throw std::system_error(errno, std::generic_category(), "write to worker channel");
}

// Reads exactly `size` bytes; false on end of stream before the first byte.
bool read_all(int fd, char* data, size_t size) {
  const ssize_t got = read_fully(fd, data, size);
  if (got < 0) throw std::system_error(errno, std::generic_category(), "read from worker channel");
  // Tested before the zero case, so a request for zero bytes counts as complete, not as end of
  // stream.
  if (static_cast<size_t>(got) == size) return true;
  if (got == 0) return false;
  throw std::runtime_error("Worker channel closed in the middle of a message");
}

}  // namespace

std::string encode(const TaskMessage& t) {
  Writer w;
  w.u64(t.task_id);
  w.u64(static_cast<uint64_t>(t.scheduler_pid));
  w.spec(t.src);
  w.spec(t.dest);
  w.f64(t.after_time);
  w.f64(t.before_time);
  w.texts(t.keys);
  // Widened with its sign first: -1 travels as 64 one bits, and decode_task narrows it back to -1.
  w.u64(static_cast<uint64_t>(static_cast<int64_t>(t.worker_position)));
  return w.take();
}

std::string encode(const TaskReply& r) {
  Writer w;
  w.u64(r.task_id);
  w.u64(static_cast<uint64_t>(r.result.ignore_nums));
  w.u64(static_cast<uint64_t>(r.result.migration_nums));
  w.u64(static_cast<uint64_t>(r.result.migration_size));
  w.texts(r.result.migration_objs_list);
  w.entries(r.result.migration_failed_objs);
  w.entries(r.result.inconsistent_objs);
  w.u64(r.keys_not_tried);
  return w.take();
}

TaskMessage decode_task(const std::string& payload) {
  Reader r(payload);
  TaskMessage t;
  t.task_id = r.u64();
  t.scheduler_pid = static_cast<pid_t>(r.u64());
  t.src = r.spec();
  t.dest = r.spec();
  t.after_time = r.f64();
  t.before_time = r.f64();
  t.keys = r.texts();
  t.worker_position = static_cast<int>(static_cast<int64_t>(r.u64()));
  r.finish();
  return t;
}

TaskReply decode_reply(const std::string& payload) {
  Reader r(payload);
  TaskReply reply;
  reply.task_id = r.u64();
  reply.result.ignore_nums = static_cast<int64_t>(r.u64());
  reply.result.migration_nums = static_cast<int64_t>(r.u64());
  reply.result.migration_size = static_cast<int64_t>(r.u64());
  reply.result.migration_objs_list = r.texts();
  reply.result.migration_failed_objs = r.entries();
  reply.result.inconsistent_objs = r.entries();
  reply.keys_not_tried = r.u64();
  r.finish();
  return reply;
}

void write_frame(int fd, const std::string& payload) {
  const uint32_t size = static_cast<uint32_t>(payload.size());
  // The narrowed size is used only after this check, so a truncated length never reaches the
  // channel.
  if (payload.size() > UINT32_MAX) throw std::runtime_error("Task message too large");
  // Length and payload share one buffer and go out in one write_all call; a 5-byte payload makes a
  // 9-byte frame.
  std::string frame(reinterpret_cast<const char*>(&size), sizeof size);
  frame += payload;
  write_all(fd, frame.data(), frame.size());
}

std::optional<std::string> read_frame(int fd) {
  uint32_t size = 0;
  // Only an end of stream before the first length byte is a clean close; a partial length makes
  // read_all throw.
  if (!read_all(fd, reinterpret_cast<char*>(&size), sizeof size)) return std::nullopt;
  std::string payload(size, '\0');
  // Once a length has announced a payload, an end of stream is an error, even before the payload's
  // first byte. An empty payload needs no second read.
  if (size > 0 && !read_all(fd, payload.data(), size)) throw std::runtime_error("Worker channel closed in a frame");
  return payload;
}
