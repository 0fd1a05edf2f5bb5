/*
 * Settles the verdict on one key, spending calls only where the cheaper facts leave a question. A
 * listed pair comes in through check, a key known just by name through check_named; both build
 * claims, let compare_content judge them and pass the finding to settle, which may read bytes and
 * compare properties. Source calls use the plain key, destination calls the key with the
 * destination prefix. The methods are const and change no members, so threads can share one
 * checker.
 */
#include "verify/object_checker.h"

#include "backend/s3/nuv_service.h"
#include "verify/content_proof.h"
#include "verify/content_digest.h"

namespace {

// A read that failed after its retries (refused, expired key, server
// error) settles nothing: the key is unchecked, never taken as arrived.
Finding unreadable(const std::string& key, const std::string& what, const std::string& why, int64_t source_size,
                   int64_t destination_size) {
  return {key, Verdict::UNCHECKED, "cannot read " + what + ": " + why, source_size, destination_size};
}

// No metadata and metadata without the entry both give nullopt, which leaves the comparison to the
// entity tags.
std::optional<std::string> checksum_in(const std::optional<StringMap>& metadata) {
  if (!metadata) return std::nullopt;
  const auto it = metadata->find(NUV_CUSTOM_META_CHECKSUM);
  return it == metadata->end() ? std::nullopt : std::optional<std::string>(it->second);
}

// The checksum entry is bookkeeping of the copy, not a property of the object, so it must not
// count as a difference. Absent metadata becomes an empty map and equals metadata that holds only
// this entry.
StringMap without_checksum(const std::optional<StringMap>& metadata) {
  StringMap out = metadata.value_or(StringMap{});
  out.erase(NUV_CUSTOM_META_CHECKSUM);
  return out;
}

}  // namespace

ObjectChecker::ObjectChecker(std::shared_ptr<SourceBackend> source, std::shared_ptr<SourceBackend> destination,
                             std::string dest_prefix, CheckOptions options)
    : source_(std::move(source)),
      destination_(std::move(destination)),
      dest_prefix_(std::move(dest_prefix)),
      options_(std::move(options)) {}

bool ObjectChecker::needs_calls(const ListedObject& source, const ListedObject& destination, bool sampled) const {
  const ContentClaim src{source.size, source.etag, std::nullopt}, dst{destination.size, destination.etag, std::nullopt};
  // Different sizes already decide the verdict, and settle returns on it before any read, even for
  // a sampled key.
  if (src.size != dst.size) return false;
  // These conditions must stay in step with check and settle: a call added there without a case
  // here would run where the caller expects an immediate answer.
  return sampled || options_.properties || options_.deep || wants_checksum(src, dst);
}

Finding ObjectChecker::check(const ListedObject& source, const ListedObject& destination, bool sampled) const {
  const ContentClaim src{source.size, source.etag, std::nullopt};
  ContentClaim dst{destination.size, destination.etag, std::nullopt};
  // The extra head is spent only when the stored checksum could settle what the tags do not.
  if (wants_checksum(src, dst)) {
    const auto head = destination_->get_obj_metadata(dest_prefix_ + source.key);
    // The object can vanish between the listing and this head; the listed source size is kept and
    // -1 stands for the absent one.
    if (head.not_found()) return Finding{source.key, Verdict::MISSING, "gone from the destination since it was listed",
                                         source.size, -1};
    if (!head.ok()) return unreadable(source.key, "the destination object", head.errmsg_text(), src.size, dst.size);
    dst.checksum = checksum_in(head.value().metadata);
  }
  return settle(compare_content(src, dst), source.key, source.etag, sampled);
}

std::optional<Finding> ObjectChecker::check_named(const std::string& key, const TimeWindow& window,
                                                  bool sampled) const {
  const auto src = source_->get_obj_metadata(key);
  if (src.not_found()) return Finding{key, Verdict::NOT_PROVEN, "the key is not at the source", -1, -1};
  if (!src.ok()) return unreadable(key, "the source object", src.errmsg_text(), -1, -1);
  const ObjectMetadata& s = src.value();
  // The window is judged on the source's time alone, and before the destination is asked, so a key
  // out of scope costs one call.
  if (!window.holds(s.last_modified)) return std::nullopt;
  const auto dst = destination_->get_obj_metadata(dest_prefix_ + key);
  if (dst.not_found()) return Finding{key, Verdict::MISSING, "not at the destination", s.content_length, -1};
  if (!dst.ok()) return unreadable(key, "the destination object", dst.errmsg_text(), s.content_length, -1);
  const ObjectMetadata& d = dst.value();
  const ContentClaim src_claim{s.content_length, s.etag.value_or(""), std::nullopt};
  // The head needed for size and tag also carries the metadata, so the checksum comes without a
  // further call. An absent entity tag becomes an empty one, which never matches.
  const ContentClaim dst_claim{d.content_length, d.etag.value_or(""), checksum_in(d.metadata)};
  return settle(compare_content(src_claim, dst_claim), key, src_claim.etag, sampled);
}

