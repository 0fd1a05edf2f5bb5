// vantu_fault_proxy: a loopback HTTP proxy that forwards to an S3 server and
// spoils a chosen share of requests, for soak and fault tests.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <string>

#include "fault_proxy.h"

namespace {

const char* kUsage =
    "usage: vantu_fault_proxy --upstream HOST:PORT [--listen HOST:PORT] [--seed N]\n"
    "         [--slowdown F] [--slowdown-retry-after F] [--reset F] [--truncate F] [--stall F]\n"
    "         [--stall-ms MS] [--retry-after S] [--answers MODE]\n"
    "Fractions F are shares of all requests (0..1, summing to at most 1).\n"
    "MODE bends every fitting answer: none, range-200, chunked-200, shift-range, wrong-total,\n"
    "other-etag, no-tag-count, chunked-length, no-length-close, trickle, huge-length, huge-listing;\n"
    "other-bytes, empty-complete (before a destination), nul-key, weak-etag.\n"
    "Prints \"listening HOST:PORT\" once ready; on SIGTERM or SIGINT prints the fault tally.\n";

bool split_address(const std::string& text, std::string& host, int& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  char* end = nullptr;
  port = static_cast<int>(std::strtol(text.c_str() + colon + 1, &end, 10));
  return *end == '\0' && port >= 0 && port < 65536 && !host.empty();
}

bool parse_fraction(const std::string& text, double& out) {
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  // Trailing characters are refused, and so is "nan", because both comparisons are false for it.
  return *end == '\0' && out >= 0 && out <= 1;
}

bool parse_int(const std::string& text, long long& out) {
  char* end = nullptr;
  out = std::strtoll(text.c_str(), &end, 10);
  // Empty text needs its own test, since strtoll would read it as 0 with nothing left over.
  return !text.empty() && *end == '\0' && out >= 0;
}

bool parse_args(int argc, char** argv, FaultProxy::Options& o, std::string& error) {
  bool have_upstream = false;
  long long number = 0;
  // Each handler parses the value straight into the options and returns whether it was good.
  // Handlers for whole numbers go through `number`, and the comma expression yields true once the
  // value is stored, even when that value is 0.
  const std::map<std::string, std::function<bool(const std::string&)>> flags = {
      {"--listen", [&](const std::string& v) { return split_address(v, o.listen_host, o.listen_port); }},
      {"--upstream",
       [&](const std::string& v) { return have_upstream = split_address(v, o.upstream_host, o.upstream_port); }},
      {"--seed", [&](const std::string& v) { return parse_int(v, number) && (o.seed = number, true); }},
      {"--slowdown", [&](const std::string& v) { return parse_fraction(v, o.rates.slowdown); }},
      {"--slowdown-retry-after", [&](const std::string& v) { return parse_fraction(v, o.rates.slowdown_retry_after); }},
      {"--reset", [&](const std::string& v) { return parse_fraction(v, o.rates.reset); }},
      {"--truncate", [&](const std::string& v) { return parse_fraction(v, o.rates.truncate); }},
      {"--stall", [&](const std::string& v) { return parse_fraction(v, o.rates.stall); }},
      {"--stall-ms", [&](const std::string& v) { return parse_int(v, number) && (o.stall_ms = int(number), true); }},
      {"--answers",
       [&](const std::string& v) {
         const auto mode = answer_mode_named(v);
         // An unknown mode name gives no mode, so it is reported as a bad value like a malformed
         // number.
         return mode && (o.answers = *mode, true);
       }},
      {"--retry-after",
       [&](const std::string& v) { return parse_int(v, number) && (o.retry_after_s = int(number), true); }},
  };
  for (int i = 1; i < argc; ++i) {
    const auto flag = flags.find(argv[i]);
    // Each option takes a value, so a known flag in last place is refused as incomplete.
    if (flag == flags.end() || i + 1 >= argc) {
      error = std::string("unknown or incomplete option: ") + argv[i];
      return false;
    }
    if (!flag->second(argv[i + 1])) {
      error = std::string("bad value for ") + argv[i] + ": " + argv[i + 1];
      return false;
    }
    // Steps past the value just used. When a flag is repeated, the later value overwrites the
    // earlier one.
    ++i;
  }
  if (!have_upstream) error = "--upstream is required";
  // Each fraction was checked alone while parsing, but their sum is known only now: 0.6 and 0.5
  // pass one by one and fail here at 1.1.
  if (o.rates.total() > 1) error = "the fault fractions add up to more than 1";
  return error.empty();
}

}  // namespace

int main(int argc, char** argv) {
  FaultProxy::Options options;
  std::string error;
  // Help is recognised only as the first argument, and is handled before the parser can demand an
  // upstream.
  if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::cout << kUsage;
    return 0;
  }
  if (!parse_args(argc, argv, options, error)) {
    std::cerr << "vantu_fault_proxy: " << error << "\n" << kUsage;
    // Status 2 means bad arguments, while 1 below means that the proxy could not listen.
    return 2;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Must come before start creates the acceptor, because a thread left unblocked could take the
  // signal and end the process before sigwait sees it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // every thread inherits the mask
  signal(SIGPIPE, SIG_IGN);

  FaultProxy proxy(options);
  if (!proxy.start(error)) {
    std::cerr << "vantu_fault_proxy: " << error << "\n";
    return 1;
  }
  // Prints the port actually bound, which matters when 0 was asked for. endl flushes, so a parent
  // process reading through a pipe learns at once that connections are accepted.
  std::cout << "listening " << options.listen_host << ":" << proxy.port() << std::endl;
  int received = 0;
  sigwait(&stop_signals, &received);
  // The flush by endl is needed here, as _Exit writes out no buffered output.
  std::cout << "faults: " << proxy.summary() << std::endl;
  // Skips the destructor of `proxy` too, whose stop would wait for each open connection to finish.
  std::_Exit(0);  // connection threads may be mid-request; nothing to flush
}
