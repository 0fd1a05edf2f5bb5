// vantu-shard: cuts the scope of one migration.conf into shard working
// directories that separate `vantu start` runs carry out, and gathers what
// those runs left behind.
#include <signal.h>

#include <charconv>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/failures.h"
#include "common/config_file.h"
#include "common/exit_status.h"
#include "shard/plan_dry_run.h"
#include "shard/plan_error.h"
#include "shard/scope_source.h"
#include "shard/secret_keys.h"
#include "shard/shard_config.h"
#include "shard/shard_merge.h"
#include "shard/shard_plan.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* USAGE =
    "usage: vantu-shard plan [--without-secret-keys] [--listing-threads <n>] <migration.conf> <shards> <outdir>\n"
    "       vantu-shard plan --dry-run [--rate <requests per second>] <migration.conf>\n"
    "       vantu-shard keys <shard dir>...\n"
    "       vantu-shard merge <shard dir>...\n"
    "\n"
    "  plan   list the source once and write <shards> working directories\n"
    "         (shard-0000, ...) under <outdir>, each with its migration.conf\n"
    "         in Files mode and its key-list file; run `vantu start` in each.\n"
    "         --without-secret-keys leaves both secret keys blank;\n"
    "         --listing-threads lists the source in key ranges on <n> threads\n"
    "         at once (default 8; 1: one listing)\n"
    "         --dry-run writes nothing and prints what the scope holds (objects and\n"
    "         bytes by storage class and size, the largest, keys no key-list file can\n"
    "         hold) and the requests a migration takes, with their time at --rate\n"
    "  keys   put the secret keys into each shard's migration.conf from\n"
    "         VANTU_SRC_SECRET_KEY and VANTU_DEST_SECRET_KEY, or from the files\n"
    "         that VANTU_SRC_SECRET_KEY_FILE and VANTU_DEST_SECRET_KEY_FILE name\n"
    "  merge  total the shards' results lines and gather their failure files\n"
    "         into one retry set in the current directory\n";

// Takes the whole text or nothing: "8x", "", "+8" and a number too big for int all throw. "-3"
// passes, so range checks are left to the caller.
int parse_count(const std::string& text, const char* what) {
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size())
    throw PlanError(std::string("the number of ") + what + " must be an integer, not '" + text + "'");
  return n;
}

constexpr const char* WITHOUT_SECRET_KEYS = "--without-secret-keys";
constexpr const char* LISTING_THREADS = "--listing-threads";
constexpr int MAX_LISTING_THREADS = 64;

// The arguments of `plan`: its options, then its three operands.
struct PlanArgs {
  bool without_keys = false;
  int listing_threads = DEFAULT_LISTING_THREADS;
  std::vector<std::string> operands;
};

// Options are read only up to the first word that is not one; everything from there on is an
// operand. With `--listing-threads 4 m.conf 10 out` the loop stops at i = 2 and leaves three
// operands. Any other number of operands gives nullopt, which main() answers with the usage text,
// while a bad thread count throws. A repeated option takes its last value.
std::optional<PlanArgs> parse_plan_args(const std::vector<std::string>& args) {
  PlanArgs out;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == WITHOUT_SECRET_KEYS) {
      out.without_keys = true;
    } else if (args[i] == LISTING_THREADS && i + 1 < args.size()) {
      // Steps onto the value here; the loop's own increment then moves past it.
      out.listing_threads = parse_count(args[++i], "listing threads");
      if (out.listing_threads < 1 || out.listing_threads > MAX_LISTING_THREADS)
        throw PlanError("the number of listing threads must be from 1 to " + std::to_string(MAX_LISTING_THREADS));
    } else {
      break;
    }
  }
  out.operands.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (out.operands.size() != 3) return std::nullopt;
  return out;
}

int plan(const PlanArgs& args) {
  const fs::path conf_path = args.operands[0];
  nlohmann::json conf;
  try {
    conf = read_config_file(conf_path.string());
  } catch (const std::exception& e) {
    // Rethrown with the path, so the operator sees which file could not be read.
    throw PlanError("cannot read " + conf_path.string() + ": " + failure_args(e).repr());
  }
  const int shards = parse_count(args.operands[1], "shards");
  check_plannable(conf);
  const fs::path outdir = args.operands[2];
  const ListingOptions listing{args.listing_threads, outdir};
  // The configuration's own directory goes along as the base for the scope, so the command need
  // not be run from there.
  const auto plan = plan_shards(conf, shards, outdir, scope_source(conf, conf_path.parent_path(), listing),
                                args.without_keys ? SecretKeys::LEFT_OUT : SecretKeys::KEPT);
  std::cout << plan_report(plan) << std::endl;
  return 0;
}

