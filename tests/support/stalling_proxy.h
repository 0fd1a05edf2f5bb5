#pragma once

#include <memory>
#include <string>

#include "support/fault_proxy/fault_proxy.h"

// A proxy in front of `upstream_url` ("http://host:port") that holds every
// request `stall_ms` before passing it on: a slow service, so that a run or
// a verification is still going when the test acts. nullptr when it cannot
// listen; `url` is where to send the requests.
struct StallingProxy {
  std::unique_ptr<FaultProxy> proxy;
  std::string url;
};

inline StallingProxy stalling_proxy(const std::string& upstream_url, int stall_ms) {
  FaultProxy::Options options;
  options.upstream_port = std::stoi(upstream_url.substr(upstream_url.rfind(':') + 1));
  options.rates.stall = 1.0;
  options.stall_ms = stall_ms;
  auto proxy = std::make_unique<FaultProxy>(options);
  std::string error;
  if (!proxy->start(error)) return {};
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy->port());
  return {std::move(proxy), url};
}
