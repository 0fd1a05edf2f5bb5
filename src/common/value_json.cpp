/*
 * Copies parsed JSON into a Value tree, recursing once per level of nesting. Object members come
 * in the library's iteration order, sorted by key for nlohmann::json, so {"b":1,"a":2} prints as
 * {'a': 2, 'b': 1}.
 */
#include "common/value_json.h"

Value value_from_json(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.get<long long>());
    // The parser stores integers without a minus sign as unsigned: 5 arrives here, -5 above.
    case nlohmann::json::value_t::number_unsigned:
      return Value(static_cast<long long>(j.get<unsigned long long>()));
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Value::List list;
      for (const auto& item : j) list.items.push_back(value_from_json(item));
      return Value(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      Value::Dict dict;
      for (const auto& [k, v] : j.items()) dict.items.emplace_back(k, value_from_json(v));
      return Value(std::move(dict));
    }
    default:
      return Value();
  }
}
