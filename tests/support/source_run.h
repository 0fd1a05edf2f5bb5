#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <utility>
#include <nlohmann/json.hpp>
#include <string>

#include "support/rgw_env.h"
#include "support/run_binary.h"

// What the end-to-end runs from a loopback source service into the local
// RADOS Gateway share.
namespace source_run {

// A whole-bucket migration.conf from `type` at `src_url` into the NUV front
// of the gateway, in parts of 5 MiB, with two processes of four threads.
inline nlohmann::json conf(const RgwEnv& env, const std::string& type, const std::string& src_url,
                           const std::string& access_key, const std::string& secret_key,
                           const std::string& src_bucket, const std::string& dest_bucket) {
  return {{"srcType", type}, {"srcUrl", src_url}, {"srcAccessKey", access_key},
          {"srcSecretKey", secret_key}, {"srcBucket", src_bucket}, {"destUrl", env.nuv_url},
          {"destAccessKey", env.access_key}, {"destSecretKey", env.secret_key}, {"destBucket", dest_bucket},
          {"srcMigrationType", "Bucket"}, {"destPrefix", ""}, {"objectStorageClass", ""}, {"objectAcl", ""},
          {"migrationBeforeModified", ""}, {"migrationAfterModified", ""}, {"multipartSize(megabytes)", 5},
          {"processNums", 2}, {"threadNums", 4}, {"logLevel", "DEBUG"}};
}

// The last line of migration_results.txt in `dir`.
inline std::string last_result(const std::filesystem::path& dir) {
  std::ifstream in(dir / "migration_results.txt");
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return last;
}

// `size` bytes of a pattern that differs with `seed`.
inline std::string bytes_of(size_t size, unsigned seed) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  return body;
}

// Every object of a destination bucket: key -> (size, storage class).
inline std::map<std::string, std::pair<size_t, std::string>> stored_objects(const RgwEnv& env,
                                                                            const std::string& bucket) {
  std::map<std::string, std::pair<size_t, std::string>> stored;
  const auto listed = aws_json(env, env.rgw_url, "s3api list-objects-v2 --bucket " + bucket);
  for (const auto& c : listed.value("Contents", nlohmann::json::array()))
    stored[c["Key"].get<std::string>()] = {c["Size"].get<size_t>(), c.value("StorageClass", "")};
  return stored;
}

// The bytes of a destination object as awscli reads them (through `scratch`);
// nullopt when it cannot.
inline std::optional<std::string> stored_bytes(const RgwEnv& env, const std::string& bucket, const std::string& key,
                                               const std::filesystem::path& scratch) {
  if (!aws_cli(env, env.rgw_url, "s3api get-object --bucket " + bucket + " --key '" + key + "' " + scratch.string()))
    return std::nullopt;
  return read_file(scratch);
}

}  // namespace source_run
