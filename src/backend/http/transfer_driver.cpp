#include "backend/http/transfer_driver.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace http {

namespace {

// The longest single wait: curl's own timers (connect and read timeouts)
// come earlier when they are due.
constexpr long LONGEST_WAIT_MS = 1000;

// What a socket's poll events tell curl, for the directions it watches.
int ready_bits(const pollfd& p) {
  int bits = 0;
  if ((p.events & POLLIN) && (p.revents & (POLLIN | POLLPRI | POLLHUP | POLLERR))) bits |= CURL_CSELECT_IN;
  if ((p.events & POLLOUT) && (p.revents & (POLLOUT | POLLHUP | POLLERR))) bits |= CURL_CSELECT_OUT;
  if (bits == 0 && (p.revents & (POLLERR | POLLNVAL))) bits = CURL_CSELECT_ERR;
  return bits;
}

}  // namespace

TransferDriver::TransferDriver() : multi_(curl_multi_init()) {
  if (!multi_) throw std::runtime_error("Fail to create an HTTP handle");
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

TransferDriver::~TransferDriver() { curl_multi_cleanup(multi_); }

int TransferDriver::on_socket(CURL*, curl_socket_t socket, int what, void* driver, void*) {
  auto& sockets = static_cast<TransferDriver*>(driver)->sockets_;
  const auto known = std::find_if(sockets.begin(), sockets.end(), [&](const pollfd& p) { return p.fd == socket; });
  if (what == CURL_POLL_REMOVE) {
    if (known != sockets.end()) sockets.erase(known);
    return 0;
  }
  const short events =
      static_cast<short>(((what & CURL_POLL_IN) ? POLLIN : 0) | ((what & CURL_POLL_OUT) ? POLLOUT : 0));
  if (known == sockets.end())
    sockets.push_back({socket, events, 0});
  else
    known->events = events;
  return 0;
}

int TransferDriver::on_timer(CURLM*, long timeout_ms, void* driver) {
  auto& deadline = static_cast<TransferDriver*>(driver)->deadline_;
  if (timeout_ms < 0)
    deadline.reset();
  else
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  return 0;
}

CURLcode TransferDriver::run(CURL* easy) {
  CURLMcode mc = curl_multi_add_handle(multi_, easy);
  int running = 0;
  if (mc == CURLM_OK) mc = curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  while (mc == CURLM_OK && running > 0) mc = wait_and_act(running);
  CURLcode rc = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
  int queued = 0;
  while (const CURLMsg* msg = curl_multi_info_read(multi_, &queued))
    if (mc == CURLM_OK && msg->msg == CURLMSG_DONE && msg->easy_handle == easy) rc = msg->data.result;
  curl_multi_remove_handle(multi_, easy);
  return rc;
}

// Waits for the sockets curl watches, or for its timer, and hands curl what
// happened.
CURLMcode TransferDriver::wait_and_act(int& running) {
  long wait = LONGEST_WAIT_MS;
  if (deadline_) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    wait = std::clamp<long>(static_cast<long>(left.count()), 0, LONGEST_WAIT_MS);
  }
  const int n = ::poll(sockets_.data(), sockets_.size(), static_cast<int>(wait));
  if (n < 0 && errno != EINTR) return CURLM_INTERNAL_ERROR;
  if (n <= 0) return curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  // curl may change the watched sockets while it acts on one.
  ready_.clear();
  for (const pollfd& p : sockets_)
    if (p.revents) ready_.push_back(p);
  for (const pollfd& p : ready_) {
    if (p.revents & POLLNVAL)  // closed without a word to the driver: no longer watched
      on_socket(nullptr, p.fd, CURL_POLL_REMOVE, this, nullptr);
    const CURLMcode mc = curl_multi_socket_action(multi_, p.fd, ready_bits(p), &running);
    if (mc != CURLM_OK) return mc;
  }
  return CURLM_OK;
}

}  // namespace http
