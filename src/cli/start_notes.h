#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cli/nuv_probe.h"
#include "cli/run_lock.h"

// What `start` tells the operator on standard error, beside the fixed texts
// it prints on standard output and keeps in the log and results file: what
// happened and what to do about it. Every note is one line beginning
// "vantu: ".
namespace start_notes {

// Where the full list of keys, their types and defaults is.
inline constexpr const char* KEYS_REFERENCE = "every key, its type and its default are listed in `man vantu`";

void note(const std::string& text);

// The working folder cannot be claimed for this run.
void lock_refused(const RunLock& lock);

// Keys that are ignored because the program does not know them; also
// logged, each with the known key it most resembles.
void unknown_keys(const nlohmann::json& conf);

void probe_refused(const nlohmann::json& conf, const ProbeVerdict& verdict);
void validation_refused(const nlohmann::json& conf, const std::string& message);
void source_type_refused(const std::string& type);

// A run cut off by an interrupt (Ctrl-C): how to go on.
void interrupted();

// A run that went past the refusals and did not end "completed": what
// stopped it and how to go on.
void run_ended(const nlohmann::json& conf, const std::optional<std::string>& result);

}  // namespace start_notes
