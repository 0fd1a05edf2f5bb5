/*
 * Answers the source backend's read operations, each with one call to ObsClient whose ObsAnswer is
 * turned into backend types. _create_client must run first, since the operations reach the client
 * through connected(), which throws until it exists. The client hands back error answers as
 * ordinary values, so each operation checks for failure before it trusts the headers or the body.
 * XML bodies then go to obs_xml and object heads to obs_metadata.
 */
#include "backend/obs/obs_service.h"

#include "backend/obs/obs_acl.h"
#include "backend/obs/obs_metadata.h"
#include "backend/obs/obs_xml.h"
#include "backend/rest_common/form_decode.h"
#include "backend/rest_common/reads.h"

namespace {

// A truncated OBS page without NextMarker goes on after its last key; OBS
// tags are not read.
const SourceQuirks OBS_QUIRKS = {
    .marker_rule = SourceQuirks::MarkerRule::kAfterLastKey,
    .marker_failure = "OBS list failed: a truncated page without keys and without a next marker",
    .failure_service = "",
    .metadata_prefix = "",
    .reads_object_tags = false,
};

// Returns its own argument, so the check can sit inside the expression that reads the body; the
// answer must outlive that use.
const ObsAnswer& succeeded(const ObsAnswer& answer) {
  if (answer.failed()) throw body_error_failure(answer);
  return answer;
}

}  // namespace

OBS_Service::OBS_Service(std::string access_key, std::string secret_key, std::string obs_bucket, std::string obs_url)
    : SourceFrame(std::move(obs_bucket), obs_url) {
  // The base class is initialised before this body runs and needs obs_url intact, so the string is
  // moved from only here.
  settings.endpoint = std::move(obs_url);
  settings.access_key = std::move(access_key);
  settings.secret_key = std::move(secret_key);
}

OBS_Service& OBS_Service::_create_client() {
  // The endpoint and keys are read at this moment; changing settings later has no effect until
  // this is called again.
  obsClient = std::make_shared<const ObsClient>(settings);
  return *this;
}

const ObsClient& OBS_Service::connected() const {
  if (!obsClient) throw Failure("The OBS client is not created");
  return *obsClient;
}

ClientAnswer OBS_Service::_is_bucket_exist() {
  const ObsAnswer answer = connected().head_bucket(bucket);
  succeeded(answer);
  ClientAnswer out{answer.status, {}};
  for (const auto& [name, value] : answer.headers) out.headers[name] = value;
  return out;
}

bool OBS_Service::_is_bucket_empty() {
  // No marker, prefix or page size is sent, so the first page of the plain listing decides.
  const ObsAnswer answer = connected().list_objects(bucket, "", std::nullopt, "");
  return obs_xml::parse_list(succeeded(answer).body).result.entries.empty();
}

const SourceQuirks& OBS_Service::quirks() const { return OBS_QUIRKS; }

ListingPage OBS_Service::listed_page(const std::optional<std::string>& key_marker, int max_keys,
                                     const std::string& prefix, bool with_sizes) const {
  const ObsAnswer answer = connected().list_objects(bucket, key_marker.value_or(""), max_keys, prefix);
  const auto listing = obs_xml::parse_list(succeeded(answer).body);
  // The request asks for encoded keys, but the answer's own EncodingType decides: in a plain
  // listing a key that really contains "%20" must stay as it is.
  return rest_common::page_from(listing.result, with_sizes, listing.url_encoded ? form_decode : rest_common::as_listed);
}

ObjectMetadata OBS_Service::_get_obj_metadata(const std::string& key) {
  const ObsAnswer answer = connected().head_object(bucket, key);
  // A HEAD answer carries no body to take the error text from, hence the head variant.
  if (answer.failed()) throw head_error_failure(answer);
  return obs_metadata::from_head(key, answer);
}

Bytes OBS_Service::_download(const std::string& key, int64_t expected_size,
                             const std::optional<ByteRange>& byte_range, const ReadPin& pin) {
  ObsAnswer answer = connected().get_object(bucket, key, read_ask(byte_range, pin), expected_size);
  // Must precede any use of the body, which is left unread in this case.
  if (answer.length_mismatch) fail_length_mismatch(answer.announced_length);
  succeeded(answer);
  // Compares the bytes actually received, which the announced length alone does not prove.
  if (static_cast<int64_t>(answer.body.size()) != expected_size)
    fail_length_mismatch(static_cast<int64_t>(answer.body.size()));
  // The answer is deliberately not const: std::move on a const body would silently copy it.
  return std::move(answer.body);
}

std::string OBS_Service::_get_object_acl(const std::string& key) {
  const ObsAnswer answer = connected().get_object_acl(bucket, key);
  return canned_acl_from_obs_grants(obs_xml::parse_grants(succeeded(answer).body));
}
