/*
 * Turns a configuration into a stream of the keys it covers. The functions that build a source
 * check the configuration and copy what they need from it, and the work of connecting, listing or
 * opening files waits until the returned function is called with a sink. Listing types go through
 * scope_prefixes and a source backend, while Files mode reads lines from key-list files. Listing
 * failures leave here as PlanError.
 */
#include "shard/scope_source.h"

#include <algorithm>
#include <fstream>

#include "backend/backend_factory.h"
#include "common/failures.h"
#include "common/settings.h"
#include "migration/failure_records.h"
#include "shard/key_ranges.h"
#include "shard/plan_error.h"
#include "shard/ranged_listing.h"

namespace fs = std::filesystem;

namespace {

// Gives an empty list when the setting is absent or not an array, and skips entries that are not
// text or are empty. Callers decide whether an empty result is an error.
std::vector<std::string> texts_of(const nlohmann::json& conf, const char* key) {
  std::vector<std::string> out;
  const auto it = conf.find(key);
  if (it == conf.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
  return out;
}

// The source backend a listing of `conf` reads, not yet connected.
std::shared_ptr<SourceBackend> scope_backend(const nlohmann::json& conf) {
  const std::string type = settings::text_or(conf, "srcType", "S3");
  if (!is_available_source_type(type)) throw PlanError("the source type does not support now, src type: " + type);
  return make_source_backend(type, settings::text_or(conf, "srcAccessKey", ""),
                             settings::text_or(conf, "srcSecretKey", ""), settings::text_or(conf, "srcBucket", ""),
                             settings::text_or(conf, "srcUrl", ""));
}

void connect(SourceBackend& source) {
  try {
    source._create_client();
  } catch (const std::exception& e) {
    throw PlanError("cannot connect to the source: " + failure_args(e).repr());
  }
}

// Listing every prefix from one marker, as the scheduler does.
ScopeSource listing_source(const nlohmann::json& conf, const ListingOptions& options) {
  auto source = scope_backend(conf);
  const std::string start_marker = settings::non_empty_text(conf, "startMarker").value_or("");
  // The prefixes are worked out here, while `conf` is still at hand, so a scope without a usable
  // prefix throws before a connection is tried. The captures are copies, and the function may
  // outlive `conf`.
  return [source, start_marker, options, prefixes = scope_prefixes(conf)](const ObjectSink& sink) {
    connect(*source);
    try {
      if (options.threads <= 1) {
        for (const auto& prefix : prefixes) list_key_range(*source, {prefix, start_marker, std::nullopt}, sink);
        return;
      }
      for (const auto& prefix : prefixes) {
        // Follows the last key handed to the sink, because the ranges must begin right after it:
        // an earlier start would deliver keys twice, a later one would lose some. It stays at the
        // start marker when no key came.
        std::string last = start_marker;
        const bool listed = list_key_range(
            *source, {prefix, start_marker, std::nullopt},
            [&](const std::string& key, std::optional<int64_t> size) {
              sink(key, size);
              last = key;
            },
            PAGES_BEFORE_RANGES);
        // The prefix ended within its first pages, so nothing is left to cut into ranges.
        if (listed) continue;
        // With 8 threads this asks for 4 * 8 = 32 ranges.
        const auto ranges = split_key_ranges(*source, prefix, last, RANGES_PER_THREAD * options.threads);
        list_ranges_in_order(*source, ranges, options.threads, options.spool_dir, sink);
      }
    } catch (const ListingFailed& e) {
      throw PlanError(e.what());
    }
  };
}

ScopeSource key_list_source(const nlohmann::json& conf, const fs::path& conf_dir) {
  std::vector<fs::path> files;
  for (const auto& name : texts_of(conf, "srcMigrateFiles")) {
    const fs::path path = fs::path(name).is_absolute() ? fs::path(name) : conf_dir / name;
    // Paths are compared as spelled after joining with `conf_dir`; a repeated one is dropped so
    // that its keys are not streamed twice, and the order of the setting is kept.
    if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
  }
  if (files.empty()) throw PlanError("srcMigrateFiles names no key-list file");
  return [files](const ObjectSink& sink) {
    for (const auto& path : files) {
      std::ifstream in(path, std::ios::binary);
      // Each file is opened only when its turn comes, so the sink may already hold the keys of
      // earlier files when this throws.
      if (!in) throw PlanError("cannot read the key-list file " + path.string());
      records::for_each_line(in, [&](const std::string& key) {
        // Empty lines name no key. The size is absent because a key-list file holds keys alone.
        if (!key.empty()) sink(key, std::nullopt);
      });
    }
  };
}

}  // namespace

void list_prefix(SourceBackend& source, const std::string& prefix, const std::optional<std::string>& start_after,
                 const std::optional<std::string>& last_key, const ListedSink& sink, const std::string& side) {
  try {
    list_range_objects(source, {prefix, start_after.value_or(""), last_key}, sink);
  } catch (const ListingFailed& e) {
    throw PlanError(e.on(side) + " (" + source.location() + ")");
  }
}

ListedScope listed_scope(const nlohmann::json& conf) {
  auto source = scope_backend(conf);
  const std::string start_marker = settings::non_empty_text(conf, "startMarker").value_or("");
  return [source, start_marker, prefixes = scope_prefixes(conf)](const ListedSink& sink) {
    connect(*source);
    for (const auto& prefix : prefixes) list_prefix(*source, prefix, start_marker, std::nullopt, sink);
  };
}

std::vector<std::string> scope_prefixes(const nlohmann::json& conf) {
  const std::string type = settings::text_or(conf, "srcMigrationType", "");
  // The empty prefix matches every key, which makes the whole bucket the scope.
  if (type != "Folder" && type != "Prefix") return {""};
  std::vector<std::string> found = texts_of(conf, type == "Folder" ? "srcMigrateFolder" : "srcMigratePrefix");
  // The slash keeps a folder from matching its neighbours: "logs" becomes "logs/", which does not
  // cover "logs2/a". Calling back() needs a non-empty text, which texts_of ensures.
  if (type == "Folder")
    for (auto& f : found)
      if (f.back() != '/') f += '/';
  if (found.empty()) throw PlanError("The migration folder or files or prefix item can not fill in only blank characters.");
  // In code-point order a prefix sorts before every text it begins.
  std::sort(found.begin(), found.end());
  // Sorting puts all texts that begin with a kept prefix directly behind it, so comparing with the
  // last kept one is enough: "a", "ab", "b" leaves "a" and "b". Equal entries collapse the same
  // way.
  std::vector<std::string> kept;
  for (auto& p : found)
    if (kept.empty() || p.rfind(kept.back(), 0) != 0) kept.push_back(std::move(p));
  return kept;
}

// In Files mode `listing` has no effect, as key-list files are read one after another.
ScopeSource scope_source(const nlohmann::json& conf, const fs::path& conf_dir, const ListingOptions& listing) {
  if (settings::text_or(conf, "srcMigrationType", "") == "Files") return key_list_source(conf, conf_dir);
  return listing_source(conf, listing);
}
