/*
 * Turns the argument list into a VerifyOptions in one pass, checking option values as it meets
 * them. An option with a value moves the index past it, and whatever does not begin with two
 * dashes is collected as a place, so options may stand before or after it. Bad input ends in a
 * PlanError.
 */
#include "verify/verify_options.h"

#include <charconv>

#include "shard/plan_error.h"

namespace fs = std::filesystem;

namespace {

// A fraction from 0 (excluded) to 1, or nullopt when `text` is no number.
std::optional<double> fraction_of(const std::string& text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be a number: 0.5x stops before its end and gives nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Written as a negation so that NaN, which fails both comparisons, is refused too.
  if (!(value > 0 && value <= 1)) throw PlanError("the --deep fraction must be above 0 and at most 1, not " + text);
  return value;
}

constexpr int MAX_LISTING_THREADS = 64;

int listing_threads_of(const std::string& text) {
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > MAX_LISTING_THREADS)
    throw PlanError("the number of listing threads must be from 1 to " + std::to_string(MAX_LISTING_THREADS) +
                    ", not '" + text + "'");
  return n;
}

}  // namespace

VerifyOptions parse_verify_options(const std::vector<std::string>& args) {
  VerifyOptions options;
  std::vector<std::string> places;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--properties") {
      options.properties = true;
    } else if (arg == "--deep") {
      // The value is optional: --deep 0.1 samples a tenth, while --deep followed by a path sets
      // deep and leaves the path for the next pass of the loop.
      const auto fraction = i + 1 < args.size() ? fraction_of(args[i + 1]) : std::nullopt;
      if (fraction) {
        options.sample_fraction = *fraction;
        ++i;
      } else {
        options.deep = true;
      }
    } else if (arg == "--listing-threads") {
      if (++i == args.size()) throw PlanError("--listing-threads needs a number");
      options.listing_threads = listing_threads_of(args[i]);
    } else if (arg == "--output") {
      if (++i == args.size()) throw PlanError("--output needs a folder");
      options.out_dir = args[i];
    } else if (arg.starts_with("--")) {
      throw PlanError("unknown option " + arg);
    } else {
      places.push_back(arg);
    }
  }
  if (places.size() != 1) throw PlanError("name one migration.conf or shard folder");
  options.conf_path = places[0];
  std::error_code ec;
  // An error counts as no folder, so the path stays as given.
  if (fs::is_directory(options.conf_path, ec)) options.conf_path /= "migration.conf";
  return options;
}
