#include "backend/obs/obs_client.h"

#include "backend/http/object_calls.h"
#include "backend/obs/obs_request_signer.h"
#include "backend/rest_common/rest_settings.h"

namespace {

constexpr const char* HEAD_OBJECT = "GetObjectMetadata";

bool overloaded(long status) { return status == 429 || status >= 500; }

// Overloaded answers are the only ones the REST client sees as failures, so
// that it asks again after a pause; they already carry the OBS error text
// in case the service stays overloaded.
std::optional<Failure> overload_failure(const http::Call& call, const http::Response& response) {
  if (!overloaded(response.status)) return std::nullopt;
  const ObsAnswer answer = obs_answer_of(http::Response(response));
  Failure failure = call.operation == std::string_view(HEAD_OBJECT) ? head_error_failure(answer)
                                                                     : body_error_failure(answer);
  failure.code = FailureCode::Throttled;
  return failure;
}

http::RestClient::Settings rest_settings(const ObsClient::Settings& s) {
  http::RestClient::Settings r;
  r.endpoint = ObsClient::endpoint_url(s.endpoint);
  r.addressing = http::addressing_for(r.endpoint);
  r.dotted_buckets_in_path = true;
  r.signer = std::make_shared<const ObsRequestSigner>(signing::Credentials{s.access_key, s.secret_key});
  r.error_parser = overload_failure;
  // A request without an answer is no failure of the service: it carries no
  // tag, and the backend operation is not tried again.
  r.service = "";
  r.connect_failure = FailureCode::Failed;
  r.connect_timeout = FailureCode::Failed;
  rest_common::copy_waits(s, r);
  return r;
}

}  // namespace

ObsClient::ObsClient(const Settings& settings) : rest_(rest_settings(settings)) {}

std::string ObsClient::endpoint_url(const std::string& endpoint) {
  return rest_common::with_scheme(endpoint, "https://");
}

ObsAnswer ObsClient::send(const http::Call& call) const {
  try {
    return obs_answer_of(rest_.send(call));
  } catch (Failure& f) {
    // Still overloaded after the client's own attempts: the error answer
    // that the backend operation tries again, like any other.
    if (f.code == FailureCode::Throttled) f.code = FailureCode::Unavailable;
    throw;
  }
}

ObsAnswer ObsClient::head_bucket(const std::string& bucket) const { return send({"HeadBucket", "HEAD", &bucket}); }

ObsAnswer ObsClient::list_objects(const std::string& bucket, const std::string& marker, std::optional<int> max_keys,
                                  const std::string& prefix) const {
  return send(http::list_objects_call(bucket, marker, max_keys, prefix));
}

ObsAnswer ObsClient::head_object(const std::string& bucket, const std::string& key) const {
  return send({HEAD_OBJECT, "HEAD", &bucket, &key});
}

ObsAnswer ObsClient::get_object(const std::string& bucket, const std::string& key, const http::ReadAsk& ask,
                                int64_t expected_length) const {
  http::Call call = http::get_object_call(bucket, key, ask);
  call.expected_length = expected_length;
  return send(call);
}

ObsAnswer ObsClient::get_object_acl(const std::string& bucket, const std::string& key) const {
  return send({"GetObjectAcl", "GET", &bucket, &key, {{"acl", ""}}});
}
