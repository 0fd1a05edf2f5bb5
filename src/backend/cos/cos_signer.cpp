/*
 * Computes the COS signature in steps: the request becomes a format string, its SHA-1 goes into
 * the string to sign, and that is signed with a key derived from the secret key and the time span.
 * The signed text and the name lists in the header come from the same filtering, encoding and
 * sorting, so they name the same headers and parameters in the same order. A change to one side
 * alone would break the signature.
 */
#include "backend/cos/cos_signer.h"

#include <algorithm>
#include <array>
#include <vector>

#include "common/crypto.h"

namespace cos_signer {

namespace {

using EncodedPairs = std::vector<std::pair<std::string, std::string>>;

// Lower-casing comes after encoding, so the hex digits of escapes are lowered too: "A=" becomes
// "a%3d". Values keep their case.
std::string encoded_name(std::string_view name) { return signing::lower(signing::percent_encode(name, false)); }

// Names encoded then lower-cased, values encoded, sorted by name.
EncodedPairs encoded_sorted(const signing::Pairs& pairs) {
  EncodedPairs out;
  out.reserve(pairs.size());
  for (const auto& [name, value] : pairs) out.emplace_back(encoded_name(name), signing::percent_encode(value, false));
  // Sorts by the encoded name, not the raw one; pairs with equal names keep the order the request
  // gave them.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

signing::Pairs signed_headers(const signing::Pairs& headers) {
  signing::Pairs out;
  for (const auto& pair : headers) {
    // Empty values are dropped here because is_signed_header judges the name alone.
    if (!pair.second.empty() && is_signed_header(pair.first)) out.push_back(pair);
  }
  return out;
}

std::string names_of(const EncodedPairs& pairs) {
  std::string out;
  for (const auto& pair : pairs) {
    if (!out.empty()) out += ';';
    out += pair.first;
  }
  return out;
}

std::string pairs_text(const EncodedPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += name + "=" + value;
  }
  return out;
}

}  // namespace

std::string key_time(std::time_t start, std::time_t end) {
  return std::to_string(start) + ";" + std::to_string(end);
}

bool is_signed_header(std::string_view name) {
  // The size has to match the list: a larger one would leave empty entries at the end, and an
  // empty name would then count as signed.
  static const std::array<std::string_view, 17> standard = {
      "cache-control", "content-disposition", "content-encoding", "content-length", "content-md5", "content-type",
      "expect", "expires", "host", "if-match", "if-modified-since", "if-none-match", "if-unmodified-since", "origin",
      "range", "transfer-encoding", "pic-operations"};
  const std::string key = signing::lower(name);
  return key.starts_with("x-cos-") || key.starts_with("x-ci-") ||
         std::find(standard.begin(), standard.end(), key) != standard.end();
}

std::string header_list(const signing::Request& request) {
  return names_of(encoded_sorted(signed_headers(request.headers)));
}

std::string url_param_list(const signing::Request& request) { return names_of(encoded_sorted(request.query)); }

std::string format_string(const signing::Request& request, std::string_view pathname) {
  // Each part keeps its newline even when empty: a GET of /k with no parameters and only Host h
  // gives "get\n/k\n\nhost=h\n".
  return signing::lower(request.method) + "\n" + std::string(pathname) + "\n" + pairs_text(encoded_sorted(request.query)) + "\n" +
         pairs_text(encoded_sorted(signed_headers(request.headers))) + "\n";
}

std::string string_to_sign(const std::string& format_string, const std::string& key_time) {
  return "sha1\n" + key_time + "\n" + crypto::sha1_hex(format_string) + "\n";
}

std::string authorization(const signing::Request& request, const signing::Credentials& creds,
                          const std::string& key_time, std::string_view pathname) {
  // The second HMAC is keyed with the hex text of the first, not with its raw bytes. The same
  // key_time goes into both and into the header.
  const std::string sign_key = crypto::hex(crypto::hmac_sha1(creds.secret_key, key_time));
  const std::string signature =
      crypto::hex(crypto::hmac_sha1(sign_key, string_to_sign(format_string(request, pathname), key_time)));
  return "q-sign-algorithm=sha1&q-ak=" + creds.access_key + "&q-sign-time=" + key_time + "&q-key-time=" + key_time +
         "&q-header-list=" + header_list(request) + "&q-url-param-list=" + url_param_list(request) +
         "&q-signature=" + signature;
}

}  // namespace cos_signer
