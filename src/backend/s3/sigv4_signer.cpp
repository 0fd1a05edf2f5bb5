#include "backend/s3/sigv4_signer.h"

#include <regex>

void SigV4Signer::sign(http::OutgoingRequest& request, std::time_t now) const {
  const std::string payload_hash = sign_payload_ ? sigv4::sha256_hex(request.body) : sigv4::UNSIGNED_PAYLOAD;
  const std::string date = sigv4::amz_date(now);
  request.headers.emplace_back("x-amz-date", date);
  request.headers.emplace_back("x-amz-content-sha256", payload_hash);
  // Host is signed but sent by curl itself: it joins the headers only while
  // they are signed.
  request.headers.emplace_back("host", request.host);
  std::string authorization = sigv4::authorization(
      sigv4::RequestView(request.method, request.path, request.query, request.headers, payload_hash), credentials_,
      date, region_);
  request.headers.pop_back();
  request.headers.emplace_back("Authorization", std::move(authorization));
}

std::string SigV4Signer::region_of_host(const std::string& host) {
  static const std::regex aws(R"(^(?:.*\.)?s3[.-]([a-z0-9-]+)\.amazonaws\.com(?:\.cn)?$)");
  std::smatch m;
  if (std::regex_match(host, m, aws) && m[1] != "external-1" && m[1] != "dualstack") return m[1];
  return "us-east-1";
}
