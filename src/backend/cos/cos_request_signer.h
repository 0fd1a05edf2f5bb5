#pragma once

#include <ctime>

#include "backend/http/signer.h"
#include "backend/request_to_sign.h"

// Signs the COS client's requests with the COS signature in the
// Authorization header, covering the Host and every other header the
// service lets a signature cover, and the path exactly as it is sent: with
// the bucket for path-style requests, and any base path of the endpoint.
class CosRequestSigner : public http::Signer {
 public:
  // How long a signature stays good around the moment of signing: a little
  // before, for clocks behind the service's, and long enough for the
  // slowest body to arrive.
  static constexpr std::time_t VALID_BEFORE_S = 60;
  static constexpr std::time_t VALID_AFTER_S = 3600;

  explicit CosRequestSigner(signing::Credentials credentials) : credentials_(std::move(credentials)) {}

  void sign(http::OutgoingRequest& request, std::time_t now) const override;

 private:
  signing::Credentials credentials_;
};
