#pragma once

#include <string>
#include <string_view>
#include <vector>

// A record of one object that could not be listed, migrated or verified.
struct ErrorEntry {
  std::string Key;
  std::string Errmsg;
  bool operator==(const ErrorEntry&) const = default;
};
using ErrorEntries = std::vector<ErrorEntry>;

void append_error_entries(ErrorEntries& entries, std::string key, std::string errmsg);

// Base64 of the MD5 digest of `data`, as the Content-MD5 header wants it.
std::string content_md5(std::string_view data);

// `value` rounded to `decimals` places (halfway cases decided on the exact
// double, ties to even), written with as few digits as needed but at least
// one after the point: (1.005, 2) gives 1.0, (117.73756885528564, 2) 117.74.
std::string round_text(double value, int decimals);

// Shortest text that reads back as the same double, ".0" added when it has
// no point: 0 gives 0.0, 7.000000000000001 stays as it is.
std::string rate_text(double rate);

// Byte counts and byte rates as short texts: 1024 gives 1024.0B, 1025 gives
// 1.0KB, 1048576 as a rate 1024.0KB/s. The text overloads parse decimal text
// and throw std::invalid_argument for text that is no number.
std::string format_size(double bytes);
std::string format_size(std::string_view bytes);
std::string format_num(double bytes_num);
std::string format_num(std::string_view bytes_num);

// Parses a whole decimal text (blanks around it allowed) as a double;
// throws std::invalid_argument when it is not a number.
double parse_number(std::string_view text);
