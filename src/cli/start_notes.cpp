/*
 * Turns the outcome of a start into advice on standard error, with note() writing each line.
 * Refusals before the migration have their own functions; run_ended instead sorts the result text
 * by how it begins and passes what is neither a bucket summary nor an "Error: " text to
 * explain_stop. The wording of the result is all these two have to go by, so a text changed where
 * it is made must be changed here too.
 */
#include "cli/start_notes.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "common/config_keys.h"
#include "common/log.h"
#include "common/settings.h"

namespace start_notes {

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

std::string working_folder() {
  std::error_code ec;
  // With the error code, a folder that cannot be determined gives "." instead of an exception.
  const auto path = std::filesystem::current_path(ec);
  return ec ? std::string(".") : path.string();
}

std::string log_file() { return std::string(vlog::LOG_DIR) + "migration." + std::to_string(::getpid()) + ".log"; }

// Silent when no key is missing, so callers need not check first.
void note_missing_keys(const nlohmann::json& conf) {
  const auto missing = config::missing_keys(conf);
  if (!missing.empty()) note("migration.conf lacks these keys (or gives them the wrong type): " + joined(missing));
}

// rfind from position 0 can match only at the start, so the rest of the text is not searched.
bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

const std::string HOW_TO_GO_ON =
    "start it again with the same migration.conf (a normal run goes on from where it stopped, a retry run tries "
    "its keys again)";

// The step of the scheduler that stopped the run, explained.
void explain_stop(const nlohmann::json& conf, const std::string& text) {
  note("the migration did not run: " + text);
  // "Source bucket is empty" does not begin with either text and so reaches its own branch below.
  // A text that no branch knows gets just the note above.
  if (starts_with(text, "Source bucket error") || starts_with(text, "Destination bucket error")) {
    const bool source = starts_with(text, "Source");
    // The side is also the key prefix: "src" leads to srcBucket and srcUrl.
    const std::string side = source ? "src" : "dest";
    note(std::string("the ") + (source ? "source" : "destination") + " bucket \"" +
         settings::text_of(conf, (side + "Bucket").c_str()).value_or("") + "\" (" + side + "Bucket) at " +
         settings::text_of(conf, (side + "Url").c_str()).value_or("") + " (" + side +
         "Url) cannot be used: it does not exist or the keys may not read it");
    note("check the bucket name, the endpoint and the keys of that side in migration.conf (srcBucket, srcUrl, "
         "srcAccessKey, srcSecretKey or their dest... twins); the bucket must exist before the run");
  } else if (starts_with(text, "Configuration extraction failed")) {
    note_missing_keys(conf);
    note(KEYS_REFERENCE);
  } else if (text == "Wrong time interval") {
    note("migrationAfterModified must be earlier than migrationBeforeModified");
  } else if (text == "Source bucket is empty") {
    note("there is nothing to copy");
  }
}

}  // namespace

// endl flushes, so the note is out even if the process ends right after it.
void note(const std::string& text) { std::cerr << "vantu: " << text << std::endl; }

void lock_refused(const RunLock& lock) {
  const std::string folder = working_folder();
  // The caller comes here only without the lock, so any other state means the folder could not be
  // used and error() holds the reason.
  if (lock.state() == RunLock::State::kTakenByOtherRun) {
    const std::string who = lock.holder() ? " (process " + std::to_string(*lock.holder()) + ")" : "";
    note("another `vantu start`" + who + " is running in " + folder + "; this one started nothing and changed " +
         "nothing. Follow that run with `vantu info`, wait for it to end, or end it with `vantu stop`");
    return;
  }
  note("cannot write in the working folder " + folder + " (" + lock.error() + "): the run keeps " +
       "migration_results.txt, its failure records and the BreakPoint folder there; start it from a folder you " +
       "can write to");
}

void unknown_keys(const nlohmann::json& conf) {
  for (const auto& unknown : config::unknown_keys(conf)) {
    const std::string text = "warning: migration.conf key \"" + unknown.key + "\" is not a configuration key and " +
                             "is ignored; the nearest known key is \"" + unknown.nearest + "\"";
    note(text);
    LOG_ERROR(text);
  }
}

void probe_refused(const nlohmann::json& conf, const ProbeVerdict& verdict) {
  const auto url = settings::text_of(conf, "destUrl");
  if (!url) {
    // Without a destUrl the verdict's reason would only describe a request to nowhere, so it is
    // left out.
    note("migration.conf has no destUrl: set it to the NUV endpoint, such as \"http://nuv.example:8080\"");
  } else {
    note("the destination endpoint " + *url + " (destUrl) " + verdict.why);
    note("check destUrl and that the NUV service is up and reachable from this host");
  }
}

void validation_refused(const nlohmann::json& conf, const std::string& message) {
  note("migration.conf was refused: " + message);
  note_missing_keys(conf);
  note(KEYS_REFERENCE);
}

void source_type_refused(const std::string& type) {
  note("srcType \"" + type + "\" is not a source type; use one of S3, JRS, OSS, OBS, COS, UVS (letter case counts)");
}

void interrupted() {
  note("the migration was interrupted (Ctrl-C or SIGINT) before every object was tried; " + HOW_TO_GO_ON +
       ". The log is " + log_file());
}

void run_ended(const nlohmann::json& conf, const std::optional<std::string>& result) {
  if (!result) return;
  const std::string& text = *result;
  if (starts_with(text, "bucket: [")) {
    // A summary with this text is a finished run and needs no advice; any other summary counts as
    // interrupted.
    if (text.find("] migration completed") != std::string::npos) return;
    note("the migration was interrupted before every object was tried; " + HOW_TO_GO_ON + ". Why it stopped is in the "
         "log " + log_file());
    return;
  }
  if (starts_with(text, "Error: ")) {
    // Drops the seven characters of "Error: ", so "Error: timed out" is shown as "timed out".
    note("the migration failed: " + text.substr(7) + "; details are in the log " + log_file());
    return;
  }
  explain_stop(conf, text);
  note("the log of this run is " + log_file());
}

}  // namespace start_notes
