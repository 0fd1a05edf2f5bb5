#pragma once

#include <ctime>

#include "backend/http/signer.h"
#include "backend/request_to_sign.h"

// Signs the COS client's requests with the COS signature in the
// Authorization header, covering the Host and every other header the
// service lets a signature cover. Path-style requests (the bucket in the
// path) sign the path with the bucket.
class CosRequestSigner : public http::Signer {
 public:
  // How long a signature stays good around the moment of signing: a little
  // before, for clocks behind the service's, and long enough for the
  // slowest body to arrive.
  static constexpr std::time_t VALID_BEFORE_S = 60;
  static constexpr std::time_t VALID_AFTER_S = 3600;

  CosRequestSigner(signing::Credentials credentials, bool bucket_in_path)
      : credentials_(std::move(credentials)), bucket_in_path_(bucket_in_path) {}

  void sign(http::OutgoingRequest& request, std::time_t now) const override;

 private:
  signing::Credentials credentials_;
  bool bucket_in_path_;
};
