/*
 * Undoes percent-encoding in two ways. form_decode and percent_decode share decode, which gathers
 * neighbouring %XX bytes into a run and repairs that run as UTF-8 before appending it. url_decode
 * appends each decoded byte directly, so malformed sequences come through unchanged.
 */
#include "backend/rest_common/form_decode.h"

#include <cctype>

namespace {

constexpr const char* REPLACEMENT = "\xEF\xBF\xBD";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 prefix at `i` (0 when the lead byte is invalid)
// and whether it is a complete sequence.
size_t valid_prefix(const std::string& b, size_t i, bool& complete) {
  const auto lead = static_cast<unsigned char>(b[i]);
  complete = false;
  if (lead < 0x80) {
    complete = true;
    return 1;
  }
  // The bounds lo and hi apply to the second byte only. They shut out overlong forms (after E0 and
  // F0), surrogates (after ED) and values above U+10FFFF (after F4); later bytes may be 80 to BF.
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  size_t k = 1;
  for (; k < need && i + k < b.size(); ++k) {
    const auto c = static_cast<unsigned char>(b[i + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return k;
  }
  complete = k == need;
  return k;
}

void append_utf8_replacing(std::string& out, const std::string& bytes) {
  // A broken sequence costs one U+FFFD for its whole valid prefix: E2 82 41 gives U+FFFD, then
  // "A". An invalid lead byte has length 0, so the step is forced to 1 or the loop would never
  // end.
  for (size_t i = 0; i < bytes.size();) {
    bool complete = false;
    const size_t n = valid_prefix(bytes, i, complete);
    if (complete) {
      out.append(bytes, i, n);
      i += n;
    } else {
      out += REPLACEMENT;
      i += n == 0 ? 1 : n;
    }
  }
}

std::string decode(std::string_view text, bool plus_is_blank) {
  std::string out;
  std::string bytes;  // a run of %XX bytes not yet decoded
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // Both digits must lie inside the text, so "%4" at the end stays literal.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 3;
      continue;
    }
    // The run must be flushed before a literal character, or its bytes would come out after it. A
    // sequence is therefore never joined across an unescaped character.
    append_utf8_replacing(out, bytes);
    bytes.clear();
    out += plus_is_blank && text[i] == '+' ? ' ' : text[i];
    ++i;
  }
  append_utf8_replacing(out, bytes);
  return out;
}

}  // namespace

std::string form_decode(std::string_view text) { return decode(text, true); }

std::string percent_decode(std::string_view text) { return decode(text, false); }

std::string url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        // Two here and one from the loop header step over all three characters of "%XX".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}
