#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// What a plan splits: every key in the scope of one `migration.conf`, read
// once as a stream (key, size when known), never held as a whole.
using ObjectSink = std::function<void(const std::string& key, std::optional<int64_t> size)>;
using ScopeSource = std::function<void(const ObjectSink& sink)>;

class SourceBackend;

// One entry of a sized listing, as the listing names it.
struct ListedObject {
  std::string key;
  int64_t size = 0;
  std::string etag;           // without quotes; empty when not listed
  std::string storage_class;  // as listed; empty when not listed
  double last_modified = 0;   // epoch seconds
};

// Returns false to stop the listing.
using ListedSink = std::function<bool(const ListedObject& object)>;

// Lists the keys under `prefix` of a connected `source` that follow
// `start_after` (from the first when absent), page by page in the service's
// order, up to and including `last_key` when given. A truncated page that
// names no next marker continues after its last key. Throws PlanError when a
// page fails or the listing cannot go on.
void list_prefix(SourceBackend& source, const std::string& prefix, const std::optional<std::string>& start_after,
                 const std::optional<std::string>& last_key, const ListedSink& sink);

// The prefixes a listing run of `conf` covers ("Bucket" or no type: the
// whole bucket; "Folder": each folder with "/"; "Prefix": each prefix), in
// code-point order, with every prefix that a shorter one already covers
// dropped so that no key is listed twice. Throws PlanError when nothing is
// left.
std::vector<std::string> scope_prefixes(const nlohmann::json& conf);

// The listing of the scope of `conf` (a listing type: not Files) with what
// the listing tells of each object, from `startMarker` when set.
using ListedScope = std::function<void(const ListedSink& sink)>;
ListedScope listed_scope(const nlohmann::json& conf);

// The scope of `conf` as the scheduler would enumerate it: the source
// listing (from `startMarker` when set) for listing types, or the lines of
// the key-list files in Files mode, relative paths taken from `conf_dir`.
// Throws PlanError for a failed listing or a missing key-list file.
ScopeSource scope_source(const nlohmann::json& conf, const std::filesystem::path& conf_dir);
