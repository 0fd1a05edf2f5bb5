/*
 * Gives every storage operation two halves: an internal one that refuses by default and a public
 * one that callers use. A public operation that returns an OperationResult wraps its internal twin
 * in a lambda and hands it to handler.operate_process, with the twin's return type as the template
 * argument. The twin is virtual, so the override of the concrete backend runs, or the refusal here
 * if there is none. The helpers at the end turn a byte range and a pin into what an HTTP read asks
 * for.
 */
#include "backend/base.h"

#include "common/failures.h"

namespace {

// Being [[noreturn]] lets the stubs below that return a value consist of this call alone, with no
// dummy return. The Unsupported code tells a refused operation apart from one the service itself
// failed.
[[noreturn]] void not_allowed(const char* operation) {
  throw Failure(std::string("Method not Allowed: ") + operation, FailureCode::Unsupported);
}

}  // namespace

// The defaults are defined rather than pure virtual, so a backend for one side need not implement
// the operations of the other. Each passes its own name as text, which has to be kept in step by
// hand when an operation is renamed.
ClientAnswer Base::_is_bucket_exist() { not_allowed("_is_bucket_exist"); }
bool Base::_is_bucket_empty() { not_allowed("_is_bucket_empty"); }
ListingPage Base::_list_objects(const std::optional<std::string>&, int, const std::string&) { not_allowed("_list_objects"); }
ListingPage Base::_list_objects_for_eva(const std::optional<std::string>&, int, const std::string&) {
  not_allowed("_list_objects_for_eva");
}
ObjectMetadata Base::_get_obj_metadata(const std::string&) { not_allowed("_get_obj_metadata"); }
ObjectRead Base::_read_head_and_body(const std::string&, int64_t) { not_allowed("_read_head_and_body"); }
Bytes Base::_download(const std::string&, int64_t, const std::optional<ByteRange>&, const ReadPin&) {
  not_allowed("_download");
}
Absent Base::_stream_download(const std::string&, ByteRange, const ReadPin&, http::BodyTap&) {
  not_allowed("_stream_download");
}
std::string Base::_init_multipart(const std::string&, const WriteArgs&) { not_allowed("_init_multipart"); }
Absent Base::_complete_multipart_upload(const std::string&, const std::string&, PartList&) {
  not_allowed("_complete_multipart_upload");
}
PartEntry Base::_upload_part(const std::string&, const std::string&, int, std::string_view, const std::string&) {
  not_allowed("_upload_part");
}
Absent Base::_upload(const std::string&, std::string_view, const WriteArgs&) { not_allowed("_upload"); }
Absent Base::_abort_multipart_upload(const std::string&, const std::string&) {
  not_allowed("_abort_multipart_upload");
}
Absent Base::_delete_object(const std::string&) { not_allowed("_delete_object"); }
std::string Base::_get_object_acl(const std::string&) { not_allowed("_get_object_acl"); }
ClientAnswer Base::_put_object_acl(const std::string&, const std::string&) { not_allowed("_put_object_acl"); }
TagMap Base::_get_object_tagging(const std::string&) { not_allowed("_get_object_tagging"); }
ClientAnswer Base::_put_object_tagging(const std::string&, const TagMap&) { not_allowed("_put_object_tagging"); }

