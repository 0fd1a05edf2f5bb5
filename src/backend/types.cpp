/*
 * Renders backend results as `Value` trees. Maps, part entries and raw answers become dicts, while
 * pages and object metadata become tuples whose members are known by position alone. An absent
 * optional therefore turns into an empty `Value` instead of being left out, so the members after
 * it keep their places.
 */
#include "backend/types.h"

namespace {

template <class T>
Value optional_value(const std::optional<T>& v) {
  return v ? Value(*v) : Value();
}

}  // namespace

Value to_value(const StringMap& map) {
  Value::Dict d;
  for (const auto& [k, v] : map) d.items.emplace_back(k, Value(v));
  return Value(std::move(d));
}

Value to_value(const ListingPage& page) {
  Value::Dict times;
  for (const auto& [k, t] : page.last_modified) times.items.emplace_back(k, Value(t));
  ArgList members{text_list(page.keys), Value(page.is_truncated), optional_value(page.next_key_marker),
                  Value(std::move(times))};
  // The fifth member exists only when the page carries sizes; without them the tuple has four, so
  // an empty page of a listing with sizes looks like one without.
  if (!page.sizes.empty()) {
    Value::Dict sizes;
    for (const auto& [k, s] : page.sizes) sizes.items.emplace_back(k, Value(static_cast<long long>(s)));
    members.emplace_back(std::move(sizes));
  }
  return Value::tuple(std::move(members));
}

Value to_value(const ObjectMetadata& m) {
  return Value::tuple({Value(static_cast<long long>(m.content_length)), optional_value(m.etag),
                       optional_value(m.storage_class), m.metadata ? to_value(*m.metadata) : Value(),
                       optional_value(m.content_type), Value(m.last_modified)});
}

Value to_value(const PartEntry& part) {
  return Value(Value::Dict{{{"ETag", Value(part.ETag)}, {"PartNumber", Value(part.PartNumber)}}});
}

Value to_value(const ClientAnswer& answer) {
  return Value(Value::Dict{{{"HTTPStatusCode", Value(answer.status)}, {"HTTPHeaders", to_value(answer.headers)}}});
}

Value to_value(const Absent&) { return Value(); }
Value to_value(bool b) { return Value(b); }
Value to_value(const std::string& s) { return Value(s); }
