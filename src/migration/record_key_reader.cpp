/*
 * A small recursive-descent parser that walks one JSON text and keeps just the top-level "Key".
 * The rest of the line is parsed as well, so that a broken line is refused even when its key came
 * early. One position moves forward through the text, and each parsing step starts where the one
 * before it stopped. The first error throws with that position as the offset.
 */
#include "migration/record_key_reader.h"

#include <stdexcept>

namespace records {

namespace {

// Deep nesting has no place in a record line; the limit keeps the recursion
// of this reader bounded whatever a file holds.
constexpr int kMaxDepth = 64;

// Writes one code point in one to four bytes. The first byte holds the top bits and each further
// byte six more: 0xE9 becomes 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<std::string> top_level_key() {
    skip_space();
    if (peek() != '{') fail("not a JSON object");
    // The outermost object has depth 0, so 64 levels are accepted and the 65th is refused. Only
    // this call passes true, so a "Key" inside a nested object is not taken.
    std::optional<std::string> key = object(0, true);
    skip_space();
    if (pos_ != text_.size()) fail("text after the object");
    return key;
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw std::runtime_error(why + " at offset " + std::to_string(pos_));
  }
  // At the end of the text this gives a NUL, which matches none of the characters the callers look
  // for, so they end in an error instead of reading past the text.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool at_end() const { return pos_ >= text_.size(); }
  void expect(char c) {
    if (at_end() || text_[pos_] != c) fail(std::string("expected '") + c + "'");
    ++pos_;
  }
  void skip_space() {
    while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  // Reads an object; at the top level returns its "Key" member when that is a text.
  std::optional<std::string> object(int depth, bool top) {
    if (depth >= kMaxDepth) fail("nested too deeply");
    expect('{');
    std::optional<std::string> key;
    skip_space();
    if (peek() == '}') {
      ++pos_;
      return key;
    }
    for (;;) {
      skip_space();
      const std::string name = string();
      skip_space();
      expect(':');
      skip_space();
      if (top && name == "Key") {
        if (peek() == '"') {
          key = string();
        } else {
          // A later "Key" that is not a text wipes out an earlier one, so the last member decides
          // even when it yields no key.
          key.reset();
          value(depth + 1);
        }
      } else {
        value(depth + 1);
      }
      skip_space();
      if (peek() == ',') {
        ++pos_;
        // The next round must begin with a text, so a comma right before the closing brace is an
        // error.
        continue;
      }
      expect('}');
      return key;
    }
  }

  void array(int depth) {
    if (depth >= kMaxDepth) fail("nested too deeply");
    expect('[');
    skip_space();
    if (peek() == ']') {
      ++pos_;
      return;
    }
    for (;;) {
      skip_space();
      value(depth + 1);
      skip_space();
      if (peek() == ',') {
        ++pos_;
        // A value must follow the comma. In "[1,]" the bracket reaches number(), which finds no
        // digit and fails.
        continue;
      }
      expect(']');
      return;
    }
  }

  void value(int depth) {
    switch (peek()) {
      case '{': object(depth, false); return;
      case '[': array(depth); return;
      case '"': string(); return;
      case 't': literal("true"); return;
      case 'f': literal("false"); return;
      case 'n': literal("null"); return;
      default: number();
    }
  }

  void literal(std::string_view word) {
    // substr shortens itself at the end of the text, so a cut-off "tru" compares unequal and is
    // refused.
    if (text_.substr(pos_, word.size()) != word) fail("unknown literal");
    pos_ += word.size();
  }

  // Steps over the number without computing it, as its value is not used. A lone "-" fails for
  // lack of a digit, and so does any character that starts no JSON value, because value() sends
  // those here.
  void number() {
    const size_t start = pos_;
    if (peek() == '-') ++pos_;
    bool digits = false;
    while (!at_end() && std::string_view("0123456789+-.eE").find(text_[pos_]) != std::string_view::npos) {
      digits = digits || (text_[pos_] >= '0' && text_[pos_] <= '9');
      ++pos_;
    }
    if (!digits || pos_ == start) fail("not a JSON value");
  }

  unsigned hex4() {
    if (pos_ + 4 > text_.size()) fail("short \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else fail("bad \\u escape");
    }
    return v;
  }

  void unicode_escape(std::string& out) {
    const unsigned unit = hex4();
    if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
      const size_t mark = pos_;
      pos_ += 2;
      const unsigned low = hex4();
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        return;
      }
      // Going back lets the second escape be read again on its own, as it may be an ordinary
      // character or a raw byte.
      pos_ = mark;  // not a pair: the high surrogate stands alone
    }
    if (unit >= 0xDC80 && unit <= 0xDCFF) {
      out += static_cast<char>(unit - 0xDC00);  // an escaped raw byte
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      // Other lone surrogates have no UTF-8 form, so the replacement character takes their place.
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, unit);
    }
  }

  std::string string() {
    expect('"');
    std::string out;
    for (;;) {
      if (at_end()) fail("unterminated text");
      const char c = text_[pos_++];
      if (c == '"') return out;
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
      // text would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) fail("control character in a text");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) fail("unterminated escape");
      switch (const char e = text_[pos_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': unicode_escape(out); break;
        default: fail(std::string("bad escape \\") + e);
      }
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> record_key(std::string_view line) { return Reader(line).top_level_key(); }

}  // namespace records
