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

}  // namespace

ListingSpool::ListingSpool(fs::path path) : path_(std::move(path)), out_(path_, std::ios::binary | std::ios::trunc) {
  if (!out_) throw PlanError("cannot write " + path_.string());
}

ListingSpool::~ListingSpool() {
  out_.close();
  std::error_code ec;
  fs::remove(path_, ec);
}

void ListingSpool::append(const std::string& key, std::optional<int64_t> size) {
  put(out_, size && *size >= 0 ? *size : NO_SIZE);
  put(out_, static_cast<uint64_t>(key.size()));
  out_.write(key.data(), static_cast<std::streamsize>(key.size()));
  ++records_;
}

void ListingSpool::finish() {
  out_.close();
  if (!out_) throw PlanError("cannot write " + path_.string());
}

void ListingSpool::replay(const ObjectSink& sink) const {
  std::ifstream in(path_, std::ios::binary);
  std::string key;
  for (uint64_t i = 0; i < records_; ++i) {
    int64_t size = 0;
    uint64_t length = 0;
    if (!get(in, size) || !get(in, length)) throw PlanError("cannot read back " + path_.string());
    key.resize(length);
    if (!in.read(key.data(), static_cast<std::streamsize>(length))) throw PlanError("cannot read back " + path_.string());
    sink(key, size == NO_SIZE ? std::nullopt : std::optional<int64_t>(size));
  }
}
