/*
 * Dates an outgoing request and then adds its Authorization header, in the V4 form when the signer
 * holds a region and in the V1 form otherwise.
 */
#include "backend/oss/oss_request_signer.h"

#include "backend/oss/oss_signer.h"

OssRequestSigner OssRequestSigner::for_endpoint(signing::Credentials credentials, const std::string& endpoint) {
  return OssRequestSigner(std::move(credentials), oss_signer::region_from_endpoint(endpoint));
}

void OssRequestSigner::sign(http::OutgoingRequest& request, std::time_t now) const {
  if (region_) {
    request.headers.emplace_back("x-oss-date", oss_signer::v4_date(now));
    request.headers.emplace_back("x-oss-content-sha256", oss_signer::UNSIGNED_PAYLOAD);
  } else {
    request.headers.emplace_back("Date", oss_signer::v1_date(now));
  }
  // Copied only after the date headers are in, because both signatures read the date from the
  // headers they are given.
  const signing::Request signed_part{request.method, request.bucket, request.key, request.query, request.headers};
  request.headers.emplace_back("Authorization",
                               region_ ? oss_signer::authorization_v4(signed_part, credentials_, *region_)
                                       : oss_signer::authorization_v1(signed_part, credentials_));
}
