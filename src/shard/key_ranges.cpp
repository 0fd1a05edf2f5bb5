#include "shard/key_ranges.h"

#include <algorithm>
#include <atomic>
#include <future>

#include "common/gl.h"

namespace {

// The last code point there is: a text that ends in it sorts after every
// text that ends anywhere below it.
constexpr const char* LAST_CHARACTER = "\xF4\x8F\xBF\xBF";
// One-key listings a split may spend; it stops with the ranges it has.
constexpr size_t MAX_PROBES_PER_RANGE = 8;
// Cells whose characters are looked for at once: a one-key listing costs
// as long as a page, so the cells of a level are probed side by side.
constexpr size_t PROBING_THREADS = 8;

[[noreturn]] void fail_listing(const std::string& marker, const std::string& prefix, const std::string& why) {
  throw ListingFailed(" at marker '" + marker + "' (prefix '" + prefix + "'): " + why);
}

// Bytes of the UTF-8 character that starts with `lead` (1 for a byte that
// cannot start one, which then stands for itself).
size_t character_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

class Prober {
 public:
  Prober(SourceBackend& source, std::string prefix, size_t budget)
      : source_(source), prefix_(std::move(prefix)), budget_(static_cast<int64_t>(budget)) {}

  bool exhausted() const { return budget_ <= 0; }

  // The first key under the prefix after `after`. Called from several
  // threads at once.
  std::optional<std::string> first_after(const std::string& after) {
    --budget_;
    const auto page = source_.list_objects_for_eva(after, 1, prefix_);
    if (!page.ok()) fail_listing(after, prefix_, page.errmsg_text());
    const auto& keys = page.value().keys;
    const auto first = std::find_if(keys.begin(), keys.end(), [&](const std::string& k) { return k > after; });
    if (first == keys.end()) return std::nullopt;
    return *first;
  }

 private:
  SourceBackend& source_;
  std::string prefix_;
  std::atomic<int64_t> budget_;
};

// Keys that share a start; `first` is the first of them. A settled cell
// holds no key longer than its start: it splits no further.
struct Cell {
  std::string start;
  std::string first;
  bool settled = false;
};

// The cells one character longer that `cell` holds, in key order: each a
// character that follows its start in some key, with the first such key.
std::vector<Cell> children(Prober& prober, const Cell& cell) {
  std::vector<Cell> out;
  std::optional<std::string> key = cell.first;
  const size_t at = cell.start.size();
  while (key && key->compare(0, at, cell.start) == 0 && !prober.exhausted()) {
    if (key->size() == at) {  // the key is the start itself
      key = prober.first_after(*key);
      continue;
    }
    const std::string start = key->substr(0, at + character_length(static_cast<unsigned char>((*key)[at])));
    if (!out.empty() && out.back().start == start) break;  // no character past the last one
    out.push_back({start, *key});
    key = prober.first_after(start + LAST_CHARACTER);
  }
  return out;
}

// Whether the keys under `prefix` after `after` come in one page: then
// there is nothing to split.
bool fits_one_page(SourceBackend& source, const std::string& prefix, const std::string& after) {
  const auto page = source.list_objects_for_eva(after, gl::LIST_MAX_KEYS, prefix);
  if (!page.ok()) fail_listing(after, prefix, page.errmsg_text());
  return !page.value().is_truncated;
}

// The children of every cell (none for a settled one), looked for a few
// cells at a time.
std::vector<std::vector<Cell>> children_of(Prober& prober, const std::vector<Cell>& cells) {
  std::vector<std::vector<Cell>> found(cells.size());
  for (size_t from = 0; from < cells.size(); from += PROBING_THREADS) {
    std::vector<std::future<void>> probing;
    for (size_t i = from; i < std::min(cells.size(), from + PROBING_THREADS); ++i)
      if (!cells[i].settled)
        probing.push_back(std::async(std::launch::async, [&, i] { found[i] = children(prober, cells[i]); }));
    for (auto& p : probing) p.get();
  }
  return found;
}

}  // namespace

std::vector<KeyRange> split_key_ranges(SourceBackend& source, const std::string& prefix, const std::string& after,
                                       size_t wanted) {
  Prober prober(source, prefix, MAX_PROBES_PER_RANGE * std::max<size_t>(wanted, 1));
  std::vector<std::string> bounds;  // first keys of the cells after the first, in order
  if (wanted > 1 && !fits_one_page(source, prefix, after)) {
    const auto first = prober.first_after(after);
    std::vector<Cell> cells;
    if (first) cells.push_back({prefix, *first});
    // Split every cell one character further until there are enough; a
    // cell that does not split stays as it is.
    while (cells.size() < wanted && !prober.exhausted()) {
      std::vector<Cell> next;
      bool split = false;
      auto found_of = children_of(prober, cells);
      for (size_t i = 0; i < cells.size(); ++i) {
        const Cell& cell = cells[i];
        auto& found = found_of[i];
        if (found.empty()) {
          next.push_back({cell.start, cell.first, cell.settled || !prober.exhausted()});
          continue;
        }
        // The cell's first key stays its first: the keys before its first
        // child (the start itself) go with that child.
        found.front().first = cell.first;
        split = split || found.size() > 1 || found.front().start != cell.start;
        next.insert(next.end(), found.begin(), found.end());
      }
      cells = std::move(next);
      if (!split) break;
    }
    // A level can give many more cells than wanted; each range costs at
    // least a page, so the bounds are spread over `wanted` ranges.
    const size_t count = std::min(cells.size(), wanted);
    for (size_t i = 1; i < count; ++i) bounds.push_back(cells[i * cells.size() / count].first);
  }
  std::vector<KeyRange> ranges;
  std::string from = after;
  for (const auto& bound : bounds) {
    ranges.push_back({prefix, from, bound});
    from = bound;
  }
  ranges.push_back({prefix, from, std::nullopt});
  return ranges;
}

namespace {

template <class Map>
auto listed_or(const Map& map, const std::string& key, typename Map::mapped_type fallback) {
  const auto it = map.find(key);
  return it == map.end() ? fallback : it->second;
}

}  // namespace

bool list_range_objects(SourceBackend& source, const KeyRange& range, const ListedSink& sink, size_t max_pages) {
  std::optional<std::string> marker = range.after;
  for (size_t pages = 0; pages < max_pages; ++pages) {
    const auto page = source.list_objects_for_eva(marker, gl::LIST_MAX_KEYS, range.prefix);
    if (!page.ok()) fail_listing(marker.value_or(""), range.prefix, page.errmsg_text());
    const ListingPage& p = page.value();
    for (const auto& key : p.keys) {
      if (range.last && key > *range.last) return true;
      const auto size = p.sizes.find(key);
      const ListedObject object{key,
                                size == p.sizes.end() ? 0 : size->second,
                                listed_or(p.etags, key, std::string()),
                                listed_or(p.storage_classes, key, std::string()),
                                listed_or(p.last_modified, key, 0.0),
                                size != p.sizes.end()};
      if (!sink(object)) return true;
    }
    if (!p.is_truncated) return true;
    if (!p.next_key_marker || p.next_key_marker == marker)
      throw ListingFailed(": the listing is truncated but gives no new marker after '" + marker.value_or("") +
                          "'");
    marker = p.next_key_marker;
  }
  return false;
}

bool list_key_range(SourceBackend& source, const KeyRange& range, const KeySink& sink, size_t max_pages) {
  return list_range_objects(
      source, range,
      [&](const ListedObject& object) {
        sink(object.key, object.size_listed ? std::optional<int64_t>(object.size) : std::nullopt);
        return true;
      },
      max_pages);
}
