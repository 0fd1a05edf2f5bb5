// A bucket that serves a website, migrated by the built binary from the local
// RADOS Gateway: a gzip page, a download marked as an attachment that is
// copied in parts, a page that redirects, and a plain object. awscli writes
// the sources; botocore reads the heads of both sides as the server sent them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/utils.h"
#include "support/gzip_page.h"
#include "support/rgw_bucket_pair.h"
#include "support/run_binary.h"

namespace fs = std::filesystem;

namespace {

// The headers a copy must carry exactly as the source has them, by the
// lower-cased names botocore reports.
const std::vector<std::string> kStandardHeaderNames = {"content-encoding",   "cache-control",
                                                       "content-disposition", "content-language",
                                                       "expires",             "x-amz-website-redirect-location"};

class StandardHeadersEndToEnd : public RgwBucketPairInDir {
 protected:
  nlohmann::json conf() const {
    return {{"srcType", "S3"}, {"srcUrl", env.src_url}, {"srcAccessKey", env.access_key},
            {"srcSecretKey", env.secret_key}, {"srcBucket", src_bucket}, {"destUrl", env.nuv_url},
            {"destAccessKey", env.access_key}, {"destSecretKey", env.secret_key}, {"destBucket", dest_bucket},
            {"srcMigrationType", "Bucket"}, {"destPrefix", ""}, {"objectStorageClass", ""}, {"objectAcl", ""},
            {"migrationBeforeModified", ""}, {"migrationAfterModified", ""}, {"multipartSize(megabytes)", 5},
            {"processNums", 1}, {"threadNums", 4}, {"logLevel", "ERROR"}};
  }

  // Stores `body` under `key` of the source bucket with awscli, `options`
  // added to its put-object.
  void put_source(const std::string& key, const std::string& body, const std::string& options) {
    const fs::path file = dir / "upload";
    std::ofstream(file, std::ios::binary) << body;
    ASSERT_TRUE(aws_cli(env, env.rgw_url,
                        "s3api put-object --bucket " + src_bucket + " --key " + key + " --body " + file.string() +
                            " " + options))
        << key << " " << options;
  }

  // The standard headers of each of `keys` in `bucket`, as the server sent
  // them to botocore.
  std::map<std::string, std::map<std::string, std::string>> standard_headers(const std::string& bucket,
                                                                             const std::vector<std::string>& keys) {
    std::string command = "AWS_ACCESS_KEY_ID=" + env.access_key + " AWS_SECRET_ACCESS_KEY=" + env.secret_key +
                          " /usr/bin/python3 " + VANTU_SOURCE_DIR + "/tests/support/botocore_head.py " +
                          env.rgw_url + " " + bucket;
    for (const auto& key : keys) command += " " + shell_quoted(key);
    std::map<std::string, std::map<std::string, std::string>> found;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return found;
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    const auto answers = nlohmann::json::parse(out, nullptr, false);
    EXPECT_TRUE(answers.is_object()) << out;
    if (!answers.is_object()) return found;
    for (const auto& key : keys) {
      auto& headers = found[key];
      for (const auto& name : kStandardHeaderNames)
        if (answers[key].contains(name)) headers[name] = answers[key][name].get<std::string>();
    }
    return found;
  }

  // The bytes of `key` in the destination bucket, read by awscli.
  std::string destination_bytes(const std::string& key) {
    const fs::path file = dir / "download";
    EXPECT_TRUE(aws_cli(env, env.rgw_url,
                        "s3api get-object --bucket " + dest_bucket + " --key " + key + " " + file.string()));
    return read_file(file);
  }

