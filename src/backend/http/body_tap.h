#pragma once

#include <string_view>

namespace http {

// Sees the body of a successful answer while it arrives, so a checksum over
// it costs no second pass and a large body can be passed on piece by piece.
// `begin` starts every answer afresh (a request sent again after a dropped
// connection delivers its body from the start).
class BodyTap {
 public:
  virtual ~BodyTap() = default;
  virtual void begin() = 0;
  // False stops the read: the answer comes back marked Response::stopped.
  virtual bool feed(std::string_view bytes) = 0;
  // Whether the tap takes the body alone: the answer then holds none of it.
  virtual bool takes_body() const { return false; }
};

}  // namespace http