// Takes the verdict reached from the claims and refines it: first by the bytes, then by the
// properties. The byte result replaces verdict and reason, while a property difference is added to
// them.
Finding ObjectChecker::settle(Finding found, const std::string& key, const std::string& source_etag,
                              bool sampled) const {
  found.key = key;
  // A proven difference is final, so neither bytes nor properties are read for it. Past this point
  // both sizes are equal.
  if (found.verdict == Verdict::DIFFERENT) return found;
  // A sampled key is read even when its tags match, which tests the tags themselves; the deep
  // option reads only keys left not proven.
  if (sampled || (options_.deep && found.verdict == Verdict::NOT_PROVEN)) {
    const auto src = content_digest(*source_, key, found.source_size);
    // Returning here saves reading the destination, since one digest alone decides nothing.
    if (!src.digest) return unreadable(key, "the source bytes", src.failure, found.source_size, found.destination_size);
    const auto dst = content_digest(*destination_, dest_prefix_ + key, found.destination_size);
    if (!dst.digest)
      return unreadable(key, "the destination bytes", dst.failure, found.source_size, found.destination_size);
    const bool same = *src.digest == *dst.digest;
    // Matching bytes lift a not proven key to identical and clear its reason; differing bytes
    // overrule even equal tags.
    found.verdict = same ? Verdict::IDENTICAL : Verdict::DIFFERENT;
    found.reason = same ? "" : "content differs: the bytes read differ (source entity tag " + source_etag + ")";
  }
  if (options_.properties) {
    if (auto difference = property_difference(key)) {
      found.verdict = Verdict::DIFFERENT;
      // A key still not proven keeps that explanation in front, as in "same size, ... prove
      // nothing; properties differ: tags".
      found.reason = found.reason.empty() ? *difference : found.reason + "; " + *difference;
    }
  }
  return found;
}

// Collects the names of all differing properties rather than stopping at the first, so one report
// line shows everything, such as "properties differ: metadata, tags".
std::optional<std::string> ObjectChecker::property_difference(const std::string& key) const {
  const std::string dest_key = dest_prefix_ + key;
  const auto src = source_->get_obj_metadata(key);
  const auto dst = destination_->get_obj_metadata(dest_key);
  if (!src.ok() || !dst.ok()) return "properties: cannot read the heads";
  std::string differences;
  const auto note = [&](const std::string& what) { differences += (differences.empty() ? "" : ", ") + what; };
  if (without_checksum(src.value().metadata) != without_checksum(dst.value().metadata)) note("metadata");
  // A source without a content type sets no expectation, so whatever the destination has is
  // accepted.
  if (src.value().content_type && src.value().content_type != dst.value().content_type) note("content type");
  for (const auto& header : differing_standard_headers(src.value().standard_headers, dst.value().standard_headers))
    note(header);
  const auto src_tags = source_->get_object_tagging(key);
  const auto dst_tags = destination_->get_object_tagging(dest_key);
  if (!src_tags.ok() || !dst_tags.ok()) note("tags (unreadable)");
  else if (src_tags.value() != dst_tags.value()) note("tags");
  const auto dst_acl = destination_->get_object_acl(dest_key);
  // A forced ACL is what the copies were given, so it replaces the source's own, which is then not
  // read at all.
  std::optional<std::string> wanted = options_.forced_acl;
  if (!wanted) {
    const auto src_acl = source_->get_object_acl(key);
    if (src_acl.ok()) wanted = src_acl.value();
  }
  if (!wanted || !dst_acl.ok()) note("ACL (unreadable)");
  else if (*wanted != dst_acl.value()) note("ACL");
  if (differences.empty()) return std::nullopt;
  return "properties differ: " + differences;
}
