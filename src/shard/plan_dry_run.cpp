/*
 * Adds up what a migration would move and roughly how many requests it would take, writing
 * nothing. A listed scope passes each object through the time window first, while key-list files
 * give bare keys with neither size nor time. Both ways end in tally_object, which grows one
 * DryRunTally, and dry_run_report turns the finished tally into text. The request figure is built
 * up object by object from the configuration and the size.
 */
#include "shard/plan_dry_run.h"

#include <algorithm>
#include <cmath>

#include "common/gl.h"
#include "common/settings.h"
#include "common/utils.h"
#include "shard/time_window.h"

namespace {

constexpr int64_t MIB = 1 << 20;
// The limits must stay in ascending order for the binary search in band_of, and BAND_NAMES must
// follow the same order, since both are used with the same index.
constexpr std::array<uint64_t, DryRunTally::SIZE_BANDS - 1> BAND_LIMITS{1 << 10, 1 << 20, 16 << 20, 1 << 30};
constexpr std::array<const char*, DryRunTally::SIZE_BANDS> BAND_NAMES{"below 1 KiB", "1 KiB to 1 MiB",
                                                                       "1 MiB to 16 MiB", "16 MiB to 1 GiB",
                                                                       "1 GiB and more"};

// upper_bound finds the first limit above `bytes`, so a size equal to a limit belongs to the band
// that starts there: 1023 gives 0, 1024 gives 1, and 1 GiB or more runs past the last limit to 4.
size_t band_of(uint64_t bytes) {
  return std::upper_bound(BAND_LIMITS.begin(), BAND_LIMITS.end(), bytes) - BAND_LIMITS.begin();
}

// A missing or non-integer setting falls back to the default, and a smaller one is raised to it.
int64_t part_bytes(const nlohmann::json& conf) {
  const auto it = conf.find("multipartSize(megabytes)");
  const int64_t mib = it != conf.end() && it->is_number_integer() ? it->get<int64_t>() : gl::DEFAULT_MULTIPART_SIZE;
  return std::max<int64_t>(mib, gl::DEFAULT_MULTIPART_SIZE) * MIB;
}

uint64_t copy_requests(const nlohmann::json& conf, uint64_t size) {
  const std::string mode = settings::text_or(conf, "conflictMode", "OVERWRITE");
  uint64_t requests = 2;  // source head and tags
  if (!settings::non_empty_text(conf, "objectAcl")) ++requests;
  if (mode == "IGNORE" || mode == "COMPARE" || settings::text_or(conf, "failRetryMode", "") == "True") ++requests;
  const int64_t part = part_bytes(conf);
  // Up to 15 MiB, or up to one part when parts are larger, a copy is one read and one write. Above
  // that the division rounds up: 100 MiB in parts of 16 MiB is 7 parts, so 14 requests plus 2 to
  // open and complete the copy.
  if (size <= static_cast<uint64_t>(std::max<int64_t>(15 * MIB, part))) return requests + 2;
  const uint64_t parts = (size + part - 1) / part;
  return requests + 2 * parts + 2;
}

void add(DryRunTally::Share& share, uint64_t bytes) {
  ++share.keys;
  share.bytes += bytes;
}

std::string share_text(const DryRunTally::Share& share) {
  return std::to_string(share.keys) + " objects, " + format_size(static_cast<double>(share.bytes));
}

// A key as a JSON string: its line breaks and control characters shown.
std::string quoted(const std::string& key) {
  // The `replace` handler puts a substitute character for bytes that are not valid UTF-8, where
  // the default handler would throw and lose the whole report.
  return nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Rounds up to whole seconds before splitting: 3725.2 becomes 3726, shown as 1h 2m 6s.
std::string duration_text(double seconds) {
  const auto s = static_cast<uint64_t>(std::ceil(seconds));
  return std::to_string(s / 3600) + "h " + std::to_string(s / 60 % 60) + "m " + std::to_string(s % 60) + "s";
}

}  // namespace

void tally_object(DryRunTally& tally, const nlohmann::json& conf, const ListedObject& object, bool sized) {
  // A negative size counts as 0, as the cast alone would turn it into a huge number.
  const uint64_t bytes = object.size > 0 ? static_cast<uint64_t>(object.size) : 0;
  add(tally.total, bytes);
  tally.requests += copy_requests(conf, bytes);
  if (object.key.find_first_of("\r\n") != std::string::npos) {
    // The count is compared before it grows, so the first SHOWN_UNLISTABLE keys are kept while the
    // count itself goes on.
    if (tally.unlistable++ < DryRunTally::SHOWN_UNLISTABLE) tally.unlistable_shown.push_back(object.key);
  }
  // Keys without a size are already in the total and the requests, but must not reach the storage
  // classes, the size bands or the largest object.
  if (!sized) {
    ++tally.sizes_unknown;
    return;
  }
  add(tally.by_storage_class[object.storage_class.empty() ? "STANDARD" : object.storage_class], bytes);
  add(tally.by_size_band[band_of(bytes)], bytes);
  // The first object is taken even at 0 bytes; after that, among equal sizes the one listed first
  // stays.
  if (!tally.largest || bytes > tally.largest->second) tally.largest = {object.key, bytes};
}

DryRunTally dry_run(const nlohmann::json& conf, const std::filesystem::path& conf_dir) {
  DryRunTally tally;
  const TimeWindow window = time_window_of(conf);
  if (settings::text_or(conf, "srcMigrationType", "") == "Files") {
    // Set only when the configuration bounds the time, so that the report warns only where a
    // window exists.
    tally.window_unapplied = settings::non_empty_text(conf, "migrationAfterModified").has_value() ||
                             settings::non_empty_text(conf, "migrationBeforeModified").has_value();
    scope_source(conf, conf_dir)([&](const std::string& key, std::optional<int64_t>) {
      ListedObject named;
      named.key = key;
      tally_object(tally, conf, named, false);
    });
  } else {
    listed_scope(conf)([&](const ListedObject& object) {
      if (window.holds(object.last_modified)) tally_object(tally, conf, object, true);
      else ++tally.outside_window;
      // True asks for the next object, also after one that was left out.
      return true;
    });
  }
  return tally;
}

std::string dry_run_report(const DryRunTally& tally, std::optional<double> requests_per_second) {
  std::string text = "in scope: " + share_text(tally.total) + "\n";
  if (tally.outside_window)
    text += "outside the time window (left out): " + std::to_string(tally.outside_window) + " objects\n";
  if (tally.window_unapplied)
    text += "keys from key-list files are counted whatever their time: the run leaves out those modified outside "
            "the time window\n";
  if (tally.sizes_unknown) text += "keys from key-list files (sizes unknown): " + std::to_string(tally.sizes_unknown) + "\n";
  for (const auto& [storage_class, share] : tally.by_storage_class)
    text += "storage class " + storage_class + ": " + share_text(share) + "\n";
  for (size_t i = 0; i < DryRunTally::SIZE_BANDS; ++i)
    if (tally.by_size_band[i].keys) text += std::string("size ") + BAND_NAMES[i] + ": " + share_text(tally.by_size_band[i]) + "\n";
  if (tally.largest)
    text += "largest object: " + quoted(tally.largest->first) + ", " +
            format_size(static_cast<double>(tally.largest->second)) + "\n";
  text += "keys with a line break (no key-list file can hold them): " + std::to_string(tally.unlistable) + "\n";
  for (const auto& key : tally.unlistable_shown) text += "  " + quoted(key) + "\n";
  text += "requests, about: " + std::to_string(tally.requests) + "\n";
  if (requests_per_second)
    text += "time at " + std::to_string(static_cast<uint64_t>(*requests_per_second)) + " requests/s, about: " +
            duration_text(static_cast<double>(tally.requests) / *requests_per_second) + "\n";
  text += "dry run: no shard folders written\n";
  return text;
}
