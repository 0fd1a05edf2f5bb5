#pragma once

#include <cstdint>
#include <string>

#include "backend/write_args.h"

// What the pipeline has decided about one object, handed to the transfer:
// where its bytes come from and go to, and how the destination writes them.
struct TransferPlan {
  std::string key;       // in the source bucket
  std::string dest_key;  // in the destination bucket
  int64_t size = 0;      // from the source's head
  WriteArgs write;
  int64_t part_size = 0; // used by a multipart copy only
  // The source's entity tag: pins every ranged read to the same version and,
  // when it is an MD5, checks the bytes of a single-request copy.
  std::string etag = {};
  // The first bytes of the body, read with the head (all of it when there
  // are `size` of them); the rest of the body is read after them.
  Bytes first_bytes = {};
};
