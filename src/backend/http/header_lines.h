#pragma once

#include <curl/curl.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "backend/http/transport.h"

namespace http {

// A request's header lines as the list curl takes. curl only reads the list,
// so it is built in buffers kept from one request to the next: no allocation
// per line.
class HeaderLines {
 public:
  // The lines of `headers`, then `extra_lines` as they stand; valid until
  // the next call. libcurl drops a header written "Name: " with nothing after
  // the colon, so an empty value (signed like any other) is written "Name;".
  curl_slist* build(const Headers& headers, std::initializer_list<std::string_view> extra_lines);

 private:
  std::string text_;
  std::vector<size_t> starts_;
  std::vector<curl_slist> nodes_;
};

}  // namespace http
