/*
 * Keeps at most 64 buffers of 64 KiB or more in one pool behind one mutex. Strings are moved in
 * and out, so each buffer has one owner at a time. Contents are discarded: what take returns has
 * size zero, and its capacity is what gets reused.
 */
#include "common/body_buffers.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace body_buffers {

namespace {

// Smaller buffers come cheaply from the heap; keeping them buys nothing.
constexpr size_t SMALLEST_KEPT = 64 * 1024;
constexpr size_t MOST_KEPT = 64;

struct Spares {
  std::mutex mutex;
  std::vector<std::string> buffers;
};

Spares& spares() {
  static Spares* pool = new Spares;  // never destroyed: threads may outlive static destruction
  return *pool;
}

}  // namespace

std::string take(size_t capacity) {
  auto& pool = spares();
  std::lock_guard lock(pool.mutex);
  auto& buffers = pool.buffers;
  if (buffers.empty()) return {};
  const auto by_capacity = [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); };
  auto best = buffers.end();
  for (auto it = buffers.begin(); it != buffers.end(); ++it)
    if (it->capacity() >= capacity && (best == buffers.end() || by_capacity(*it, *best))) best = it;
  if (best == buffers.end()) best = std::max_element(buffers.begin(), buffers.end(), by_capacity);
  std::string out = std::move(*best);
  // Filling the gap from the back means removal moves one string at most. The test avoids moving
  // the last string onto itself.
  if (best != buffers.end() - 1) *best = std::move(buffers.back());
  buffers.pop_back();
  out.clear();
  return out;
}

void give_back(std::string&& buffer) {
  if (buffer.capacity() < SMALLEST_KEPT) return;
  auto& pool = spares();
  std::lock_guard lock(pool.mutex);
  auto& buffers = pool.buffers;
  if (buffers.size() < MOST_KEPT) {
    buffers.push_back(std::move(buffer));
    return;
  }
  auto smallest = std::min_element(buffers.begin(), buffers.end(),
                                   [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
  // In a full pool a buffer displaces the smallest spare only if it is larger; otherwise the
  // caller's string is left unmoved.
  if (smallest->capacity() < buffer.capacity()) *smallest = std::move(buffer);
}

}  // namespace body_buffers
