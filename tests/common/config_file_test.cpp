/*
 * Checks how read_config_file refuses text that is nested too deeply or malformed, and that its
 * errors never quote a secret. read_error writes a content to a temporary file, reads it through
 * the real reader and returns the error as text, so a table row pairs a content with the message
 * it must give. The last test reads a folder instead and watches the number of open descriptors.
 */
#include "common/config_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <fstream>
#include <string>

#include "support/run_binary.h"

namespace {

namespace fs = std::filesystem;

std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The innermost value is a 0, so the text is valid JSON at any depth.
std::string nested_objects(size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += R"({"k": )";
  return text + "0" + std::string(depth, '}');
}

// The text of the error a file's content gets, or "" when it parses.
std::string read_error(const std::string& content) {
  const fs::path dir = make_temp_dir();
  // The temporary stream closes at the end of the statement, so the content is complete before it
  // is read back.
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
  // The top-level object counts as a level: with 63 arrays inside the depth is 64 and passes, with
  // 64 it is 65 and fails. The unclosed row gets the depth error too, so the limit strikes before
  // the missing end is noticed.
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
  // The stray x is the tenth character: eight for the object and one for the space.
  EXPECT_EQ(read_error(R"({"a": 1} x)").rfind("('parse error at line 1, column 10", 0), 0u);
  EXPECT_EQ(read_error("[1]"), "('the configuration must be a JSON object',)");
  EXPECT_EQ(read_error(R"({"a": [1]})"), "");
}

// A configuration error reaches the console, the log and every failure
// record of a batch: it names the place of a syntax error, never the text
// there, which may be a secret key.
TEST(ConfigFile, SyntaxErrorsNameThePlaceNotTheText) {
  struct Case {
    const char* name;
    std::string secret_line;
    std::string error;  // how the error text starts
  };
  const std::string start = "{\n  \"srcAccessKey\": \"ak\",\n";
  // The opening quote of the secret is at column 19 and its 15 characters end at column 34, so a
  // cut-off string is reported at 35, where the input ends. Backslashes are doubled in the
  // messages because the error is shown in its quoted form.
  const Case cases[] = {
      {"no closing quote", R"(  "srcSecretKey": "SRC-SECRET-k3y9,)" "\n  \"destBucket\": \"b\"\n}",
       "('parse error at line 4, column 0: syntax error while parsing value - invalid string: control character "
       "U+000A (LF) must be escaped to \\\\u000A or \\\\n',)"},
      {"cut off in the secret", R"(  "srcSecretKey": "SRC-SECRET-k3y9)",
       "('parse error at line 3, column 35: syntax error while parsing value - invalid string: missing closing "
       "quote',)"},
      {"bad escape", R"(  "srcSecretKey": "SRC-SECRET-\k3y9"})",
       "('parse error at line 3, column 32: syntax error while parsing value - invalid string: forbidden "
       "character after backslash',)"},
      {"no quotes", R"(  "srcSecretKey": SRC-SECRET-k3y9})",
       "('parse error at line 3, column 19: syntax error while parsing value - invalid literal',)"},
      {"stray text after it", R"(  "srcSecretKey": "SRC-SECRET-k3y9" SRC-SECRET-k3y9})",
       "('parse error at line 3, column 37: syntax error while parsing object - invalid literal',)"},
      {"a number too large", R"(  "srcSecretKey": 31415e92653})", "('number overflow parsing',)"},
  };
  for (const auto& c : cases) {
    const std::string error = read_error(start + c.secret_line);
    EXPECT_EQ(error, c.error) << c.name;
    // Looks for pieces rather than the whole secret, so a partly quoted one is caught as well.
    for (const char* part : {"SRC", "SECRET", "k3y9", "31415", "92653"})
      EXPECT_EQ(error.find(part), std::string::npos) << c.name << ": " << error;
  }
}

// Listing the folder opens a descriptor of its own, which is in both counts and so cancels out.
// This needs Linux's /proc.
size_t open_descriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A folder opens but cannot be read: the error names the system's reason,
// and the descriptor opened for it is closed again.
TEST(ConfigFile, AFolderIsAReadErrorThatLeavesNoDescriptorOpen) {
  const fs::path dir = make_temp_dir();
  const size_t before = open_descriptors();
  std::string error;
  try {
    read_config_file(dir.string());
  } catch (const ConfigReadError& e) {
    error = e.args_value().repr();
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(error, "(21, 'Is a directory')");
  fs::remove_all(dir);
}

}  // namespace
