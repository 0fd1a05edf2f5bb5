// Runs the built executable and compares its output byte for byte: these
// texts are what users and their scripts see.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kFullHelp =
    "usage: \n"
    "    ./vantu <command>\n"
    "\n"
    "optional arguments:\n"
    "  -h, --help  show this help message and exit\n"
    "\n"
    "The commands are:\n"
    "  <command>\n"
    "    start     start migration task\n"
    "    stop      stop migration task\n"
    "    info      query migration progress\n"
    "    version   print vantu version\n";

const std::string kUsage = "usage: \n    ./vantu <command>\n";

const std::string kStartHelp =
    "usage: ./vantu <command> start [-h]\n"
    "\n"
    "optional arguments:\n"
    "  -h, --help  show this help message and exit\n";

const std::string kChoices = " (choose from 'start', 'stop', 'info', 'version')";

std::string error_line(const std::string& message) {
  return kUsage + "vantu: error: " + message + "\n";
}

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the executable, invoked by its full path, from an empty scratch
// directory so that no migration.conf is within reach.
RunResult run_vantu(const std::vector<std::string>& args) {
  std::string tmpl = (fs::temp_directory_path() / "vantu_cli_XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return {};
  }
  const fs::path dir = tmpl;
  const std::string out_path = (dir / "stdout").string();
  const std::string err_path = (dir / "stderr").string();

  std::vector<std::string> argv_strings{VANTU_BINARY};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || chdir(dir.c_str()) != 0 || dup2(out, 1) < 0 ||
        dup2(err, 2) < 0) {
      _exit(126);
    }
    execv(VANTU_BINARY, argv.data());
    _exit(127);
  }
  RunResult r;
  int wstatus = 0;
  if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) {
    ADD_FAILURE() << "could not run " << VANTU_BINARY;
  } else {
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return r;
}

struct GoldenCase {
  std::vector<std::string> args;
  std::string out;
  std::string err;
};

TEST(CliGolden, OutputsAndExitStatus) {
  const std::vector<GoldenCase> cases = {
      // No command: the full help, once.
      {{}, kFullHelp, ""},
      {{"-h"}, kFullHelp, ""},
      {{"--help"}, kFullHelp, ""},
      // Long options may be abbreviated.
      {{"--he"}, kFullHelp, ""},
      // Help acts where it is met: before the command it is the parser's own.
      {{"-h", "start"}, kFullHelp, ""},
      {{"version"}, "vantu v2.0.0\n", ""},
      // Errors: usage and error line on stderr, then the full help on stdout.
      {{"foo"}, kFullHelp, error_line("argument <command>: invalid choice: 'foo'" + kChoices)},
      {{"foo", "bar"},
       kFullHelp,
       error_line("argument <command>: invalid choice: 'foo'" + kChoices)},
      // Input is quoted as Python's repr does: double quotes around a quote.
      {{"it's"},
       kFullHelp,
       error_line("argument <command>: invalid choice: \"it's\"" + kChoices)},
      {{"start", "now"}, kFullHelp, error_line("unrecognized arguments: now")},
      {{"version", "extra"}, kFullHelp, error_line("unrecognized arguments: extra")},
      {{"-x"}, kFullHelp, error_line("unrecognized arguments: -x")},
      {{"--"}, kFullHelp, error_line("unrecognized arguments: --")},
      // Leftovers before the command come first, then the sub-parser's.
      {{"-x", "start", "a", "--b"}, kFullHelp, error_line("unrecognized arguments: -x a --b")},
      // The command's own help, even with other arguments around it.
      {{"start", "-h"}, kStartHelp, ""},
      {{"start", "-h", "extra"}, kStartHelp, ""},
      {{"start", "now", "-h"}, kStartHelp, ""},
      {{"-x", "start", "--help"}, kStartHelp, ""},
      // An error inside the sub-parser is reported in its own name.
      {{"start", "-hx"},
       kFullHelp,
       "usage: ./vantu <command> start [-h]\n"
       "./vantu <command> start: error: argument -h/--help: ignored explicit argument 'x'\n"},
  };
  for (const auto& c : cases) {
    std::string label = "vantu";
    for (const auto& a : c.args) label += " " + a;
    SCOPED_TRACE(label);
    const RunResult r = run_vantu(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
