/*
 * Stamps a request with Date and then Authorization, in that order because the signature is
 * computed over the headers already present.
 */
#include "backend/obs/obs_request_signer.h"

#include "backend/obs/obs_signer.h"

void ObsRequestSigner::sign(http::OutgoingRequest& request, std::time_t now) const {
  request.headers.emplace_back("Date", signing::http_date(now));
  const signing::Request signed_part{request.method, request.bucket, request.key, request.query, request.headers};
  request.headers.emplace_back("Authorization", obs_signer::authorization(signed_part, credentials_));
}
