#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "shard/scope_source.h"

// A file of records written once, then read back in order as often as
// wanted; removed with its owner.
class SpoolFile {
 public:
  // Creates `path` empty. Throws PlanError.
  explicit SpoolFile(std::filesystem::path path);
  ~SpoolFile();
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  // Ends the writing. Throws PlanError when the disk did not take it all.
  void finish();
  uint64_t records() const { return records_; }

 protected:
  std::filesystem::path path_;
  std::ofstream out_;
  uint64_t records_ = 0;
};

// A listing kept on disk to be read again in the same order: (key, size)
// records of any bytes, line breaks included.
class ListingSpool : public SpoolFile {
 public:
  using SpoolFile::SpoolFile;
  void append(const std::string& key, std::optional<int64_t> size);
  // Reads every record in order; after finish().
  void replay(const ObjectSink& sink) const;
};

// A listing kept on disk with all that the listing tells of each object
// (key, size, entity tag, storage class, modification time), read again in
// the same order.
class ObjectSpool : public SpoolFile {
 public:
  using SpoolFile::SpoolFile;
  void append(const ListedObject& object);
  // Hands every record to `sink` in order until it returns false; whether
  // it took them all. Throws PlanError when the file cannot be read back.
  bool replay(const ListedSink& sink) const;
};
