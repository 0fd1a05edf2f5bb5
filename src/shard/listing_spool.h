#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "shard/scope_source.h"

// A listing kept on disk to be read again in the same order: (key, size)
// records of any bytes, line breaks included. The file is removed with the
// spool.
class ListingSpool {
 public:
  // Creates `path` empty. Throws PlanError.
  explicit ListingSpool(std::filesystem::path path);
  ~ListingSpool();
  ListingSpool(const ListingSpool&) = delete;
  ListingSpool& operator=(const ListingSpool&) = delete;

  void append(const std::string& key, std::optional<int64_t> size);
  // Ends the writing; each replay reads every record in order. Throws
  // PlanError when the disk did not take them all.
  void finish();
  void replay(const ObjectSink& sink) const;

  uint64_t records() const { return records_; }

 private:
  std::filesystem::path path_;
  std::ofstream out_;
  uint64_t records_ = 0;
};
