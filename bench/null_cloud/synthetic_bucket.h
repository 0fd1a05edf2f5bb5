// The source bucket that the null cloud makes up instead of storing: keys
// "obj/0000000001" to "obj/" + N in ten digits, all of one size, entity tag and
// time. Listing pages are computed from the key arithmetic, so a page costs
// the same at key 1 as at key 1 000 000 and nothing is held in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nullcloud {

struct ListQuery {
  std::string prefix;
  std::string delimiter;
  std::string after;  // only entries greater than this (marker, start-after, continuation token)
  size_t max_keys = 1000;
};

struct ListPage {
  std::vector<std::string> keys;
  std::vector<std::string> common_prefixes;
  bool truncated = false;
  std::string last;  // the greatest key or common prefix on the page
};

// The key of object INDEX (1-based).
std::string synthetic_key(uint64_t index);

// The page of a bucket of OBJECTS keys that QUERY asks for, in S3 order: keys
// and common prefixes merged by name, at most max_keys entries in all.
ListPage synthetic_page(uint64_t objects, const ListQuery& query);

// The object count a bucket name announces by its last "-" part
// ("null-300000" holds 300 000 objects); 0 when it announces none.
uint64_t objects_named_by(std::string_view bucket);

}  // namespace nullcloud
