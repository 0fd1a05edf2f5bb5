#pragma once

#include <cstddef>
#include <string>

// Spare body buffers shared by the threads of a process. Downloads take one
// and the transfer hands it back once the body is uploaded, so bodies land in
// memory that has already been touched instead of freshly mapped pages that
// fault in page by page. Threads that come and go (those that help with the
// parts of a large object) reuse the buffers of those before them. A buffer
// is only made when every spare is in use, so the spares never outnumber the
// bodies that were once held at the same time.
namespace body_buffers {

// An empty buffer: the smallest spare that holds `capacity` bytes, else the
// largest spare, else a new one.
std::string take(size_t capacity);

void give_back(std::string&& buffer);

}  // namespace body_buffers
