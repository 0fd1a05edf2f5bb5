#pragma once

#include <memory>
#include <optional>
#include <string>

#include "backend/source_backend.h"
#include "shard/scope_source.h"
#include "shard/time_window.h"
#include "verify/verdict.h"

struct CheckOptions {
  bool properties = false;  // compare metadata, content type, standard headers, tags and ACL
  bool deep = false;        // read both sides of every key left not proven
  // The canned ACL every copy was given (`objectAcl`), in place of each
  // source object's own.
  std::optional<std::string> forced_acl;
};

// The calls that settle one key's verdict beyond what the listings say: the
// destination's stored checksum, reads of both sides, their properties.
// Shared by the checking threads; keeps nothing per key.
class ObjectChecker {
 public:
  // `destination` reads the destination bucket, where a key is found under
  // `dest_prefix`.
  ObjectChecker(std::shared_ptr<SourceBackend> source, std::shared_ptr<SourceBackend> destination,
                std::string dest_prefix, CheckOptions options);

  // Whether checking a listed pair needs calls (else `check` is immediate).
  // `sampled`: the key is read on both sides whatever the listings say.
  bool needs_calls(const ListedObject& source, const ListedObject& destination, bool sampled) const;
  // The verdict on a key listed on both sides.
  Finding check(const ListedObject& source, const ListedObject& destination, bool sampled) const;
  // The verdict on a key named by a key-list or failure file, read by heads;
  // nullopt when the source object lies outside `window`.
  std::optional<Finding> check_named(const std::string& key, const TimeWindow& window, bool sampled) const;

 private:
  Finding settle(Finding found, const std::string& key, const std::string& source_etag, bool sampled) const;
  std::optional<std::string> property_difference(const std::string& key) const;

  std::shared_ptr<SourceBackend> source_;
  std::shared_ptr<SourceBackend> destination_;
  std::string dest_prefix_;
  CheckOptions options_;
};
