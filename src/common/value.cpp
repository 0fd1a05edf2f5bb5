/*
 * Writes dynamically typed values as text for logs and failure records. Value::repr visits the
 * stored alternative and calls itself for nested items, through append_items for tuples and lists.
 * Texts and map keys go through quote_text, which decodes UTF-8 one sequence at a time and escapes
 * what cannot be shown. Doubles go through shortest_double_text, which rearranges the digits
 * std::to_chars produces.
 */
#include "common/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

// Decodes one UTF-8 sequence at `i`; returns the code point, or -1 for a
// byte that starts no valid sequence (then `len` is 1).
long decode_utf8(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  int extra = 0;
  long cp = 0;
  // The high bits of the first byte give the number of bytes to follow, the low bits the top of
  // the code point: 0xE2 has two to follow and contributes 2.
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3;
    cp = b0 & 0x07;
  } else {
    return -1;
  }
  // A sequence cut off by the end of the text is invalid, and this check keeps the loop below
  // inside the view.
  if (i + extra >= s.size()) return -1;
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Smallest code point allowed per count of following bytes. C0 AF decodes to 0x2F, below 0x80,
  // so this overlong spelling is refused, as are surrogates and values past 0x10FFFF.
  static const long min_for_len[] = {0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = static_cast<size_t>(extra) + 1;
  return cp;
}

// Code points outside ASCII that are shown escaped: controls, separators
// other than the blank, invisible format characters, surrogates, private use
// and non-characters. (Unassigned code points are shown as they are.)
bool is_unprintable(long cp) {
  // Meant for code points above 0x7F only: quote_text deals with ASCII itself, and without its
  // guard every ASCII character would count as unprintable here.
  if (cp <= 0xA0 || cp == 0xAD) return true;
  if (cp >= 0xD800 && cp <= 0xF8FF) return true;
  if (cp >= 0xF0000) return true;
  // Matches the last two code points of every plane, such as 0x1FFFE and 0x1FFFF, because the mask
  // drops the plane and the lowest bit.
  if ((cp & 0xFFFE) == 0xFFFE) return true;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return true;
  switch (cp) {
    case 0x061C: case 0x06DD: case 0x070F: case 0x1680: case 0x180E:
    case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      break;
  }
  return (cp >= 0x0600 && cp <= 0x0605) || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x206F) || (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE0000 && cp <= 0xE007F);
}

void append_hex_escape(std::string& out, long cp) {
  char buf[16];
  if (cp <= 0xFF) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
  } else if (cp <= 0xFFFF) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
  }
  out += buf;
}

void append_items(std::string& out, const std::vector<Value>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i].repr();
  }
}

}  // namespace

std::string quote_text(std::string_view text, InvalidUtf8 invalid) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when they save escaping: it's becomes "it's", but a text holding
  // both kinds stays in single quotes with its single quotes escaped.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    const long cp = decode_utf8(text, i, len);
    if (cp < 0) {
      const unsigned char byte = static_cast<unsigned char>(text[i]);
      append_hex_escape(out, invalid == InvalidUtf8::HexEscape ? long{byte} : 0xDC00 + byte);
    } else if (cp == quote || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F || (cp > 0x7F && is_unprintable(cp))) {
      append_hex_escape(out, cp);
    } else {
      out.append(text.substr(i, len));
    }
    // After an invalid byte len is 1, so decoding resumes at the very next byte and no valid text
    // behind it is swallowed.
    i += len;
  }
  out += quote;
  return out;
}

std::string shortest_double_text(double d) {
  // NaN and infinities must leave first: their text has no exponent for std::stoi to read below.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  const int exponent = std::stoi(sci.substr(e + 1));
  std::string sign;
  if (!mantissa.empty() && mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  const int decpt = exponent + 1;  // digits before the decimal point
  // Fixed notation covers exponents from -4 to 15. So 0.0001 (decpt -3) stays as it is while
  // 0.00001 (decpt -4) gives 1e-05, and 1e15 is written out while 1e16 gives 1e+16.
  if (decpt > -4 && decpt <= 16) {
    std::string out;
    if (decpt <= 0) {
      out = "0." + std::string(static_cast<size_t>(-decpt), '0') + digits;
    } else if (static_cast<size_t>(decpt) >= digits.size()) {
      // Zeros fill up to the point: 1200 has digits 12 and decpt 4, giving 1200.0.
      out = digits + std::string(static_cast<size_t>(decpt) - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<size_t>(decpt)) + "." + digits.substr(static_cast<size_t>(decpt));
    }
    return sign + out;
  }
  std::string out = digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  char exp_buf[16];
  std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  return sign + out + exp_buf;
}

Value Value::get(const std::string& name) const {
  if (!is_dict()) return Value();
  // The first entry wins if a name occurs twice. A stored None looks the same to the caller as an
  // absent name.
  for (const auto& [k, v] : as_dict().items)
    if (k == name) return v;
  return Value();
}

std::string Value::repr() const {
  struct Visitor {
    std::string operator()(const None&) const { return "None"; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return shortest_double_text(d); }
    std::string operator()(const std::string& s) const { return quote_text(s); }
    std::string operator()(const Tuple& t) const {
      std::string out = "(";
      append_items(out, t.items);
      if (t.items.size() == 1) out += ",";
      return out + ")";
    }
    std::string operator()(const List& l) const {
      std::string out = "[";
      append_items(out, l.items);
      return out + "]";
    }
    std::string operator()(const Dict& d) const {
      std::string out = "{";
      for (size_t i = 0; i < d.items.size(); ++i) {
        if (i) out += ", ";
        out += quote_text(d.items[i].first) + ": " + d.items[i].second.repr();
      }
      return out + "}";
    }
  };
  return std::visit(Visitor{}, v_);
}

// Only a text at the top level loses its quotes; texts inside a list, tuple or map keep them,
// because nested items are written by repr.
std::string Value::str() const { return is_string() ? as_string() : repr(); }

Value text_list(const std::vector<std::string>& texts) {
  Value::List list;
  list.items.reserve(texts.size());
  for (const auto& t : texts) list.items.emplace_back(t);
  return Value(std::move(list));
}

std::string arg_list_text(const ArgList& args) { return Value::tuple(args).repr(); }
