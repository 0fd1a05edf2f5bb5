#include "common/body_buffers.h"

namespace body_buffers {

namespace {
thread_local std::string spare;
}  // namespace

std::string take() {
  std::string out = std::move(spare);
  spare = std::string();
  out.clear();
  return out;
}

void give_back(std::string&& buffer) {
  if (buffer.capacity() > spare.capacity()) spare = std::move(buffer);
}

}  // namespace body_buffers
