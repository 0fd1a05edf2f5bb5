/*
 * Builds the backend's ObjectMetadata from the answer to an object head, refusing objects whose
 * description is incomplete. from_head reads the fixed fields first, then walks the remaining
 * headers and keeps as metadata what not_metadata() does not list. Each kept entry passes
 * check_sendable before it is stored, so one bad entry fails the whole head rather than vanishing
 * from the copy.
 */
#include "backend/obs/obs_metadata.h"

#include <cctype>
#include <cstdio>
#include <set>
#include <string_view>

#include "backend/last_modified.h"
#include "backend/request_to_sign.h"
#include "backend/rest_common/reads.h"
#include "backend/storage_class.h"

namespace obs_metadata {

namespace {

// Headers that describe the answer or the stored object rather than the
// user's metadata, by their names after the header rule.
const std::set<std::string, std::less<>>& not_metadata() {
  static const std::set<std::string, std::less<>> names = {
      "connection", "request-id", "etag",           "last-modified", "storage-class",
      "id-2",       "date",       "version-id",     "content-length", "content-type"};
  return names;
}

// An empty name is no token either, so a bare "x-obs-meta-" header, whose name is empty once the
// prefix is gone, is refused.
bool is_token(std::string_view name) {
  static constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (const unsigned char c : name)
    if (!std::isalnum(c) && specials.find(static_cast<char>(c)) == std::string_view::npos) return false;
  return true;
}

// Tab is let through, and so are bytes from 0x80 up, which keeps UTF-8 values usable. The loop
// variable is unsigned because a signed char would make those bytes negative and count them as
// controls.
bool has_control_character(std::string_view value) {
  for (const unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  return false;
}

// `text` with every byte outside printable ASCII written as %NN, as the
// service sent it, for a message that shows it.
std::string shown(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the terminator; a line feed, for example, is
      // written as %0A.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

void check_sendable(const std::string& key, const std::string& name, const std::string& value) {
  if (!is_token(name))
    throw Failure("The metadata name \"" + shown(name) + "\" of OBS object " + key +
                  " is no valid HTTP header name; the object is not copied");
  if (has_control_character(value))
    throw Failure("The metadata value of \"" + name + "\" of OBS object " + key +
                  " holds a control character; the object is not copied");
}

const std::string& required(const ObsAnswer& head, const std::string& key, const char* name) {
  const std::string* value = head.last(name);
  if (!value) throw Failure("The head answer of OBS object " + key + " has no " + name);
  return *value;
}

}  // namespace

ObjectMetadata from_head(const std::string& key, const ObsAnswer& head) {
  ObjectMetadata m;
  // Zero is a valid length, that of an empty object; only a negative one means that none was
  // announced.
  if (head.announced_length < 0) throw Failure("The head answer of OBS object " + key + " has no Content-Length");
  m.content_length = head.announced_length;
  // Both forms are kept: entity_tag holds the header as received, while etag is normalised, so
  // "AB12" sent in quotes gives ab12 without them.
  m.entity_tag = required(head, key, "etag");
  m.etag = signing::lower(rest_common::strip_quotes(*m.entity_tag));
  const std::string* storage_class = head.last("storage-class");
  m.storage_class = obs_storage_class(storage_class ? std::optional(*storage_class) : std::nullopt);
  if (const std::string* type = head.last("content-type")) m.content_type = *type;
  m.standard_headers = head.standard_headers;
  m.last_modified = rest_common::header_time(required(head, key, "last-modified"));
  StringMap metadata;
  for (const auto& [name, value] : head.headers) {
    if (not_metadata().contains(name)) continue;
    check_sendable(key, name, value);
    metadata[name] = value;
  }
  m.metadata = std::move(metadata);
  return m;
}

}  // namespace obs_metadata
