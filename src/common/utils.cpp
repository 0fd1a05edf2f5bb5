/*
 * Builds failure records and Content-MD5 values, and writes byte counts and rates as short texts.
 * The text overloads parse their input with parse_number and call the numeric ones; those share
 * scale, which picks the unit and leaves the digits to round_text.
 */
#include "common/utils.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>

#include "common/crypto.h"
#include "common/value.h"

void append_error_entries(ErrorEntries& entries, std::string key, std::string errmsg) {
  entries.push_back(ErrorEntry{std::move(key), std::move(errmsg)});
}

std::string content_md5(std::string_view data) { return crypto::base64(crypto::md5(data)); }

std::string round_text(double value, int decimals) {
  // printf rounds on the exact binary value, ties to even, which is the rule.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  std::string text(buf);
  const size_t point = text.find('.');
  // With 0 decimals printf writes no point, so 3 becomes 3.0.
  if (point == std::string::npos) return text + ".0";
  // Trailing zeros go, but one digit stays after the point: 2.50 becomes 2.5 and 2.00 becomes 2.0.
  size_t end = text.size();
  while (end > point + 2 && text[end - 1] == '0') --end;
  text.resize(end);
  return text;
}

std::string rate_text(double rate) { return shortest_double_text(rate); }

double parse_number(std::string_view text) {
  // strtod needs a terminating NUL, which a string_view does not promise, hence the copy.
  std::string s(text);
  const char* begin = s.c_str();
  while (*begin && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(begin, &end);
  if (end == begin) throw std::invalid_argument("could not convert string to float: " + quote_text(text));
  while (*end && std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end != '\0') throw std::invalid_argument("could not convert string to float: " + quote_text(text));
  return value;
}

namespace {

std::string scale(double value, std::initializer_list<const char*> units) {
  auto unit = units.begin();
  // Exactly 1024 stays in its unit, and the last unit takes whatever is left: 1536 gives 1.5KB.
  // Negative values are never divided.
  while (value > 1024 && unit + 1 != units.end()) {
    value /= 1024;
    ++unit;
  }
  return round_text(value, 2) + *unit;
}

}  // namespace

std::string format_size(double bytes) { return scale(bytes, {"B", "KB", "MB", "GB", "TB", "PB"}); }
std::string format_size(std::string_view bytes) { return format_size(parse_number(bytes)); }
std::string format_num(double bytes_num) { return scale(bytes_num, {"B/s", "KB/s", "MB/s", "GB/s", "TB/s"}); }
std::string format_num(std::string_view bytes_num) { return format_num(parse_number(bytes_num)); }
