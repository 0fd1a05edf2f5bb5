#include "shard/scope_source.h"

#include <algorithm>
#include <fstream>

#include "backend/backend_factory.h"
#include "backend/failures.h"
#include "common/gl.h"
#include "common/settings.h"
#include "migration/failure_records.h"
#include "shard/plan_error.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> texts_of(const nlohmann::json& conf, const char* key) {
  std::vector<std::string> out;
  const auto it = conf.find(key);
  if (it == conf.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
  return out;
}

ScopeSource listing_source(const nlohmann::json& conf) {
  const ListedScope listed = listed_scope(conf);
  return [listed](const ObjectSink& sink) {
    listed([&](const ListedObject& object) {
      sink(object.key, object.size);
      return true;
    });
  };
}

template <class Map>
auto listed_or(const Map& map, const std::string& key, typename Map::mapped_type fallback) {
  const auto it = map.find(key);
  return it == map.end() ? fallback : it->second;
}

ScopeSource key_list_source(const nlohmann::json& conf, const fs::path& conf_dir) {
  std::vector<fs::path> files;
  for (const auto& name : texts_of(conf, "srcMigrateFiles")) {
    const fs::path path = fs::path(name).is_absolute() ? fs::path(name) : conf_dir / name;
    if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
  }
  if (files.empty()) throw PlanError("srcMigrateFiles names no key-list file");
  return [files](const ObjectSink& sink) {
    for (const auto& path : files) {
      std::ifstream in(path, std::ios::binary);
      if (!in) throw PlanError("cannot read the key-list file " + path.string());
      records::for_each_line(in, [&](const std::string& key) {
        if (!key.empty()) sink(key, std::nullopt);
      });
    }
  };
}

}  // namespace

// Listing every prefix from one marker, as the scheduler does.
ListedScope listed_scope(const nlohmann::json& conf) {
  const std::string type = settings::text_or(conf, "srcType", "S3");
  if (!is_available_source_type(type)) throw PlanError("the source type does not support now, src type: " + type);
  auto source = make_source_backend(type, settings::text_or(conf, "srcAccessKey", ""),
                                    settings::text_or(conf, "srcSecretKey", ""), settings::text_or(conf, "srcBucket", ""),
                                    settings::text_or(conf, "srcUrl", ""));
  const std::string start_marker = settings::non_empty_text(conf, "startMarker").value_or("");
  return [source, start_marker, prefixes = scope_prefixes(conf)](const ListedSink& sink) {
    try {
      source->_create_client();
    } catch (const std::exception& e) {
      throw PlanError("cannot connect to the source: " + failure_args(e).repr());
    }
    for (const auto& prefix : prefixes) list_prefix(*source, prefix, start_marker, std::nullopt, sink);
  };
}

void list_prefix(SourceBackend& source, const std::string& prefix, const std::optional<std::string>& start_after,
                 const std::optional<std::string>& last_key, const ListedSink& sink) {
  std::optional<std::string> marker = start_after;
  for (;;) {
    const auto page = source.list_objects_for_eva(marker, gl::LIST_MAX_KEYS, prefix);
    if (!page.ok())
      throw PlanError("listing " + source.location() + " failed at marker '" + marker.value_or("") + "' (prefix '" +
                      prefix + "'): " + page.errmsg_text());
    const ListingPage& p = page.value();
    for (const auto& key : p.keys) {
      if (last_key && key > *last_key) return;
      const ListedObject object{key, listed_or(p.sizes, key, int64_t{0}), listed_or(p.etags, key, std::string()),
                                listed_or(p.storage_classes, key, std::string()),
                                listed_or(p.last_modified, key, 0.0)};
      if (!sink(object)) return;
    }
    if (!p.is_truncated) return;
    std::optional<std::string> next = p.next_key_marker;
    if (!next && !p.keys.empty()) next = p.keys.back();
    if (!next || next == marker)
      throw PlanError("the listing of " + source.location() + " is truncated but gives no new marker after '" +
                      marker.value_or("") + "'");
    marker = std::move(next);
  }
}

std::vector<std::string> scope_prefixes(const nlohmann::json& conf) {
  const std::string type = settings::text_or(conf, "srcMigrationType", "");
  if (type != "Folder" && type != "Prefix") return {""};
  std::vector<std::string> found = texts_of(conf, type == "Folder" ? "srcMigrateFolder" : "srcMigratePrefix");
  if (type == "Folder")
    for (auto& f : found)
      if (f.back() != '/') f += '/';
  if (found.empty()) throw PlanError("The migration folder or files or prefix item can not fill in only blank characters.");
  // In code-point order a prefix sorts before every text it begins.
  std::sort(found.begin(), found.end());
  std::vector<std::string> kept;
  for (auto& p : found)
    if (kept.empty() || p.rfind(kept.back(), 0) != 0) kept.push_back(std::move(p));
  return kept;
}

ScopeSource scope_source(const nlohmann::json& conf, const fs::path& conf_dir) {
  if (settings::text_or(conf, "srcMigrationType", "") == "Files") return key_list_source(conf, conf_dir);
  return listing_source(conf);
}
