#pragma once

#include <string>

// One spare body buffer per thread. Downloads take it and the transfer
// hands it back once the body is uploaded, so a thread copying object after
// object reuses memory it has already touched instead of mapping (and
// faulting in) fresh pages for every large body.
namespace body_buffers {

// An empty buffer, with the capacity of the last one handed back.
std::string take();

void give_back(std::string&& buffer);

}  // namespace body_buffers
