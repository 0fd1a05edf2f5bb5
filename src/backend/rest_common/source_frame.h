#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/http/object_calls.h"
#include "backend/rest_common/source_quirks.h"
#include "backend/types.h"

// The frame every bucket source shares around its service's own calls: both
// listings page the same way (the run's keys, the plan's keys with sizes),
// under the marker rule of the service's quirks, and tags are read as a map
// where the service's are read at all. `Backend` is Base, or a base that
// shares a client with a destination.
template <class Backend>
class SourceFrame : public Backend {
 public:
  using Backend::Backend;

  ListingPage _list_objects(const std::optional<std::string>& key_marker, int max_keys,
                            const std::string& prefix) override {
    return list(key_marker, max_keys, prefix, false);
  }
  ListingPage _list_objects_for_eva(const std::optional<std::string>& key_marker, int max_keys,
                                    const std::string& prefix) override {
    return list(key_marker, max_keys, prefix, true);
  }
  TagMap _get_object_tagging(const std::string& key) override {
    TagMap tags;
    if (!quirks().reads_object_tags) return tags;
    for (auto& [name, value] : read_tags(key)) tags[name] = std::move(value);
    return tags;
  }

 protected:
  using TagList = std::vector<std::pair<std::string, std::string>>;

  virtual const SourceQuirks& quirks() const = 0;
  // One page as the service lists it: real keys with their times, and their
  // sizes (entity tags, storage classes) when `with_sizes`.
  virtual ListingPage listed_page(const std::optional<std::string>& key_marker, int max_keys,
                                  const std::string& prefix, bool with_sizes) const = 0;
  // The object's tags as the service sends them; asked only where they are read.
  virtual TagList read_tags(const std::string&) const { return {}; }

  // The user metadata among a head's headers, as the service wrote them.
  StringMap user_metadata(const http::Headers& headers_as_sent) const {
    return http::user_metadata(headers_as_sent, quirks().metadata_prefix);
  }

 private:
  ListingPage list(const std::optional<std::string>& key_marker, int max_keys, const std::string& prefix,
                   bool with_sizes) const {
    rest_common::check_marker_asked(key_marker, quirks());
    ListingPage page = listed_page(key_marker, max_keys, prefix, with_sizes);
    rest_common::continue_truncated(page, quirks());
    return page;
  }
};
