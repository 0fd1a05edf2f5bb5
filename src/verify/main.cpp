// vantu-verify: checks, independently of the runs' own records, that every
// object in the scope of a migration.conf is at the destination whole.
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "common/exit_status.h"
#include "verify/verify_options.h"
#include "verify/stop_signals.h"
#include "verify/verify_run.h"

namespace {

constexpr const char* USAGE =
    "usage: vantu-verify [--properties] [--deep [fraction]] [--listing-threads <n>] [--output <dir>]\n"
    "                    <migration.conf | shard dir>\n"
    "\n"
    "  Lists the source and the destination of the run that migration.conf\n"
    "  configures, within its scope, and classifies every key: identical, not_proven\n"
    "  (same size, content not proven), different, missing, extra (only at the\n"
    "  destination; never touched) or unchecked. Writes a summary (console and JSON),\n"
    "  a JSON-lines report of every key that is not identical, a migration-failure\n"
    "  file of the missing, different and unchecked keys that a retry run takes,\n"
    "  and a key-list file of the missing and different keys for an OVERWRITE\n"
    "  Files run.\n"
    "  A key whose reads failed (refused, expired key, server error) is unchecked.\n"
    "  Exit status 0 when every key was checked and none is missing or different,\n"
    "  3 when some key is missing or different, 4 when none is but some key is\n"
    "  unchecked.\n"
    "\n"
    "  --properties       also compare metadata, content type, standard headers, tags and ACL\n"
    "                     (a HEAD, a tag and an ACL read per key on each side)\n"
    "  --deep             read and hash both sides of every key not proven\n"
    "  --deep <fraction>  read and hash both sides of that random share of the keys\n"
    "  --listing-threads <n>\n"
    "                     list each side in key ranges side by side on <n> threads\n"
    "                     (8 by default; 1 lists each side as one stream)\n"
    "  --output <dir>     where the files go, made when missing (the current folder\n"
    "                     by default; ranges that wait for their turn are spooled\n"
    "                     there)\n";

}  // namespace

// Parses the arguments, runs the verification and turns its outcome into an exit status. Usage
// errors, bad input and the results of a finished run each have their own status, so that a script
// can tell them apart.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Help is recognised only as the first argument and goes to standard output with status 0; the
  // usage text after a parse error goes to standard error.
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    std::cout << USAGE;
    return 0;
  }
  // Declared outside the try block and before the stop handler, which refers to it and needs the
  // output folder.
  VerifyOptions options;
  try {
    options = parse_verify_options(args);
  } catch (const std::exception& e) {
    std::cerr << "vantu-verify: " << e.what() << "\n" << USAGE;
    return EXIT_USAGE;
  }
  // Progress is asked for only when standard error is a terminal, so redirected output does not
  // get it.
  options.progress = ::isatty(STDERR_FILENO) == 1;
  // Set up before the run starts, so a stop during the run still removes the spools and says that
  // the report is incomplete.
  const StopSignals stop([&](int) {
    remove_spools(options.out_dir);
    const char text[] = "\nvantu-verify: stopped before every key was checked; its report is incomplete\n";
    // The size less one leaves out the terminating null byte.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text, sizeof text - 1);
  });
  try {
    const auto outcome = verify_run(options);
    std::cout << outcome.console_summary << std::flush;
    // Missing or different keys take precedence: a run with one missing and one unchecked key
    // exits with EXIT_WORK_LEFT, not EXIT_UNCHECKED.
    if (outcome.work_left) return EXIT_WORK_LEFT;
    return outcome.all_checked ? 0 : EXIT_UNCHECKED;
  } catch (const std::exception& e) {
    // An exception from the run ends here, so no summary is printed.
    std::cerr << "vantu-verify: " << e.what() << std::endl;
    return EXIT_BAD_INPUT;
  }
}
