// The `start` command: prepares and runs one migration in the foreground and
// leaves one line for it in the results file.
#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "cli/config_file.h"
#include "cli/nuv_probe.h"
#include "cli/process_sweep.h"
#include "cli/results_writer.h"
#include "cli/vantu.h"
#include "common/config.h"
#include "common/log.h"
#include "common/one_shot_event.h"
#include "common/value_json.h"

namespace {

std::optional<std::string> text_member(const nlohmann::json& conf, const char* key) {
  const auto it = conf.find(key);
  if (it == conf.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : value_from_json(*it).str();
}

const nlohmann::json* member_or_null(const nlohmann::json& conf, const char* key) {
  const auto it = conf.find(key);
  return it == conf.end() ? nullptr : &*it;
}

// A refusal before the migration: shown on the console and in the log.
std::string refuse(const std::string& text) {
  std::cout << text << std::endl;
  LOG_ERROR(text);
  return text;
}

bool is_supported_source(const nlohmann::json& conf) {
  if (!config::is_set(conf, "srcType")) return true;
  const auto& type = conf.at("srcType");
  if (!type.is_string()) return false;
  const std::string t = type.get<std::string>();
  return t == "S3" || t == "JRS" || t == "OSS" || t == "OBS" || t == "COS" || t == "UVS";
}

// Everything after the log is set up; returns the result text of the run.
std::optional<std::string> run_checked(const nlohmann::json& conf) {
  static const nlohmann::json absent;
  const auto* dest_url = member_or_null(conf, "destUrl");
  if (!nuv_verification(dest_url ? *dest_url : absent)) return refuse("Error: the destination end must be NUV.");

  const auto [valid, message] = config::check_param_in_config(conf);
  if (!valid) return refuse("Error: the migration.conf configuration file is incorrect, msg: " + message);

  if (!is_supported_source(conf)) {
    const auto type = text_member(conf, "srcType").value_or("S3");
    return refuse("Error: the source type does not support now, src type: " + type);
  }
  const std::string interim = "Error: the migration engine is not available yet";
  std::cout << interim << std::endl;
  return interim;
}

}  // namespace

void Vantu::start() {
  try {
    kill_residual("vantu");
  } catch (const std::exception& e) {
    std::cout << e.what() << std::endl;
  }

  nlohmann::json conf;
  try {
    conf = read_config_file(CONFIG_FILE);
  } catch (const ConfigReadError& e) {
    std::cout << "Error parsing configuration file, msg: " << arg_list_text(e.args) << std::endl;
    return;
  }

  OneShotEvent start_event;
  const auto bucket_name = text_member(conf, "destBucket");

  try {
    vlog::create_log_path(member_or_null(conf, "logLevel"));
  } catch (const std::system_error& e) {
    std::cout << "Error creating log file, msg: "
              << arg_list_text({Value(e.code().value()), Value(std::strerror(e.code().value()))}) << std::endl;
    return;
  }

  std::optional<std::string> result;
  try {
    result = run_checked(conf);
  } catch (const std::exception& e) {
    result = std::string("Error: ") + e.what();
  }
  migration_results(start_event, bucket_name, result);
}
