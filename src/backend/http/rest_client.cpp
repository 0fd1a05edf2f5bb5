/*
 * Turns a call into a signed HTTP request and repeats it until it succeeds or another try is not
 * worth it. The address is built once per call; each attempt then signs afresh, lends the headers
 * to the transport and takes them back. A transport exception is judged by its kind, an answer by
 * the service's error parser, and of the answers only throttled ones are repeated. Both sorts of
 * retry share one counter, and the process-wide traffic policy, if set, is told of them.
 */
#include "backend/http/rest_client.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "backend/http/traffic_policy.h"
#include "backend/request_to_sign.h"

namespace http {

std::string query_string(const Headers& query) {
  Headers encoded;
  encoded.reserve(query.size());
  for (const auto& [k, v] : query)
    encoded.emplace_back(signing::percent_encode(k, false), signing::percent_encode(v, false));
  // Sorts after encoding, so the order is that of the bytes sent; equal names are ordered by
  // value. The pairs b=2 and a=1 give "a=1&b=2".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

// Parses from settings_, not from the parameter, which has been moved from by then; this relies on
// settings_ being declared before endpoint_.
RestClient::RestClient(Settings settings)
    : settings_(std::move(settings)), endpoint_(Endpoint::parse(settings_.endpoint)) {}

OutgoingRequest RestClient::address(const Call& call, std::string* url) const {
  OutgoingRequest r;
  r.method = call.method;
  if (call.bucket) r.bucket = *call.bucket;
  if (call.key) r.key = *call.key;
  r.query = call.query;
  r.headers = call.headers;
  r.body = call.body;
  r.host = endpoint_.authority;
  std::string origin = endpoint_.origin;
  r.path = endpoint_.base_path;
  const bool dotted = call.bucket && settings_.dotted_buckets_in_path && call.bucket->find('.') != std::string::npos;
  if (call.bucket && settings_.addressing == AddressingStyle::VirtualHost && !dotted) {
    r.host = *call.bucket + "." + r.host;
    origin.insert(origin.find("://") + 3, *call.bucket + ".");
  } else if (call.bucket) {
    r.path += "/" + signing::percent_encode(*call.bucket, false);
  }
  if (call.key) r.path += "/" + signing::percent_encode(*call.key, true);
  if (r.path.empty()) r.path = "/";
  const std::string query = query_string(call.query);
  *url = origin + r.path + (query.empty() ? "" : "?" + query);
  return r;
}

namespace {

// Of the answers sent again as overloaded, those that ask the client to
// slow down (429, 503, and throttling codes in any status), not server faults.
bool asks_to_slow_down(long status) { return status != 500 && status != 502 && status != 504; }

}  // namespace

AddressingStyle addressing_for(const std::string& endpoint_url) {
  return takes_path_style(Endpoint::parse(endpoint_url).host) ? AddressingStyle::Path : AddressingStyle::VirtualHost;
}

Response RestClient::send_once(const Call& call, OutgoingRequest& addressed, const std::string& url) const {
  Request request;
  // Signers only add headers: the request is signed in place, its headers
  // are lent to the transport, and they come back without the added ones,
  // ready to be signed afresh by the next attempt.
  struct GiveBack {
    // Its destructor also runs when signing or sending throws. Empty headers mean that they may
    // have been lent, so they are swapped back first; then everything past the original count,
    // which the signer appended, is cut off.
    Headers& headers;
    Headers& lent;
    size_t unsigned_count;
    ~GiveBack() {
      if (headers.empty()) headers.swap(lent);
      if (headers.size() > unsigned_count)
        headers.erase(headers.begin() + static_cast<std::ptrdiff_t>(unsigned_count), headers.end());
    }
  } give_back{addressed.headers, request.headers, addressed.headers.size()};
  // Signs before the swap below, while the headers are still in `addressed`.
  settings_.signer->sign(addressed, std::time(nullptr));
  request.method = call.method;
  request.url = url;
  request.body = call.body;
  request.expected_length = call.expected_length;
  request.max_length = call.max_length;
  request.object_bytes = call.read_ask.has_value();
  request.tap = call.tap;
  request.keeps_header_case = call.keeps_header_case;
  // Holds the ask by reference, which is sound because the call outlives this request.
  if (call.read_ask) request.check_headers = [&ask = *call.read_ask](const Response& r) { check_read_answer(ask, r); };
  request.headers.swap(addressed.headers);
  return perform(request, {settings_.connect_timeout_s, settings_.read_timeout_s});
}

void RestClient::pause(int retry, const Response* response) const {
  std::optional<double> retry_after;
  if (const std::string* value = response ? response->header("retry-after") : nullptr)
    retry_after = retry::retry_after_seconds(*value, std::time(nullptr));
  // One generator per thread, as several threads may share this client.
  thread_local std::mt19937 rng(std::random_device{}());
  const double unit = std::uniform_real_distribution<double>(0, 1)(rng);
  const double wait = retry::wait_seconds(settings_.backoff, retry, unit, retry_after);
  if (settings_.sleep) return settings_.sleep(wait);
  std::this_thread::sleep_for(std::chrono::duration<double>(wait));
}

Response RestClient::send(const Call& call) const {
  using Kind = TransportError::Kind;
  std::string url;
  OutgoingRequest addressed = address(call, &url);
  // Read once, so a policy set during the call does not affect it; the one read here must stay
  // alive until the call ends.
  TrafficPolicy* const policy = traffic_policy();
  const std::string_view operation = call.operation ? call.operation : "";
  // `retries` equals the number of requests already sent: a limit of 2 allows three in all.
  for (int retries = 0;; ++retries) {
    if (policy && retries > 0) policy->on_retry();
    Response response;
    try {
      response = send_once(call, addressed, url);
    } catch (const TransportError& e) {
      // Status 0 stands for no answer.
      if (policy) policy->on_answer(operation, 0);
      // A closed connection has the same limit as an overloaded service; connect failures and
      // timeouts have their own. The kinds Other and Oversized fail at once, whatever the limit.
      const int limit = e.kind == Kind::Closed ? settings_.max_retries : settings_.max_unreachable_retries;
      if (retries >= limit || e.kind == Kind::Other || e.kind == Kind::Oversized) raise_no_answer(e, url, retries > 0);
      pause(retries, nullptr);
      continue;
    }
    if (policy) policy->on_answer(operation, response.status);
    // Must precede the error parser: the body was left unread, and the caller is the one to deal
    // with the length.
    if (response.length_mismatch) return response;
    std::optional<Failure> failure = settings_.error_parser(call, response);
    if (!failure) return response;
    if (failure->code == FailureCode::Throttled) {
      if (policy && asks_to_slow_down(response.status)) policy->on_throttled();
      if (retries < settings_.max_retries) {
        pause(retries, &response);
        continue;
      }
      // Stays false when the limit is 0, since nothing was sent again.
      failure->retries_spent = retries > 0;
    }
    throw std::move(*failure);
  }
}

void RestClient::raise_no_answer(const TransportError& e, const std::string& url, bool retries_spent) const {
  using Kind = TransportError::Kind;
  const std::string quoted = "\"" + url + "\"";
  std::string text;
  // Only the two connect kinds replace this code with one from the settings; the others keep it.
  FailureCode code = FailureCode::Failed;
  switch (e.kind) {
    case Kind::Connect:
      text = "Could not connect to the endpoint URL: " + quoted;
      code = settings_.connect_failure;
      break;
    case Kind::ConnectTimeout:
      text = "Connect timeout on endpoint URL: " + quoted;
      code = settings_.connect_timeout;
      break;
    case Kind::ReadTimeout: text = "Read timeout on endpoint URL: " + quoted; break;
    case Kind::Closed:
      text = "Connection was closed before we received a valid response from endpoint URL: " + quoted + ".";
      break;
    case Kind::Oversized:
    case Kind::Other: text = e.what(); break;
  }
  Failure failure(text, code);
  failure.service = settings_.service;
  failure.retries_spent = retries_spent;
  throw failure;
}

}  // namespace http
