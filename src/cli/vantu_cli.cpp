#include "cli/vantu_cli.h"

#include "common/value.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A hand-written parser for exactly this interface. It reproduces the
// observable behaviour of Python's argparse (3.8/3.9) for a top-level parser
// with -h/--help and one optional group of sub-commands, each sub-command
// taking only -h/--help:
//   * arguments are classified once, left to right, as options ('O'),
//     plain arguments ('A') or the "--" separator ('-');
//   * options are acted on as they are reached, so a help option prints and
//     ends the parse before anything to its right is looked at;
//   * the command word swallows everything after it, which the command's own
//     sub-parser then parses; what the sub-parser does not recognise goes back
//     to the top level, which reports all leftovers once parsing has finished;
//   * an error is reported by the parser in which it arose (its own usage and
//     program name), and ends the parse with status 2.
// Users and scripts see these texts, so they are kept byte for byte.

namespace {

enum class Command { kStart, kStop, kInfo, kVersion };

struct CommandEntry {
  const char* name;
  const char* help;
  Command command;
};

// Registration order: the order of every listing.
constexpr CommandEntry kCommands[] = {
    {"start", "start migration task", Command::kStart},
    {"stop", "stop migration task", Command::kStop},
    {"info", "query migration progress", Command::kInfo},
    {"version", "print vantu version", Command::kVersion},
};

// The usage as given to the parser; the sub-parsers derive their program
// name from it with the surrounding white space removed.
constexpr const char* kUsage = "\n    ./vantu <command>";
constexpr const char* kUsagePrefix = "./vantu <command>";
constexpr const char* kHelpOption = "  -h, --help  show this help message and exit\n";
constexpr const char* kHelpActionName = "-h/--help";

std::string top_usage() { return std::string("usage: ") + kUsage + "\n"; }

std::string top_help() {
  std::string text = top_usage();
  text += "\noptional arguments:\n";
  text += kHelpOption;
  text += "\nThe commands are:\n  <command>\n";
  for (const auto& c : kCommands) {
    // Entry indented 4, padded so every help text starts in column 15.
    std::string entry = std::string("    ") + c.name;
    entry.resize(12, ' ');
    text += entry + "  " + c.help + "\n";
  }
  return text;
}

std::string sub_prog(const CommandEntry& c) {
  return std::string(kUsagePrefix) + " " + c.name;
}

std::string sub_usage(const CommandEntry& c) {
  return "usage: " + sub_prog(c) + " [-h]\n";
}

std::string sub_help(const CommandEntry& c) {
  return sub_usage(c) + "\noptional arguments:\n" + kHelpOption;
}

// ---- parse machinery ----

// Ends the parse with an exit status, like argparse's SystemExit; the
// message has already been printed.
struct ParseExit {
  int status;
};

// An argument error, not yet reported; the parser it arose in reports it.
struct ArgumentError {
  std::string message;  // "argument <name>: <text>"
};

// What an option-looking argument was recognised as.
struct OptionMatch {
  bool is_help;                             // false: unknown option
  std::string option_string;                // "-h" or "--help" when is_help
  std::optional<std::string> explicit_arg;  // text after '=' or after "-h"
};

// Both parsers know the same options, -h and --help.
bool is_help_string(const std::string& s) { return s == "-h" || s == "--help"; }

bool is_negative_number(const std::string& s) {
  // ^-\d+$ or ^-\d*\.\d+$
  if (s.size() < 2 || s[0] != '-') return false;
  size_t i = 1;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  if (i == s.size()) return i > 1;
  if (s[i] != '.') return false;
  size_t frac = ++i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  return i == s.size() && i > frac;
}

// nullopt: a plain argument.
std::optional<OptionMatch> parse_optional(const std::string& arg) {
  if (arg.empty() || arg[0] != '-') return std::nullopt;
  if (is_help_string(arg)) return OptionMatch{true, arg, std::nullopt};
  if (arg.size() == 1) return std::nullopt;  // "-" is a plain argument
  const size_t eq = arg.find('=');
  if (eq != std::string::npos && is_help_string(arg.substr(0, eq))) {
    return OptionMatch{true, arg.substr(0, eq), arg.substr(eq + 1)};
  }
  if (arg[1] == '-') {
    // Long options may be abbreviated to any unambiguous prefix.
    const std::string prefix = eq == std::string::npos ? arg : arg.substr(0, eq);
    if (std::string("--help").starts_with(prefix)) {
      std::optional<std::string> explicit_arg;
      if (eq != std::string::npos) explicit_arg = arg.substr(eq + 1);
      return OptionMatch{true, "--help", explicit_arg};
    }
  } else if (arg[1] == 'h') {
    // "-hX": the short option with X attached.
    return OptionMatch{true, "-h", arg.substr(2)};
  }
  if (is_negative_number(arg)) return std::nullopt;
  if (arg.find(' ') != std::string::npos) return std::nullopt;
  return OptionMatch{false, arg, std::nullopt};
}

struct Namespace {
  std::optional<Command> handle;
  std::vector<std::string> unrecognized;  // leftovers of the sub-parser
};

class Parser {
 public:
  // command == nullptr: the top-level parser, which owns the command group.
  Parser(std::string prog, const CommandEntry* command)
      : prog_(std::move(prog)), command_(command) {}

