/*
 * Holds the text, date and header helpers from which the request signatures are built.
 */
#include "backend/request_to_sign.h"

#include <algorithm>
#include <cctype>

namespace signing {

std::string percent_encode(std::string_view text, bool keep_slash) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Three characters per byte is the worst case, so the loop never reallocates.
  out.reserve(text.size() * 3);
  // Unsigned, because a negative char would break both `isalnum` and the digit index. Byte 0xE4
  // becomes "%E4" and a space "%20".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xF];
    }
  }
  return out;
}

void lower_in_place(std::string& text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
}

std::string lower(std::string_view text) {
  std::string out(text);
  lower_in_place(out);
  return out;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // Text of blanks only ends here, since `substr` from npos would throw.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

namespace {

std::string utc_text(std::time_t t, const char* format) {
  std::tm tm{};
  // The variant that fills the caller's struct, so threads share no buffer.
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

}  // namespace

std::string http_date(std::time_t t) { return utc_text(t, "%a, %d %b %Y %H:%M:%S GMT"); }
std::string compact_date(std::time_t t) { return utc_text(t, "%Y%m%dT%H%M%SZ"); }

std::optional<std::string> header_value(const Pairs& headers, std::string_view name) {
  std::optional<std::string> found;
  const std::string wanted = lower(name);
  for (const auto& [k, v] : headers) {
    // No early exit: a later header of the same name replaces the earlier one.
    if (lower(k) == wanted) found = v;
  }
  return found;
}

}  // namespace signing
