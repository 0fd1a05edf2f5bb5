/*
 * Writes listings to disk as binary records and plays them back in the order they were appended. A
 * text is stored as its length and then its bytes, so no separator is needed and a key may hold
 * any byte. Replay counts on `records_` rather than on the end of the file, so a file cut short
 * raises PlanError. Numbers are in the host's own byte order, and finish() must come before a
 * replay, as appended data may still sit in the stream's buffer.
 */
#include "shard/listing_spool.h"

#include "shard/plan_error.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t NO_SIZE = -1;

template <typename T>
void put(std::ofstream& out, T value) {
  out.write(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
bool get(std::ifstream& in, T& value) {
  return static_cast<bool>(in.read(reinterpret_cast<char*>(&value), sizeof value));
}

void put_text(std::ofstream& out, const std::string& text) {
  put(out, static_cast<uint64_t>(text.size()));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool get_text(std::ifstream& in, std::string& text) {
  uint64_t length = 0;
  if (!get(in, length)) return false;
  text.resize(length);
  return static_cast<bool>(in.read(text.data(), static_cast<std::streamsize>(length)));
}

}  // namespace

SpoolFile::SpoolFile(fs::path path) : path_(std::move(path)), out_(path_, std::ios::binary | std::ios::trunc) {
  if (!out_) throw PlanError("cannot write " + path_.string());
}

SpoolFile::~SpoolFile() {
  out_.close();
  std::error_code ec;
  fs::remove(path_, ec);
}

void SpoolFile::finish() {
  out_.close();
  // A failed write leaves the stream in error, so this one check covers every append as well as
  // the final flush.
  if (!out_) throw PlanError("cannot write " + path_.string());
}

void ListingSpool::append(const std::string& key, std::optional<int64_t> size) {
  // Key "a\nb" of size 5 takes 19 bytes: 8 for the size, 8 for the length 3, 3 for the text.
  put(out_, size && *size >= 0 ? *size : NO_SIZE);
  put_text(out_, key);
  ++records_;
}

void ListingSpool::replay(const ObjectSink& sink) const {
  std::ifstream in(path_, std::ios::binary);
  std::string key;
  for (uint64_t i = 0; i < records_; ++i) {
    int64_t size = 0;
    if (!get(in, size) || !get_text(in, key)) throw PlanError("cannot read back " + path_.string());
    sink(key, size == NO_SIZE ? std::nullopt : std::optional<int64_t>(size));
  }
}

void ObjectSpool::append(const ListedObject& object) {
  put(out_, object.size_listed ? object.size : NO_SIZE);
  put(out_, object.last_modified);
  put_text(out_, object.key);
  put_text(out_, object.etag);
  put_text(out_, object.storage_class);
  ++records_;
}

bool ObjectSpool::replay(const ListedSink& sink) const {
  std::ifstream in(path_, std::ios::binary);
  ListedObject object;
  for (uint64_t i = 0; i < records_; ++i) {
    int64_t size = 0;
    if (!get(in, size) || !get(in, object.last_modified) || !get_text(in, object.key) || !get_text(in, object.etag) ||
        !get_text(in, object.storage_class))
      throw PlanError("cannot read back " + path_.string());
    object.size_listed = size != NO_SIZE;
    object.size = object.size_listed ? size : 0;
    if (!sink(object)) return false;
  }
  return true;
}
