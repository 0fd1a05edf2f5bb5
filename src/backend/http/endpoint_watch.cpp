/*
 * Records, per thread, which origins requests went to and whether each has answered. Open watches
 * form a stack linked through outer_, with the thread-local pointer at its top, and a report
 * reaches the top one only. Watches must therefore close on the thread that opened them, in
 * reverse order of opening.
 */
#include "backend/http/endpoint_watch.h"

#include <algorithm>
#include <string_view>

namespace http {

namespace {

thread_local EndpointWatch* open_watch = nullptr;

// "scheme://host[:port]" of a request URL.
std::string_view origin_of(std::string_view url) {
  const size_t scheme_end = url.find("://");
  const size_t host_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  return url.substr(0, url.find_first_of("/?#", host_start));
}

}  // namespace

EndpointWatch::EndpointWatch() : outer_(open_watch) { open_watch = this; }

EndpointWatch::~EndpointWatch() { open_watch = outer_; }

std::optional<std::string> EndpointWatch::unanswering_endpoint() const {
  const auto silent = std::find_if(seen_.begin(), seen_.end(), [](const Seen& s) { return !s.answered; });
  if (silent == seen_.end()) return std::nullopt;
  return silent->origin;
}

void EndpointWatch::note(const std::string& url, bool no_answer) {
  EndpointWatch* watch = open_watch;
  if (!watch) return;
  const std::string_view origin = origin_of(url);
  const auto it = std::find_if(watch->seen_.begin(), watch->seen_.end(),
                               [&](const Seen& s) { return s.origin == origin; });
  // One answer settles an origin: a later silence does not set the flag back.
  if (it == watch->seen_.end())
    watch->seen_.push_back({std::string(origin), !no_answer});
  else if (!no_answer)
    it->answered = true;
}

}  // namespace http
