#pragma once

#include <cstdint>
#include <string>

// One side of a proxied HTTP/1.1 connection: a socket with a read buffer.
// Bytes are passed on exactly as they arrive, framing included.
class HttpStream {
 public:
  explicit HttpStream(int fd = -1) : fd_(fd) {}
  int fd() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void close();
  // Closes with an RST instead of a FIN.
  void reset();

  // Reads up to and including the blank line ending a message head. False
  // on EOF, error or `idle_ms` without a byte.
  bool read_head(std::string& head, int idle_ms);
  // Reads the body framed as `framing` says, appending its raw bytes to
  // `sink` when given and writing them to `to` when it is open.
  struct Framing {
    enum Kind { kNone, kLength, kChunked, kUntilClose } kind = kNone;
    uint64_t length = 0;
  };
  bool relay_body(const Framing& framing, std::string* sink, HttpStream* to);
  // Waits until a byte is buffered or arrives; false after `ms` without.
  bool wait_readable(int ms);
  bool send_all(const std::string& bytes);
  bool send_all(const char* data, size_t size);

 private:
  bool fill(int idle_ms);
  bool relay_exact(uint64_t count, std::string* sink, HttpStream* to);
  bool relay_line(std::string& line, std::string* sink, HttpStream* to);

  int fd_;
  std::string buf_;
};

// Header fields of a message head, looked up without regard to case.
std::string header_value(const std::string& head, const std::string& name);
bool header_has_token(const std::string& head, const std::string& name, const std::string& token);

// The payload of a chunked body as relayed (size lines, chunks, trailer).
std::string chunk_payload(const std::string& raw);

HttpStream::Framing request_framing(const std::string& head);
HttpStream::Framing response_framing(const std::string& head, bool head_request);
int response_status(const std::string& head);
std::string request_method(const std::string& head);
