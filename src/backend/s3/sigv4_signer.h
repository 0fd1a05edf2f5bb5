#pragma once

#include <string>

#include "backend/http/signer.h"
#include "backend/s3/sigv4.h"

// Signature Version 4 as the S3 protocol uses it: every header sent and the
// Host are signed; the body is signed by its SHA-256 or travels as
// UNSIGNED-PAYLOAD.
class SigV4Signer : public http::Signer {
 public:
  SigV4Signer(sigv4::Credentials credentials, std::string region, bool sign_payload)
      : credentials_(std::move(credentials)), region_(std::move(region)), sign_payload_(sign_payload) {}

  void sign(http::OutgoingRequest& request, std::time_t now) const override;

  // The region that a host of the AWS endpoints names ("us-east-1" for any
  // other host).
  static std::string region_of_host(const std::string& host);

 private:
  sigv4::Credentials credentials_;
  std::string region_;
  bool sign_payload_;
};