  // Runs vantu-verify --properties; its exit status and the report's
  // reason for each key it names.
  std::pair<int, std::map<std::string, std::string>> verify_properties() {
    const fs::path out = dir / "verify";
    fs::remove_all(out);
    fs::create_directory(out);
    const auto run = run_program({VANTU_VERIFY_BINARY, "--properties", "--output", out.string(), "migration.conf"},
                                 dir);
    std::map<std::string, std::string> reasons;
    for (const auto& e : fs::directory_iterator(out)) {
      if (!e.path().filename().string().starts_with("verify_report_")) continue;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) {
        const auto entry = nlohmann::json::parse(line);
        reasons[entry["key"]] = entry["class"].get<std::string>() + ": " + entry["reason"].get<std::string>();
      }
    }
    return {run.status, reasons};
  }
};

TEST_F(StandardHeadersEndToEnd, CopiesCarryEachStandardHeaderAsTheSourceHasItAndAddNone) {
  const std::string disposition = "attachment; filename*=UTF-8''r%C3%A9sum%C3%A9%202026.bin";
  put_source("index.html", gzip_page(),
             "--content-type text/html --content-encoding gzip --cache-control 'public, max-age=300' "
             "--content-language 'de-CH, en' --expires 'Thu, 01 Dec 2044 16:00:00 GMT'");
  // Over 15 MiB: copied in parts, with every header.
  std::string download(20 << 20, 'd');
  for (size_t i = 0; i < download.size(); i += 4096) download[i] = static_cast<char>(i / 4096);
  put_source("report.bin", download,
             "--content-disposition " + shell_quoted(disposition) +
                 " --cache-control no-store --content-encoding identity --content-language en"
                 " --expires 'Fri, 02 Dec 2044 08:00:00 GMT' --website-redirect-location https://example.com/r");
  put_source("old.html", "", "--website-redirect-location /index.html");
  put_source("plain.txt", "nothing special", "");

  std::ofstream(dir / "migration.conf") << conf().dump();
  const auto run = run_vantu({"start"}, dir);
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  const std::vector<std::string> keys = {"index.html", "report.bin", "old.html", "plain.txt"};
  const auto source = standard_headers(src_bucket, keys);
  const auto copied = standard_headers(dest_bucket, keys);
  EXPECT_EQ(copied, source);
  EXPECT_TRUE(source.at("plain.txt").empty()) << "the server gave a plain object headers of its own";
  EXPECT_EQ(copied.at("index.html").at("content-encoding"), "gzip");
  EXPECT_EQ(copied.at("report.bin").at("content-disposition"), disposition);
  EXPECT_EQ(copied.at("old.html").at("x-amz-website-redirect-location"), "/index.html");

  // The stored bytes, never decoded on the way.
  EXPECT_TRUE(destination_bytes("index.html") == gzip_page());
  EXPECT_TRUE(destination_bytes("report.bin") == download);
  const auto parts = aws_json(env, env.rgw_url, "s3api head-object --bucket " + dest_bucket + " --key report.bin");
  EXPECT_NE(parts.value("ETag", "").find("-4"), std::string::npos) << "copied in parts: " << parts.dump();

  const auto [same_status, same] = verify_properties();
  EXPECT_EQ(same_status, 0);
  EXPECT_TRUE(same.empty()) << nlohmann::json(same).dump();

  // A copy that lost a header, or gained one, differs in its properties.
  ASSERT_TRUE(aws_cli(env, env.rgw_url,
                      "s3api copy-object --bucket " + dest_bucket + " --key index.html --copy-source " +
                          dest_bucket + "/index.html --metadata-directive REPLACE --content-type text/html "
                          "--content-encoding gzip --content-language 'de-CH, en' "
                          "--expires 'Thu, 01 Dec 2044 16:00:00 GMT'"));
  ASSERT_TRUE(aws_cli(env, env.rgw_url,
                      "s3api copy-object --bucket " + dest_bucket + " --key plain.txt --copy-source " +
                          dest_bucket + "/plain.txt --metadata-directive REPLACE --content-language fr"));
  const auto [changed_status, changed] = verify_properties();
  EXPECT_EQ(changed_status, 3);
  EXPECT_EQ(changed, (std::map<std::string, std::string>{
                         {"index.html", "different: properties differ: Cache-Control"},
                         {"plain.txt", "different: properties differ: Content-Language"}}));
}

}  // namespace
