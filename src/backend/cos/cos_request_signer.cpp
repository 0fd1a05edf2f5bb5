/*
 * Builds the canonical request from the outgoing one and appends the Authorization header
 * cos_signer makes of it. Host joins only the copied header list, so it is signed without being
 * added to the request.
 */
#include "backend/cos/cos_request_signer.h"

#include "backend/cos/cos_signer.h"
#include "backend/rest_common/form_decode.h"

void CosRequestSigner::sign(http::OutgoingRequest& request, std::time_t now) const {
  signing::Pairs headers = request.headers;
  headers.emplace_back("Host", request.host);
  const signing::Request signed_part{request.method, request.bucket, request.key, request.query, std::move(headers)};
  // A now of 1000 gives "940;4600".
  const std::string key_time = cos_signer::key_time(now - VALID_BEFORE_S, now + VALID_AFTER_S);
  // The service signs the decoded path the request arrives at.
  const std::string pathname = url_decode(request.path);
  request.headers.emplace_back("Authorization", cos_signer::authorization(signed_part, credentials_, key_time, pathname));
}
