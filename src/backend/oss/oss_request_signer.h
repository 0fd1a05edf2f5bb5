#pragma once

#include <optional>
#include <string>

#include "backend/http/signer.h"
#include "backend/request_to_sign.h"

// Signs the OSS client's requests: V4 when the endpoint names its region,
// V1 otherwise (older accounts and compatible private deployments, whose
// hosts name no region). Bodies travel as UNSIGNED-PAYLOAD under V4.
class OssRequestSigner : public http::Signer {
 public:
  OssRequestSigner(signing::Credentials credentials, std::optional<std::string> region)
      : credentials_(std::move(credentials)), region_(std::move(region)) {}

  // The signer for an endpoint: V4 with the region its host names, else V1.
  static OssRequestSigner for_endpoint(signing::Credentials credentials, const std::string& endpoint);

  void sign(http::OutgoingRequest& request, std::time_t now) const override;

 private:
  signing::Credentials credentials_;
  std::optional<std::string> region_;
};
