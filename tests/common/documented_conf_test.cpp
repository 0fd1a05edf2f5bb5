// The complete migration.conf shown in the README and in the manual page:
// the same file in both, and one that a run accepts as it stands.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "common/config.h"
#include "common/config_keys.h"
#include "support/run_binary.h"

namespace {

std::string between(const std::string& text, const std::string& open, const std::string& close) {
  const auto start = text.find(open);
  if (start == std::string::npos) return "";
  const auto end = text.find(close, start + open.size());
  return end == std::string::npos ? "" : text.substr(start + open.size(), end - start - open.size());
}

TEST(DocumentedConf, TheReadmeAndTheManualShowOneCompleteFile) {
  const std::string readme_text = read_file(VANTU_SOURCE_DIR "/README.md");
  const std::string readme_block =
      between(between(readme_text, "## Configuring a migration", "\n## "), "```json\n", "```");
  const std::string man_page = read_file(VANTU_SOURCE_DIR "/packaging/vantu.1");
  const std::string man_block = between(between(man_page, ".SS A complete file", ".SS "), ".in +4n\n", "\n.in");
  // The page escapes every minus sign.
  const std::string man_json = std::regex_replace(man_block, std::regex(R"(\\-)"), "-");

  const auto from_readme = nlohmann::json::parse(readme_block, nullptr, false);
  const auto from_man = nlohmann::json::parse(man_json, nullptr, false);
  ASSERT_TRUE(from_readme.is_object()) << readme_block;
  ASSERT_TRUE(from_man.is_object()) << man_json;
  EXPECT_EQ(from_readme, from_man);
  EXPECT_EQ(config::check_param_in_config(from_man), (std::pair<bool, std::string>(true, "Success")));
  EXPECT_TRUE(config::missing_keys(from_man).empty());
  EXPECT_TRUE(config::unknown_keys(from_man).empty());
}

// Every key the program reads is described in both, by its exact name.
TEST(DocumentedConf, EveryKnownKeyIsDescribedInTheReadmeAndTheManual) {
  const std::string readme_text = read_file(VANTU_SOURCE_DIR "/README.md");
  const std::string man_page = std::regex_replace(read_file(VANTU_SOURCE_DIR "/packaging/vantu.1"), std::regex(R"(\\-)"), "-");
  for (const auto& key : config::known_keys()) {
    EXPECT_NE(readme_text.find(key), std::string::npos) << key << " is not in the README";
    EXPECT_NE(man_page.find(key), std::string::npos) << key << " is not in the manual page";
  }
}

}  // namespace
