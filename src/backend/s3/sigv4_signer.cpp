#include "backend/s3/sigv4_signer.h"

#include <regex>

void SigV4Signer::sign(http::OutgoingRequest& request, std::time_t now) const {
  auto& headers = request.headers;
  // Room for all four added headers: the references below stay valid.
  headers.reserve(headers.size() + 4);
  const std::string& date = headers.emplace_back("x-amz-date", sigv4::amz_date(now)).second;
  const std::string& payload_hash =
      headers
          .emplace_back("x-amz-content-sha256",
                        sign_payload_ ? sigv4::sha256_hex(request.body) : std::string(sigv4::UNSIGNED_PAYLOAD))
          .second;
  // Host is signed but sent by curl itself: it joins the headers only while
  // they are signed.
  headers.emplace_back("host", request.host);
  std::string authorization = sigv4::authorization(
      sigv4::RequestView(request.method, request.path, request.query, headers, payload_hash), credentials_, date,
      region_);
  headers.pop_back();
  headers.emplace_back("Authorization", std::move(authorization));
}

std::string SigV4Signer::region_of_host(const std::string& host) {
  static const std::regex aws(R"(^(?:.*\.)?s3[.-]([a-z0-9-]+)\.amazonaws\.com(?:\.cn)?$)");
  std::smatch m;
  if (std::regex_match(host, m, aws) && m[1] != "external-1" && m[1] != "dualstack") return m[1];
  return "us-east-1";
}
