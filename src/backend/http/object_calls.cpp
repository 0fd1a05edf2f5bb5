/*
 * Builds list and read calls and turns their answers into the shapes the callers use. A read call
 * carries both its request headers and the ask its answer is checked against, so the two must
 * describe the same bytes. The body and its checksums are gathered by a separate step that sends
 * through a function the caller supplies.
 */
#include "backend/http/object_calls.h"

#include "backend/http/crc64_tap.h"

namespace http {

Call list_objects_call(const std::string& bucket, const std::string& marker, std::optional<int> max_keys,
                       const std::string& prefix) {
  Call call{"ListObjects", "GET", &bucket};
  call.query.emplace_back("encoding-type", "url");
  if (!marker.empty()) call.query.emplace_back("marker", marker);
  if (max_keys) call.query.emplace_back("max-keys", std::to_string(*max_keys));
  if (!prefix.empty()) call.query.emplace_back("prefix", prefix);
  return call;
}

Call get_object_call(const std::string& bucket, const std::string& key, const ReadAsk& ask) {
  Call call{"GetObject", "GET", &bucket, &key};
  if (ask.ranged()) call.headers.emplace_back("Range", ask.range);
  // A weak entity tag (W/"...") never matches If-Match, whose comparison
  // HTTP makes strong: such a read goes without it and is pinned by the
  // answer's check alone (the same tag, the object's size).
  if (ask.if_match && ask.if_match->rfind("W/", 0) != 0) call.headers.emplace_back("If-Match", *ask.if_match);
  // The ask is copied into the call, unlike the bucket and key, which are only pointed at.
  call.read_ask = ask;
  return call;
}

ClientAnswer client_answer(const Response& response) {
  ClientAnswer answer{response.status, {}};
  for (const auto& [name, value] : response.headers) answer.headers[name] = value;
  return answer;
}

StringMap user_metadata(const Headers& headers_as_sent, std::string_view prefix) {
  StringMap metadata;
  // The remainder after the prefix becomes the key: "x-oss-meta-Size" is stored as "Size".
  for (const auto& [name, value] : headers_as_sent)
    if (name.starts_with(prefix)) metadata[name.substr(prefix.size())] = value;
  return metadata;
}

ObjectRead object_read(const std::function<Response(const Call&)>& send, Call call, bool whole,
                       const char* crc_header, const std::function<Failure(const std::string& text)>& malformed) {
  Crc64Tap crc;
  // The tap points at a local, so `send` must be done with it when it returns; the checksum is
  // complete only then.
  if (whole) call.tap = &crc;
  Response response = send(call);
  ObjectRead read;
  if (whole) {
    if (const std::string* announced = response.header(crc_header)) {
      read.server_crc = crc64_from_decimal(*announced);
      // Without this throw, an unreadable checksum would look like one the service never sent.
      if (!read.server_crc) throw malformed(*announced);
    }
    read.client_crc = crc.value();
  }
  read.body = std::move(response.body);
  return read;
}

}  // namespace http
