#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// Endpoints of the local RADOS Gateway that the test fixture booted, read
// from the env file its start script writes.
struct RgwEnv {
  std::string rgw_url;  // radosgw itself
  std::string src_url;  // plain front
  std::string nuv_url;  // front that answers with a "nuv" Server header
  std::string access_key;
  std::string secret_key;

  static std::optional<RgwEnv> load() {
    std::ifstream in(RGW_ENV_FILE);
    if (!in) return std::nullopt;
    std::map<std::string, std::string> kv;
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
      kv[line.substr(0, eq)] = value;
    }
    return RgwEnv{kv["RGW_URL"], kv["SRC_URL"], kv["NUV_URL"], kv["ACCESS_KEY"], kv["SECRET_KEY"]};
  }
};

// `text` as one word of a POSIX shell command line.
inline std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs Debian's awscli against `endpoint` with path-style addressing and
// returns what it printed on standard output; nullopt when it failed.
inline std::optional<std::string> aws_cli(const RgwEnv& env, const std::string& endpoint, const std::string& args) {
  static const std::string config = [] {
    const std::string path = std::string(RGW_ENV_FILE) + ".awsconfig";
    std::ofstream(path) << "[default]\nregion = us-east-1\ns3 =\n    addressing_style = path\n";
    return path;
  }();
  const std::string command = "AWS_CONFIG_FILE=" + config + " AWS_SHARED_CREDENTIALS_FILE=/dev/null " +
                              "AWS_EC2_METADATA_DISABLED=true AWS_ACCESS_KEY_ID=" + env.access_key +
                              " AWS_SECRET_ACCESS_KEY=" + env.secret_key + " /usr/bin/aws --endpoint-url " +
                              endpoint + " --output json " + args + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

inline nlohmann::json aws_json(const RgwEnv& env, const std::string& endpoint, const std::string& args) {
  const auto out = aws_cli(env, endpoint, args);
  if (!out || out->empty()) return nullptr;
  return nlohmann::json::parse(*out, nullptr, false);
}
