#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "backend/request_to_sign.h"

// The reference signatures that tests/signers/vectors.js has the official
// SDKs make (CTest writes them before these tests run).
namespace signer_vectors {

inline const nlohmann::json& all() {
  static const nlohmann::json vectors = [] {
    std::ifstream in(SIGNER_VECTORS_FILE);
    if (!in) return nlohmann::json::object();
    return nlohmann::json::parse(in);
  }();
  return vectors;
}

// The vectors of one signer; fails the test when there are none.
inline const nlohmann::json& of(const std::string& signer) {
  static const nlohmann::json none = nlohmann::json::array();
  const auto& vectors = all();
  if (!vectors.contains(signer) || vectors.at(signer).empty()) {
    ADD_FAILURE() << "no " << signer << " vectors in " << SIGNER_VECTORS_FILE << " (made by tests/signers/vectors.js)";
    return none;
  }
  return vectors.at(signer);
}

inline signing::Credentials credentials() {
  return {all().at("access_key").get<std::string>(), all().at("secret_key").get<std::string>()};
}

inline signing::Pairs pairs(const nlohmann::json& list) {
  signing::Pairs out;
  for (const auto& pair : list) out.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
  return out;
}

inline signing::Request request(const nlohmann::json& v) {
  return {v.at("method").get<std::string>(), v.at("bucket").get<std::string>(), v.at("key").get<std::string>(),
          pairs(v.at("query")), pairs(v.at("headers"))};
}

}  // namespace signer_vectors
