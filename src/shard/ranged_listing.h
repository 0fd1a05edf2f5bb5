#pragma once

#include <filesystem>
#include <vector>

#include "backend/source_backend.h"
#include "shard/key_ranges.h"
#include "shard/scope_source.h"

// Lists `ranges` (in key order) side by side on `threads` threads, each range
// into a spool file in `spool_dir`, and hands their keys to `sink` in
// range order as soon as each range and those before it are listed: the keys
// arrive as one listing would give them. Throws ListingFailed (the first
// failure; the other threads stop) or PlanError for a spool file.
void list_ranges_in_order(SourceBackend& source, const std::vector<KeyRange>& ranges, int threads,
                          const std::filesystem::path& spool_dir, const ObjectSink& sink);
