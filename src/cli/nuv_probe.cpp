/*
 * Sends a GET to a destination URL and decides from the final answer's status and Server header
 * whether a NUV service is behind it. During the transfer curl calls on_header and on_body, which
 * leave what they saw in a ProbeState that probe_destination reads afterwards. A negative verdict
 * carries its reason; a failure to get an answer is logged as well, while an answer of the wrong
 * kind is only returned.
 */
#include "cli/nuv_probe.h"

#include <curl/curl.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "common/log.h"
#include "common/value.h"
#include "common/value_json.h"

namespace {

constexpr long CONNECT_TIMEOUT_S = 4;
constexpr long READ_WAIT_S = 4;
// The probe looks at headers only; a body beyond this is not read.
constexpr size_t MAX_BODY_BYTES = 1 << 20;

struct ProbeState {
  std::string server;  // Server header of the latest response
  size_t body_bytes = 0;
  bool body_cut = false;
};

// Only the line is lowered, so `name` must be given in lower case.
bool iequals_prefix(const std::string& line, const char* name) {
  size_t i = 0;
  for (; name[i]; ++i) {
    if (i >= line.size() || std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* state = static_cast<ProbeState*>(user);
  std::string line(data, size * n);
  // Each response of a redirect chain starts with its status line.
  if (line.rfind("HTTP/", 0) == 0) state->server.clear();
  if (iequals_prefix(line, "server:")) {
    // 7 is the length of "server:"; "Server: nuv/1" with its CR LF leaves "nuv/1".
    std::string value = line.substr(7);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t\r\n");
    state->server = first == std::string::npos ? "" : value.substr(first, last - first + 1);
  }
  return size * n;
}

size_t on_body(char*, size_t size, size_t n, void* user) {
  auto* state = static_cast<ProbeState*>(user);
  state->body_bytes += size * n;
  if (state->body_bytes > MAX_BODY_BYTES) {
    state->body_cut = true;
    // Taking fewer bytes than offered makes curl stop with CURLE_WRITE_ERROR; `body_cut` marks
    // that stop as wanted, so probe_destination does not take it for a failure.
    return 0;
  }
  return size * n;
}

ProbeVerdict request_failed(const std::string& text) {
  LOG_ERROR(arg_list_text({Value(text)}));
  return {false, "could not be reached: " + text};
}

}  // namespace

ProbeVerdict probe_destination(const nlohmann::json& url_value) {
  if (!url_value.is_string())
    return request_failed("Invalid URL " + value_from_json(url_value).repr() + ": No scheme supplied");
  const std::string url = url_value.get<std::string>();
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0)
    return request_failed("Invalid URL " + quote_text(url) + ": No scheme supplied");

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return request_failed("Fail to create an HTTP client");
  ProbeState state;
  char error[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Keeps curl from using signals for its timeouts, which could disturb other threads of the
  // process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 30L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
  // A wait of READ_WAIT_S seconds without a byte ends the request.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, READ_WAIT_S);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && state.body_cut)) {
    ProbeVerdict failed = request_failed(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
    // The system's word for it ("Connection refused") tells the operator most.
    long os_errno = 0;
    if (curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0)
      failed.why += std::string(" (") + std::strerror(static_cast<int>(os_errno)) + ")";
    return failed;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Redirects have been followed by now; a 3xx that still shows here was not followed, for
  // instance for want of a Location header.
  if (status >= 300) return {false, "answered with HTTP status " + std::to_string(status)};
  // The match is case-sensitive and may be anywhere in the value: "my-nuv/2" passes, "NUV" does
  // not.
  if (state.server.find("nuv") == std::string::npos)
    return {false, "answered, but its Server header " + quote_text(state.server) + " does not name NUV (\"nuv\")"};
  return {true, ""};
}
