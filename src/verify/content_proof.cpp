/*
 * Judges two objects from sizes, entity tags and a stored checksum alone, without any calls. The
 * order of the tests matters: size first, then proofs of equality, then proofs of difference, and
 * whatever is left is not proven.
 */
#include "verify/content_proof.h"

#include <algorithm>
#include <cctype>

namespace {

bool same_tag(const std::string& a, const std::string& b) {
  // Two unknown (empty) tags never match, or missing information would pass as proof. Letter case
  // is ignored, as hex digits may come in either.
  return !a.empty() && a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

Finding found(Verdict verdict, std::string reason, const ContentClaim& source, const ContentClaim& destination) {
  // The key is left empty here; the caller fills it in.
  return {"", verdict, std::move(reason), source.size, destination.size};
}

}  // namespace

bool is_plain_md5(const std::string& etag) {
  return etag.size() == 32 && std::all_of(etag.begin(), etag.end(), [](unsigned char c) { return std::isxdigit(c); });
}

bool wants_checksum(const ContentClaim& source, const ContentClaim& destination) {
  return source.size == destination.size && !same_tag(source.etag, destination.etag) &&
         !is_plain_md5(destination.etag);
}

Finding compare_content(const ContentClaim& source, const ContentClaim& destination) {
  if (source.size != destination.size)
    return found(Verdict::DIFFERENT,
                 "size differs: " + std::to_string(source.size) + " at the source, " +
                     std::to_string(destination.size) + " at the destination",
                 source, destination);
  if (same_tag(source.etag, destination.etag)) return found(Verdict::IDENTICAL, "", source, destination);
  // A copy in parts has a tag such as "<32 hex>-3" that cannot equal the source's, but the stored
  // checksum can still match it.
  if (destination.checksum && same_tag(source.etag, *destination.checksum))
    return found(Verdict::IDENTICAL, "", source, destination);
  // Equal tags have returned above, so two whole-content MD5s here mean different bytes. If either
  // tag is of another form, their inequality says nothing.
  if (is_plain_md5(source.etag) && is_plain_md5(destination.etag))
    return found(Verdict::DIFFERENT, "content differs: MD5 " + source.etag + " at the source, " + destination.etag +
                                         " at the destination", source, destination);
  // The stored checksum is the source's tag at copy time, so a mismatch means that the source now
  // has other content.
  if (destination.checksum && is_plain_md5(source.etag) && is_plain_md5(*destination.checksum))
    return found(Verdict::DIFFERENT, "content differs: the destination was copied from MD5 " + *destination.checksum +
                                         ", the source has MD5 " + source.etag, source, destination);
  return found(Verdict::NOT_PROVEN, "same size, entity tags " + (source.etag.empty() ? "unknown" : source.etag) +
                                        " and " + (destination.etag.empty() ? "unknown" : destination.etag) +
                                        " prove nothing", source, destination);
}
