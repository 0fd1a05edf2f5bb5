#include "common/config_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/run_binary.h"

namespace {

namespace fs = std::filesystem;

std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_objects(size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += R"({"k": )";
  return text + "0" + std::string(depth, '}');
}

// The text of the error a file's content gets, or "" when it parses.
std::string read_error(const std::string& content) {
  const fs::path dir = make_temp_dir();
  std::ofstream(dir / "migration.conf") << content;
  std::string error;
  try {
    read_config_file((dir / "migration.conf").string());
  } catch (const ConfigReadError& e) {
    error = e.args_value().repr();
  }
  fs::remove_all(dir);
  return error;
}

TEST(ConfigFile, NestingIsBoundedBeforeAnythingRecursesOverIt) {
  const std::string too_deep = "('the configuration nests arrays or objects deeper than 64 levels',)";
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"top level and 63 arrays", R"({"a": )" + nested_arrays(63) + "}", ""},
      {"top level and 64 arrays", R"({"a": )" + nested_arrays(64) + "}", too_deep},
      {"top level and 63 objects", R"({"a": )" + nested_objects(63) + "}", ""},
      {"top level and 64 objects", R"({"a": )" + nested_objects(64) + "}", too_deep},
      {"20000 arrays", R"({"a": )" + nested_arrays(20000) + "}", too_deep},
      {"unclosed 20000 arrays", R"({"a": )" + std::string(20000, '['), too_deep},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.content), c.error) << c.name;
}

TEST(ConfigFile, MalformedTextIsAClearError) {
  EXPECT_EQ(read_error(R"({"a": 1} x)").rfind("(\"parse error at line 1, column 10", 0), 0u);
  EXPECT_EQ(read_error("[1]"), "('the configuration must be a JSON object',)");
  EXPECT_EQ(read_error(R"({"a": [1]})"), "");
}

}  // namespace
