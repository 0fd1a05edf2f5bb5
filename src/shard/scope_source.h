#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shard/key_ranges.h"

// What a plan splits: every key in the scope of one `migration.conf`, read
// once as a stream (key, size when known), never held as a whole.
using ObjectSink = std::function<void(const std::string& key, std::optional<int64_t> size)>;
using ScopeSource = std::function<void(const ObjectSink& sink)>;

// The prefixes a listing run of `conf` covers ("Bucket" or no type: the
// whole bucket; "Folder": each folder with "/"; "Prefix": each prefix), in
// code-point order, with every prefix that a shorter one already covers
// dropped so that no key is listed twice. Throws PlanError when nothing is
// left.
std::vector<std::string> scope_prefixes(const nlohmann::json& conf);

// Lists the keys under `prefix` of a connected `source` that follow
// `start_after` (from the first when absent), page by page in the service's
// order, up to and including `last_key` when given. Throws PlanError, naming
// the bucket as `side`, when a page fails or the listing cannot go on.
void list_prefix(SourceBackend& source, const std::string& prefix, const std::optional<std::string>& start_after,
                 const std::optional<std::string>& last_key, const ListedSink& sink,
                 const std::string& side = "source");

// The listing of the scope of `conf` (a listing type: not Files) with what
// the listing tells of each object, from `startMarker` when set, on one
// thread.
using ListedScope = std::function<void(const ListedSink& sink)>;
ListedScope listed_scope(const nlohmann::json& conf);

// How a listing scope is read: on one thread, or (past its first
// `PAGES_BEFORE_RANGES` pages) in key ranges side by side on `threads`
// threads (`RANGES_PER_THREAD` ranges each), spooled in `spool_dir` until
// their turn.
struct ListingOptions {
  int threads = 1;
  std::filesystem::path spool_dir;
};
inline constexpr int DEFAULT_LISTING_THREADS = 8;
inline constexpr size_t RANGES_PER_THREAD = 4;
// Pages a prefix is listed on one thread before the rest of it is cut into
// ranges: a scope this small is listed sooner than it is cut.
inline constexpr size_t PAGES_BEFORE_RANGES = 50;

// The scope of `conf` as the scheduler would enumerate it: the source
// listing (from `startMarker` when set) for listing types, in key order
// however many threads list it, or the lines of the key-list files in Files
// mode, relative paths taken from `conf_dir`. Throws PlanError for a failed
// listing or a missing key-list file.
ScopeSource scope_source(const nlohmann::json& conf, const std::filesystem::path& conf_dir,
                         const ListingOptions& listing = {});
