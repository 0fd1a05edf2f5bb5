// The `info` command. Until a run publishes its progress service, the
// answer always comes from the last line of the results file.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "cli/results_writer.h"
#include "cli/vantu.h"
#include "common/utils.h"

namespace {

std::optional<std::string> last_results_line() {
  struct stat st{};
  if (::stat(RESULTS_FILE, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(RESULTS_FILE, std::ios::binary);
  if (!in) return std::nullopt;
  std::optional<std::string> last;
  for (std::string line; std::getline(in, line);) last = line;
  if (!last) return std::nullopt;
  const auto first = last->find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return std::string();
  const auto end = last->find_last_not_of(" \t\r\n\v\f");
  return last->substr(first, end - first + 1);
}

}  // namespace

void Vantu::info() {
  const auto t0 = std::chrono::steady_clock::now();
  const auto line = last_results_line();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::cout << "Query time: " << round_text(elapsed, 3) << "s, " << line.value_or("none") << std::endl;
}
