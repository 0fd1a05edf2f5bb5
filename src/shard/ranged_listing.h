#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backend/source_backend.h"
#include "shard/key_ranges.h"
#include "shard/scope_source.h"

// Lists range `i` of a key space cut into ranges, handing its objects to
// `sink` in key order until the sink returns false.
using RangeListing = std::function<void(size_t i, const ListedSink& sink)>;

// Lists `count` ranges (in key order) side by side on `threads` threads, each
// into a spool file `spool_dir`/`spool_stem`<i>.spool, and hands their
// objects to `sink` in range order as soon as each range and those before it
// are listed: the objects arrive as one listing would give them, and only
// the spools hold what waits for its turn. Stops early when `sink` returns
// false. Rethrows the first failure of a range (the other threads stop);
// throws PlanError for a spool file.
void list_spooled_in_order(size_t count, const RangeListing& list, int threads, const std::filesystem::path& spool_dir,
                           const std::string& spool_stem, const ListedSink& sink);

// `ranges` of `source` listed that way, with the key and size of each object
// (spools named .range-<i>.spool). Throws ListingFailed or PlanError.
void list_ranges_in_order(SourceBackend& source, const std::vector<KeyRange>& ranges, int threads,
                          const std::filesystem::path& spool_dir, const ObjectSink& sink);
