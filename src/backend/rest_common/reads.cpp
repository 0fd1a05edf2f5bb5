/*
 * Turns what a bucket service reports into a ListingPage, epoch times and bare entity tags.
 * page_from takes each entry through the time check, the caller's decoder and, for sized listings,
 * the details. A time that can't be read ends the whole page with a Failure.
 */
#include "backend/rest_common/reads.h"

#include "backend/http/read_check.h"
#include "backend/last_modified.h"
#include "common/failures.h"

namespace rest_common {

std::string strip_quotes(const std::string& etag) { return http::unquoted(etag); }

double listing_time(const std::string& iso8601) {
  const auto t = epoch_from_iso8601(iso8601);
  if (!t) throw Failure("Unreadable LastModified in listing: " + iso8601);
  return *t;
}

double header_time(const std::optional<std::string>& http_date) {
  // A missing header fails just as an unreadable one does, with nothing after the colon in the
  // message.
  const auto t = http_date ? epoch_from_http_date(*http_date) : std::nullopt;
  if (!t) throw Failure("Unreadable Last-Modified header: " + http_date.value_or(""));
  return *t;
}

std::string as_listed(std::string_view key) { return std::string(key); }

void add_listed_details(ListingPage& page, const std::string& key, int64_t size, const std::string& quoted_etag,
                        const std::string& storage_class) {
  page.sizes[key] = size;
  // Empty values are not stored, so a key without an entity tag or storage class gets no entry
  // from this call.
  if (!quoted_etag.empty()) page.etags[key] = strip_quotes(quoted_etag);
  if (!storage_class.empty()) page.storage_classes[key] = storage_class;
}

ListingPage page_from(const ListResult& result, bool with_sizes, std::string (*decode)(std::string_view)) {
  ListingPage page;
  page.keys.reserve(result.entries.size());
  for (const auto& entry : result.entries) {
    // The time is read before the key is tested, so even an entry without a key fails the page
    // when its time is unreadable.
    const double time = listing_time(entry.last_modified);
    if (!entry.key) continue;
    std::string key = decode(*entry.key);
    page.last_modified[key] = time;
    if (with_sizes) add_listed_details(page, key, entry.size, entry.etag, entry.storage_class);
    // The key is moved from last, because the lines above still use it as an index.
    page.keys.push_back(std::move(key));
  }
  page.is_truncated = result.is_truncated;
  // An empty NextMarker names nothing to continue from; one that stops short
  // of the page's last key would list keys again (or from the start), so the
  // last key serves instead.
  if (result.next_marker && !result.next_marker->empty()) page.next_key_marker = decode(*result.next_marker);
  // Both sides are decoded by now, so real keys are compared. With last key "c", a marker "b"
  // becomes "c", while "d" stays; an absent marker stays absent.
  if (!page.keys.empty() && page.next_key_marker && *page.next_key_marker < page.keys.back())
    page.next_key_marker = page.keys.back();
  return page;
}

}  // namespace rest_common
