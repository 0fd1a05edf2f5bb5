#include "synthetic_bucket.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace nullcloud {

namespace {

constexpr uint64_t kMaxObjects = 9'999'999'999;  // ten digits

// The smallest index in [1, objects + 1] whose key satisfies ABOVE, a test
// that is false for a leading run of keys and true for the rest.
template <class Above>
uint64_t first_index(uint64_t objects, Above above) {
  uint64_t lo = 1, hi = objects + 1;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (above(synthetic_key(mid)))
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

}  // namespace

std::string synthetic_key(uint64_t index) {
  char key[32];
  const int n = std::snprintf(key, sizeof key, "obj/%010llu", static_cast<unsigned long long>(index));
  return std::string(key, static_cast<size_t>(n));
}

ListPage synthetic_page(uint64_t objects, const ListQuery& q) {
  const uint64_t from_prefix = first_index(objects, [&](const std::string& k) { return k >= q.prefix; });
  const uint64_t from_after = first_index(objects, [&](const std::string& k) { return k > q.after; });
  ListPage page;
  uint64_t i = std::max(from_prefix, from_after);
  size_t entries = 0;
  while (i <= objects) {
    std::string key = synthetic_key(i);
    if (!key.starts_with(q.prefix)) break;
    const size_t cut = q.delimiter.empty() ? std::string::npos : key.find(q.delimiter, q.prefix.size());
    if (cut != std::string::npos) {
      std::string common = key.substr(0, cut + q.delimiter.size());
      // Every key under a common prefix is rolled into it: skip past them all.
      i = first_index(objects, [&](const std::string& k) { return k > common && !k.starts_with(common); });
      if (common <= q.after) continue;  // this prefix was on an earlier page
      if (entries == q.max_keys) {
        page.truncated = true;
        break;
      }
      page.last = common;
      page.common_prefixes.push_back(std::move(common));
    } else {
      if (entries == q.max_keys) {
        page.truncated = true;
        break;
      }
      ++i;
      page.last = key;
      page.keys.push_back(std::move(key));
    }
    ++entries;
  }
  return page;
}

uint64_t objects_named_by(std::string_view bucket) {
  const size_t dash = bucket.rfind('-');
  if (dash == std::string_view::npos) return 0;
  const std::string_view digits = bucket.substr(dash + 1);
  uint64_t n = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || p != digits.data() + digits.size()) return 0;
  return std::min(n, kMaxObjects);
}

}  // namespace nullcloud
