#pragma once

#include <optional>
#include <string>
#include <vector>

namespace http {

// Which endpoints the requests of one thread reached while a watch is open
// on it. The migration opens one around each object, to tell an object that
// failed because an endpoint gave no answer at all (no connection, or no
// reply in time) from one that failed for any other reason.
class EndpointWatch {
 public:
  // Opens on the calling thread; a watch opened before on it sees nothing
  // until this one closes.
  EndpointWatch();
  ~EndpointWatch();
  EndpointWatch(const EndpointWatch&) = delete;
  EndpointWatch& operator=(const EndpointWatch&) = delete;

  // The origin ("scheme://host[:port]") of the first endpoint that the
  // watched requests went to and that answered none of them; nullopt when
  // every endpoint asked answered at least once.
  std::optional<std::string> unanswering_endpoint() const;

  // Called by the transport after every request made on this thread:
  // `no_answer` when the endpoint of `url` gave no answer at all.
  static void note(const std::string& url, bool no_answer);

  struct Seen {
    std::string origin;
    bool answered;
  };
  // What this watch saw, for work done on another thread on behalf of the
  // watched one to be noted there (note(origin, !answered)).
  const std::vector<Seen>& seen() const { return seen_; }

 private:
  std::vector<Seen> seen_;
  EndpointWatch* outer_;
};

}  // namespace http
