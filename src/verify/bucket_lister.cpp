/*
 * Lists the part of a key range that lies under each scope prefix, one prefix after the other.
 * Range bounds and sink keys are without the key prefix; it is added for the listing call and cut
 * off again before an object is handed on.
 */
#include "verify/bucket_lister.h"

BucketLister::BucketLister(std::shared_ptr<SourceBackend> bucket, std::vector<std::string> prefixes, std::string side,
                           std::string key_prefix)
    : bucket_(std::move(bucket)),
      prefixes_(std::move(prefixes)),
      side_(std::move(side)),
      key_prefix_(std::move(key_prefix)) {}

void BucketLister::list(const KeySpan& range, const ListedSink& sink) {
  const auto with_prefix = [this](const std::optional<std::string>& key) {
    return key ? std::optional<std::string>(key_prefix_ + *key) : std::nullopt;
  };
  bool go_on = true;
  for (const auto& prefix : prefixes_) {
    // Prefixes ascend, so once one sorts after the last key, all later ones do too.
    if (range.last_key && prefix > *range.last_key) break;
    // A start after the prefix that does not begin with it sorts after
    // every key under it.
    if (range.start_after && *range.start_after > prefix && !range.start_after->starts_with(prefix)) continue;
    list_prefix(*bucket_, key_prefix_ + prefix, with_prefix(range.start_after), with_prefix(range.last_key),
                [&](const ListedObject& listed) {
                  ListedObject object = listed;
                  object.key.erase(0, key_prefix_.size());
                  go_on = sink(object);
                  return go_on;
                },
                side_);
    // A sink that returned false must also end the walk over the remaining prefixes, not just this
    // listing.
    if (!go_on) return;
  }
}
