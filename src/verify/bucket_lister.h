#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend/source_backend.h"
#include "verify/key_span.h"

// The keys of one bucket under a run's scope prefixes. A destination bucket
// holds every key under `key_prefix` (the run's `destPrefix`): it is listed
// under it and handed on without it, so both sides name keys alike. A
// failed listing names the bucket as `side`.
class BucketLister : public RangeLister {
 public:
  // `prefixes` in code-point order, none the beginning of another (as
  // scope_prefixes gives them), so listing them in turn keeps key order.
  BucketLister(std::shared_ptr<SourceBackend> bucket, std::vector<std::string> prefixes, std::string side,
               std::string key_prefix = "");

  void list(const KeySpan& range, const ListedSink& sink) override;

 private:
  std::shared_ptr<SourceBackend> bucket_;
  std::vector<std::string> prefixes_;
  std::string side_;
  std::string key_prefix_;
};