OperationResult<ClientAnswer> Base::is_bucket_exist() {
  // The call inside the lambda is virtual, and a throw from it happens within operate_process
  // rather than before it.
  return handler.operate_process<ClientAnswer>([&] { return _is_bucket_exist(); });
}
OperationResult<bool> Base::is_bucket_empty() {
  return handler.operate_process<bool>([&] { return _is_bucket_empty(); });
}
OperationResult<ListingPage> Base::list_objects(const std::optional<std::string>& key_marker, int max_keys,
                                                const std::string& prefix) {
  // The lambda captures the arguments by reference, here and in the operations below, so it has to
  // finish running before this method returns.
  return handler.operate_process<ListingPage>([&] { return _list_objects(key_marker, max_keys, prefix); });
}
OperationResult<ListingPage> Base::list_objects_for_eva(const std::optional<std::string>& key_marker, int max_keys,
                                                        const std::string& prefix) {
  return handler.operate_process<ListingPage>([&] { return _list_objects_for_eva(key_marker, max_keys, prefix); });
}
OperationResult<ObjectMetadata> Base::get_obj_metadata(const std::string& key) {
  return handler.operate_process<ObjectMetadata>([&] { return _get_obj_metadata(key); });
}
OperationResult<ObjectRead> Base::read_head_and_body(const std::string& key, int64_t limit) {
  return handler.operate_process<ObjectRead>([&] { return _read_head_and_body(key, limit); });
}
OperationResult<Bytes> Base::download(const std::string& key, int64_t expected_size,
                                      const std::optional<ByteRange>& byte_range,
                                      const ReadPin& pin) {
  return handler.operate_process<Bytes>([&] { return _download(key, expected_size, byte_range, pin); });
}
OperationResult<Absent> Base::stream_download(const std::string& key, ByteRange range,
                                              const ReadPin& pin, http::BodyTap& sink) {
  return handler.operate_process<Absent>([&] { return _stream_download(key, range, pin, sink); });
}
OperationResult<std::string> Base::init_multipart(const std::string& key, const WriteArgs& args) {
  return handler.operate_process<std::string>([&] { return _init_multipart(key, args); });
}
OperationResult<Absent> Base::complete_multipart_upload(const std::string& key, const std::string& upload_id,
                                                        PartList& parts) {
  // The part list is passed on as a mutable reference, so an override may alter the caller's own
  // list, and a repeated call would start from the altered one.
  return handler.operate_process<Absent>([&] { return _complete_multipart_upload(key, upload_id, parts); });
}
OperationResult<PartEntry> Base::upload_part(const std::string& key, const std::string& upload_id, int part_num,
                                             std::string_view data, const std::string& content_md5) {
  // The data is a view and is not copied here, so the caller's buffer must stay alive and
  // unchanged until the call returns.
  return handler.operate_process<PartEntry>(
      [&] { return _upload_part(key, upload_id, part_num, data, content_md5); });
}
OperationResult<Absent> Base::upload(const std::string& key, std::string_view data, const WriteArgs& args) {
  return handler.operate_process<Absent>([&] { return _upload(key, data, args); });
}
void Base::abort_multipart_upload(const std::string& key, const std::string& upload_id) {
  _abort_multipart_upload(key, upload_id);
}
OperationResult<Absent> Base::delete_object(const std::string& key) {
  return handler.operate_process<Absent>([&] { return _delete_object(key); });
}
OperationResult<std::string> Base::get_object_acl(const std::string& key) {
  return handler.operate_process<std::string>([&] { return _get_object_acl(key); });
}
OperationResult<ClientAnswer> Base::put_object_acl(const std::string& key, const std::string& acl) {
  return handler.operate_process<ClientAnswer>([&] { return _put_object_acl(key, acl); });
}
OperationResult<TagMap> Base::get_object_tagging(const std::string& key) {
  return handler.operate_process<TagMap>([&] { return _get_object_tagging(key); });
}
OperationResult<ClientAnswer> Base::put_object_tagging(const std::string& key, const TagMap& tag_dict) {
  return handler.operate_process<ClientAnswer>([&] { return _put_object_tagging(key, tag_dict); });
}

// Either end may be missing. 0 and 99 give "bytes=0-99", 100 with no last gives "bytes=100-", and
// no first with last 500 gives "bytes=-500", which in HTTP means the final 500 bytes. The ends are
// not compared with each other.
std::string make_range_str(const std::optional<ByteRange>& range) {
  if (!range || (!range->first && !range->last)) return "";
  auto end = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string(); };
  return "bytes=" + end(range->first) + "-" + end(range->last);
}

// Builds both the header text and the numbers the answer can be compared with.
http::ReadAsk read_ask(const std::optional<ByteRange>& range, const ReadPin& pin) {
  http::ReadAsk ask;
  ask.range = make_range_str(range);
  // Numeric ends are set only when both are known. For 100 to 199 the ask carries "bytes=100-199"
  // plus both numbers, while an open range such as "bytes=100-" carries the text alone, since its
  // last byte depends on the object's size.
  if (range && range->first && range->last) {
    ask.first = range->first;
    ask.last = range->last;
  }
  // The pin is copied whether or not there is a range, so whole-object reads are pinned too.
  ask.object_size = pin.object_size;
  ask.if_match = pin.if_match;
  return ask;
}
