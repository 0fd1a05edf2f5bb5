/*
 * Packs the header lines into one NUL-separated buffer and links curl_slist nodes over it. Line
 * starts are kept as offsets, because appending may move the text.
 */
#include "backend/http/header_lines.h"

namespace http {

curl_slist* HeaderLines::build(const Headers& headers, std::initializer_list<std::string_view> extra_lines) {
  text_.clear();
  starts_.clear();
  for (const auto& [name, value] : headers) {
    starts_.push_back(text_.size());
    text_.append(name).append(value.empty() ? ";" : ": ").append(value).push_back('\0');
  }
  for (const std::string_view line : extra_lines) {
    starts_.push_back(text_.size());
    text_.append(line).push_back('\0');
  }
  // The text is complete: its characters no longer move.
  nodes_.resize(starts_.size());
  for (size_t i = 0; i < nodes_.size(); ++i)
    nodes_[i] = {text_.data() + starts_[i], i + 1 < nodes_.size() ? &nodes_[i + 1] : nullptr};
  // The nodes live in the vector, so the list must not be given to curl_slist_free_all.
  return nodes_.empty() ? nullptr : nodes_.data();
}

}  // namespace http
