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
  // The source's entity tag without quotes: when it is an MD5, the bytes
  // read are checked against it.
  std::string etag = {};
  // The same tag exactly as the service sent it: every read after the head
  // is pinned to it (If-Match, and the answer's own tag must match); empty
  // where the plan names the tag only unquoted above.
  std::string entity_tag = {};
  // The first bytes of the body, read with the head (all of it when there
  // are `size` of them); the rest of the body is read after them.
  Bytes first_bytes = {};
};
