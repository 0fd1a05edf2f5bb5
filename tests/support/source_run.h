#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/rgw_bucket_pair.h"

// A whole run of the built binary from a loopback source service into a
// destination bucket of the local RADOS Gateway, read back with awscli.
class SourceRunToRgw : public RgwBucketPairInDir {
 protected:
  struct Summary {
    std::string state;  // "completed" or "interrupted"
    int scanned = -1, ignored = -1, failed = -1, finished = -1;
  };

  // A bucket-wide run's migration.conf for a source of `type`.
  nlohmann::json conf(const std::string& type, const std::string& src_url, const std::string& access_key,
                      const std::string& secret_key) const {
    return {{"srcType", type}, {"srcUrl", src_url}, {"srcAccessKey", access_key}, {"srcSecretKey", secret_key},
            {"srcBucket", src_bucket}, {"destUrl", env.nuv_url}, {"destAccessKey", env.access_key},
            {"destSecretKey", env.secret_key}, {"destBucket", dest_bucket}, {"srcMigrationType", "Bucket"},
            {"destPrefix", ""}, {"objectStorageClass", ""}, {"objectAcl", ""}, {"migrationBeforeModified", ""},
            {"migrationAfterModified", ""}, {"multipartSize(megabytes)", 5}, {"processNums", 2}, {"threadNums", 4},
            {"logLevel", "DEBUG"}};
  }

  // Writes `config` and runs `vantu start`; the run's results line, read.
  std::optional<Summary> start(const nlohmann::json& config) {
    std::ofstream(dir / "migration.conf") << config.dump();
    run_vantu({"start"}, dir);
    return summary_of(last_result());
  }

  std::string last_result() const {
    std::ifstream in(dir / "migration_results.txt");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last;
  }

  static std::optional<Summary> summary_of(const std::string& line) {
    static const std::regex summary(
        R"(bucket: \[(.*)\] migration (completed|interrupted) \| .* \| scanned nums: (\d+) \| ignored nums: (\d+) \| )"
        R"(failed nums: (\d+) \| finished nums: (\d+) \| migration size: (\S+))");
    std::smatch m;
    if (!std::regex_match(line, m, summary)) return std::nullopt;
    return Summary{m[2], std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[6])};
  }

  // The migration-failure files of the runs so far.
  std::vector<std::filesystem::path> failure_files() const {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().find("Migration_Failure_") != std::string::npos) files.push_back(e.path());
    return files;
  }

  // Key to (size, storage class) of every object in the destination.
  std::map<std::string, std::pair<size_t, std::string>> arrived() {
    const auto printed = aws_cli(env, env.rgw_url, "s3api list-objects-v2 --bucket " + dest_bucket);
    EXPECT_TRUE(printed) << "list-objects-v2 failed";
    std::map<std::string, std::pair<size_t, std::string>> out;
    if (!printed || printed->empty()) return out;  // an empty bucket prints nothing
    const auto listed = nlohmann::json::parse(*printed, nullptr, false);
    EXPECT_TRUE(listed.is_object()) << *printed;
    if (!listed.is_object()) return out;
    for (const auto& c : listed.value("Contents", nlohmann::json::array()))
      out[c["Key"].get<std::string>()] = {c["Size"].get<size_t>(), c.value("StorageClass", "")};
    return out;
  }

  nlohmann::json dest(const std::string& args) { return aws_json(env, env.rgw_url, args); }

  // The destination's head of `key`; null when it failed.
  nlohmann::json dest_head(const std::string& key) {
    return dest("s3api head-object --bucket " + dest_bucket + " --key '" + key + "'");
  }

  // The destination's tag set of `key` as awscli prints it.
  nlohmann::json dest_tags(const std::string& key) {
    const auto tags = dest("s3api get-object-tagging --bucket " + dest_bucket + " --key '" + key + "'");
    EXPECT_TRUE(tags.is_object()) << "get-object-tagging " << key;
    return tags.value("TagSet", nlohmann::json::array());
  }

  // The bytes of the destination's `key` as awscli reads them; nullopt when
  // it cannot.
  std::optional<std::string> stored_bytes(const std::string& key) {
    const auto scratch = dir / "stored.bin";
    if (!aws_cli(env, env.rgw_url, "s3api get-object --bucket " + dest_bucket + " --key '" + key + "' " +
                                       scratch.string()))
      return std::nullopt;
    return read_file(scratch);
  }

  // `key` arrived copied in parts, with the bytes of `body`, `content_type`
  // and `metadata` (which names the source's entity tag as vantu-checksum).
  void expect_copied_in_parts(const std::string& key, const std::string& body, const std::string& content_type,
                              const nlohmann::json& metadata) {
    const auto head = dest_head(key);
    ASSERT_TRUE(head.is_object()) << "head-object " << key;
    EXPECT_EQ(head["ContentType"], content_type);
    EXPECT_EQ(head["Metadata"], metadata);
    EXPECT_NE(head["ETag"].get<std::string>().find('-'), std::string::npos) << "not uploaded in parts";
    EXPECT_TRUE(stored_bytes(key) == body) << "the downloaded bytes differ";
  }

  static std::string bytes_of(size_t size, unsigned seed) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
    return body;
  }
};
