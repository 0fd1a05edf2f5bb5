#pragma once

// The running progress service as the scheduler sees it: something to stop.
class ProgressServer {
 public:
  virtual ~ProgressServer() = default;
  // Stops serving at once, without a grace period.
  virtual void stop_now() = 0;
};
