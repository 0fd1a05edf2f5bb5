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

// A listing kept on disk with all that the listing tells of each object
// (key, size, entity tag, storage class, modification time), read again in
// the same order. The file is removed with the spool.
class ObjectSpool {
 public:
  // Creates `path` empty. Throws PlanError.
  explicit ObjectSpool(std::filesystem::path path);
  ~ObjectSpool();
  ObjectSpool(const ObjectSpool&) = delete;
  ObjectSpool& operator=(const ObjectSpool&) = delete;

  void append(const ListedObject& object);
  // Ends the writing. Throws PlanError when the disk did not take it all.
  void finish();
  // Hands every record to `sink` in order until it returns false; whether
  // it took them all. Throws PlanError when the file cannot be read back.
  bool replay(const ListedSink& sink) const;

 private:
  std::filesystem::path path_;
  std::ofstream out_;
  uint64_t records_ = 0;
};
