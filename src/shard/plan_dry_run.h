#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shard/scope_source.h"

// What a migration of one `migration.conf` would move, from one listing of
// its scope, with nothing written: the numbers an operator sizes a plan by.
struct DryRunTally {
  struct Share {
    uint64_t keys = 0;
    uint64_t bytes = 0;
  };
  static constexpr size_t SIZE_BANDS = 5;  // below 1 KiB, 1 MiB, 16 MiB, 1 GiB; 1 GiB and more
  static constexpr size_t SHOWN_UNLISTABLE = 5;

  Share total;
  std::map<std::string, Share> by_storage_class;  // as listed; "STANDARD" when not named
  std::array<Share, SIZE_BANDS> by_size_band{};
  std::optional<std::pair<std::string, uint64_t>> largest;  // key, bytes
  uint64_t sizes_unknown = 0;                  // keys from key-list files
  uint64_t unlistable = 0;                     // keys with a line break
  std::vector<std::string> unlistable_shown;   // the first few of them
  uint64_t requests = 0;                       // the service requests the copies would take
  uint64_t outside_window = 0;                 // listed, but modified outside the run's time window
  bool window_unapplied = false;               // key-list keys: their times are not read here
};

// Counts `object` (its size unknown when `sized` is false) into `tally`, with
// the requests its copy would take under `conf`: the source head, its tags,
// its ACL (unless `objectAcl` forces one), the destination head (conflict
// modes IGNORE and COMPARE), and one read and one write per part, plus
// opening and completing a copy in parts.
void tally_object(DryRunTally& tally, const nlohmann::json& conf, const ListedObject& object, bool sized);

// Lists the scope of `conf` (key-list files: their keys, sizes unknown),
// leaving out listed objects modified outside the run's time window, as the
// run does. Throws PlanError.
DryRunTally dry_run(const nlohmann::json& conf, const std::filesystem::path& conf_dir);

// The report, with the time the requests take at `requests_per_second`
// when the operator gives a rate.
std::string dry_run_report(const DryRunTally& tally, std::optional<double> requests_per_second);