  // argparse's parse_known_args: returns the arguments not recognised; a
  // help option or an error ends the parse with ParseExit.
  std::vector<std::string> parse_known_args(const std::vector<std::string>& args,
                                            Namespace& ns) {
    try {
      std::vector<std::string> extras = parse(args, ns);
      extras.insert(extras.end(), ns.unrecognized.begin(), ns.unrecognized.end());
      ns.unrecognized.clear();
      return extras;
    } catch (const ArgumentError& e) {
      error(e.message);
    }
  }

  void parse_args(const std::vector<std::string>& args, Namespace& ns) {
    std::vector<std::string> extras = parse_known_args(args, ns);
    if (!extras.empty()) {
      std::string joined;
      for (size_t i = 0; i < extras.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += extras[i];
      }
      error("unrecognized arguments: " + joined);
    }
  }

  std::string help() const { return command_ ? sub_help(*command_) : top_help(); }

 private:
  std::string usage() const { return command_ ? sub_usage(*command_) : top_usage(); }

  [[noreturn]] void error(const std::string& message) const {
    std::cerr << usage() << prog_ << ": error: " << message << "\n" << std::flush;
    throw ParseExit{2};
  }

  [[noreturn]] void print_help_and_exit() const {
    std::cout << help() << std::flush;
    throw ParseExit{0};
  }

  std::vector<std::string> parse(const std::vector<std::string>& args, Namespace& ns) {
    // Classify every argument once, left to right.
    std::string pattern;
    std::map<size_t, OptionMatch> options;
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--") {
        pattern += '-';
        pattern.append(args.size() - i - 1, 'A');
        break;
      }
      if (auto m = parse_optional(args[i])) {
        options.emplace(i, *m);
        pattern += 'O';
      } else {
        pattern += 'A';
      }
    }

    std::vector<std::string> extras;
    bool command_pending = command_ == nullptr;  // the command group positional

    // The command group takes "-*A[-AO]*": optional separators, the command
    // word and everything after it. Returns the index after what it took.
    auto consume_positionals = [&](size_t start) -> size_t {
      if (!command_pending) return start;
      size_t i = start;
      while (i < pattern.size() && pattern[i] == '-') ++i;
      if (i == pattern.size() || pattern[i] != 'A') return start;
      command_pending = false;
      take_command(std::vector<std::string>(args.begin() + start, args.end()), ns);
      return args.size();
    };

    auto consume_optional = [&](size_t start) -> size_t {
      OptionMatch m = options.at(start);
      if (!m.is_help) {
        extras.push_back(args[start]);
        return start + 1;
      }
      // Help takes no value. "-hh" stacks short options; any other attached
      // or '='-given text is an error before the help is acted on.
      while (m.explicit_arg) {
        const std::string attached = *m.explicit_arg;
        if (m.option_string[1] != '-' && !attached.empty() && attached[0] == 'h') {
          m.explicit_arg = attached.size() > 1
                               ? std::optional<std::string>(attached.substr(1))
                               : std::nullopt;
          continue;
        }
        throw ArgumentError{std::string("argument ") + kHelpActionName +
                            ": ignored explicit argument " + quote_text(attached, InvalidUtf8::SurrogateEscape)};
      }
      print_help_and_exit();
    };

    size_t start = 0;
    while (true) {
      auto next = options.lower_bound(start);
      if (next == options.end()) break;
      const size_t next_option = next->first;
      if (start != next_option) {
        const size_t end = consume_positionals(start);
        if (end > start) {
          start = end;
          continue;
        }
      }
      if (!options.count(start)) {
        extras.insert(extras.end(), args.begin() + start, args.begin() + next_option);
        start = next_option;
      }
      start = consume_optional(start);
    }
    const size_t stop = consume_positionals(start);
    extras.insert(extras.end(), args.begin() + std::min(stop, args.size()), args.end());
    return extras;
  }

  void take_command(const std::vector<std::string>& values, Namespace& ns) {
    const CommandEntry* chosen = nullptr;
    for (const auto& c : kCommands) {
      if (values[0] == c.name) chosen = &c;
    }
    if (chosen == nullptr) {
      std::string choices;
      for (const auto& c : kCommands) {
        if (!choices.empty()) choices += ", ";
        choices += quote_text(c.name, InvalidUtf8::SurrogateEscape);
      }
      throw ArgumentError{"argument <command>: invalid choice: " + quote_text(values[0], InvalidUtf8::SurrogateEscape) +
                          " (choose from " + choices + ")"};
    }
    Parser sub(sub_prog(*chosen), chosen);
    Namespace sub_ns;
    std::vector<std::string> rest(values.begin() + 1, values.end());
    std::vector<std::string> leftover = sub.parse_known_args(rest, sub_ns);
    ns.handle = chosen->command;
    ns.unrecognized.insert(ns.unrecognized.end(), leftover.begin(), leftover.end());
  }

  std::string prog_;
  const CommandEntry* command_;
};

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

VantuCLI::VantuCLI() = default;

void VantuCLI::run(const std::string& prog_path, const std::vector<std::string>& args) {
  Parser parser(base_name(prog_path), nullptr);
  Namespace ns;
  try {
    parser.parse_args(args, ns);
  } catch (const ParseExit& e) {
    // Help already printed (status 0); after an error the full help follows.
    if (e.status != 0) std::cout << parser.help() << std::flush;
    return;
  }
  if (!ns.handle) {
    std::cout << parser.help() << std::flush;
    return;
  }
  switch (*ns.handle) {
    case Command::kStart:
      start();
      break;
    case Command::kStop:
      stop();
      break;
    case Command::kInfo:
      info();
      break;
    case Command::kVersion:
      version();
      break;
  }
}