constexpr const char* DRY_RUN = "--dry-run";
constexpr const char* RATE = "--rate";

// plan --dry-run [--rate <requests per second>] <migration.conf>
bool is_dry_run(const std::vector<std::string>& args) {
  // Matches exact shapes only: two words, or four with `--rate` second. `--dry-run` must come
  // first.
  return (args.size() == 2 && args[0] == DRY_RUN) || (args.size() == 4 && args[0] == DRY_RUN && args[1] == RATE);
}

int dry_run_plan(const std::vector<std::string>& args) {
  // Stays empty without `--rate`, and the report is then made without a given rate.
  std::optional<double> rate;
  if (args.size() == 4) {
    double value = 0;
    const auto [end, ec] = std::from_chars(args[2].data(), args[2].data() + args[2].size(), value);
    // Written as !(value > 0) rather than value <= 0 so that "nan", which from_chars accepts, is
    // refused too. "1e3" is taken as 1000.
    if (ec != std::errc() || end != args[2].data() + args[2].size() || !(value > 0))
      throw PlanError("the rate must be a number of requests per second above 0, not '" + args[2] + "'");
    rate = value;
  }
  // The configuration is the last word in both shapes, args[1] or args[3].
  const fs::path conf_path = args.back();
  nlohmann::json conf;
  try {
    conf = read_config_file(conf_path.string());
  } catch (const std::exception& e) {
    throw PlanError("cannot read " + conf_path.string() + ": " + failure_args(e).repr());
  }
  check_plannable(conf);
  std::cout << dry_run_report(dry_run(conf, conf_path.parent_path()), rate) << std::flush;
  return 0;
}

// The secrets are fetched once, before the first directory is touched, so all the shards get the
// same values. An exception at one directory ends the loop; the directories before it have already
// been handled.
int keys(const std::vector<std::string>& args) {
  const auto secret_keys = secret_keys_from(process_environment);
  for (const auto& dir : args) put_secret_keys(dir, secret_keys);
  return 0;
}

int merge(const std::vector<std::string>& args) {
  std::vector<fs::path> dirs(args.begin(), args.end());
  const auto report = merge_shards(dirs, fs::current_path());
  std::cout << merge_report(report) << std::flush;
  // The report is printed either way; the exit status alone tells a calling script whether work is
  // left.
  return report.all_done() ? 0 : EXIT_WORK_LEFT;
}

}  // namespace

// Picks the command by the shape of its arguments, then runs it. Words that fit no command print
// the usage and return EXIT_USAGE; an exception from a command is printed after its name and
// returns EXIT_BAD_INPUT.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string command = args.empty() ? "" : args[0];
  // With no arguments, begin() + 1 would lie past the end, so an empty range is taken instead.
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  if (command == "-h" || command == "--help") {
    std::cout << USAGE;
    return 0;
  }
  // Tested ahead of parse_plan_args(), which does not know `--dry-run` and would take it for the
  // first operand.
  const bool dry_run_ok = command == "plan" && is_dry_run(rest);
  const bool keys_ok = command == "keys" && !rest.empty();
  const bool merge_ok = command == "merge" && !rest.empty();
  try {
    if (dry_run_ok) return dry_run_plan(rest);
    // Inside the try block because a malformed thread count throws, and should end in a message
    // about that number rather than the usage text.
    const auto plan_args = command == "plan" ? parse_plan_args(rest) : std::nullopt;
    if (!plan_args && !keys_ok && !merge_ok) {
      std::cerr << USAGE;
      return EXIT_USAGE;
    }
    if (keys_ok) return keys(rest);
    // Without plan arguments only merge can be left here, as the check above has turned away
    // everything else.
    return plan_args ? plan(*plan_args) : merge(rest);
  } catch (const std::exception& e) {
    std::cerr << "vantu-shard " << command << ": " << e.what() << std::endl;
    return EXIT_BAD_INPUT;
  }
}
