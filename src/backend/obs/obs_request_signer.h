#pragma once

#include "backend/http/signer.h"
#include "backend/request_to_sign.h"

// Signs the OBS client's requests with the service's native header
// signature: a Date header and "Authorization: OBS <ak>:<signature>". The
// canonical resource names the bucket whether it travels in the host name
// or in the path, so one signature serves both addressing styles.
class ObsRequestSigner : public http::Signer {
 public:
  explicit ObsRequestSigner(signing::Credentials credentials) : credentials_(std::move(credentials)) {}

  void sign(http::OutgoingRequest& request, std::time_t now) const override;

 private:
  signing::Credentials credentials_;
};
