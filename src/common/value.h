#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// A dynamically typed value as failures carry them: texts, numbers, nested
// lists, tuples and maps. Its text form (`repr`) is what logs, results lines
// and failure records show, so it follows one fixed convention: texts in
// quotes with escapes, tuples in parentheses with a trailing comma for one
// element, maps in braces.
class Value;
using ArgList = std::vector<Value>;

class Value {
 public:
  struct None {
    bool operator==(const None&) const = default;
  };
  struct Tuple {
    std::vector<Value> items;
    bool operator==(const Tuple&) const = default;
  };
  struct List {
    std::vector<Value> items;
    bool operator==(const List&) const = default;
  };
  struct Dict {
    std::vector<std::pair<std::string, Value>> items;  // insertion order
    // Defined below Value: clang instantiates the pair type here otherwise,
    // while Value is still incomplete.
    bool operator==(const Dict& other) const;
  };

  Value() : v_(None{}) {}
  Value(None n) : v_(n) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned long i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Tuple t) : v_(std::move(t)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Dict d) : v_(std::move(d)) {}

  static Value tuple(ArgList items) { return Value(Tuple{std::move(items)}); }

  bool is_none() const { return std::holds_alternative<None>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_int() const { return std::holds_alternative<int64_t>(v_); }
  bool is_double() const { return std::holds_alternative<double>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_tuple() const { return std::holds_alternative<Tuple>(v_); }
  bool is_list() const { return std::holds_alternative<List>(v_); }
  bool is_dict() const { return std::holds_alternative<Dict>(v_); }

  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Tuple& as_tuple() const { return std::get<Tuple>(v_); }
  const List& as_list() const { return std::get<List>(v_); }
  const Dict& as_dict() const { return std::get<Dict>(v_); }

  // Member of a map by name; None when absent or when this is no map.
  Value get(const std::string& name) const;

  bool operator==(const Value&) const = default;

  // Text form with quotes and escapes (a text shows as 'text').
  std::string repr() const;
  // Plain text form: a text unchanged, anything else as `repr`.
  std::string str() const;

 private:
  std::variant<None, bool, int64_t, double, std::string, Tuple, List, Dict> v_;
};

inline bool Value::Dict::operator==(const Dict& other) const { return items == other.items; }

// A list of texts, as ['k1', 'k2'] in its text form.
Value text_list(const std::vector<std::string>& texts);

// The text form of an argument list: ('message',) for one value.
std::string arg_list_text(const ArgList& args);

// How `quote_text` shows bytes that are not valid UTF-8: as "\xNN", or as
// the lone surrogate "\udcNN" that a command-line argument decodes to.
enum class InvalidUtf8 { HexEscape, SurrogateEscape };

// A text in quotes with escapes, the way `repr` writes texts.
std::string quote_text(std::string_view text, InvalidUtf8 invalid = InvalidUtf8::HexEscape);

// Shortest text that reads back as the same double, always with a decimal
// point or an exponent (0 gives 0.0, 1e16 gives 1e+16).
std::string shortest_double_text(double d);
