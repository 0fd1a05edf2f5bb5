// Listing, metadata and ACL rules of the S3-protocol backends, driven by
// canned answers from a loopback stub.
#include <gtest/gtest.h>

#include <memory>

#include "backend/cos/cos_service.h"
#include "backend/obs/obs_service.h"
#include "backend/oss/oss_service.h"
#include "backend/rest_common/form_decode.h"
#include "backend/s3/nuv_service.h"
#include "backend/s3/s3_service.h"
#include "backend/s3/uvs_service.h"
#include "support/http_stub.h"

namespace {

// Serves fixed XML or headers from a loopback stub and checks how each backend turns them into
// pages, metadata, ACLs and tags. listing() and entry() build the XML, CannedStub returns it
// whatever is asked, and connected() or connected_source() supplies a backend whose client already
// exists. Several tests give the same answer to different backends to pin down where they differ.
// Since the answer does not depend on the request, what a backend asked for is checked through
// last_request.
std::string listing(const std::string& contents, bool truncated, const std::string& next_marker = "") {
  return "<?xml version=\"1.0\"?><ListBucketResult><Name>b</Name><IsTruncated>" +
         std::string(truncated ? "true" : "false") + "</IsTruncated>" +
         (next_marker.empty() ? "" : "<NextMarker>" + next_marker + "</NextMarker>") + contents +
         "</ListBucketResult>";
}

// The key goes into the XML unescaped, so callers pass text that is valid there. The fixed time
// equals 1714558830 in epoch seconds.
std::string entry(const std::string& key, int size = 1) {
  return "<Contents><Key>" + key + "</Key><LastModified>2024-05-01T10:20:30.000Z</LastModified><Size>" +
         std::to_string(size) + "</Size></Contents>";
}

// An entry without a Key, which a listing has to skip along with its time.
const std::string keyless_entry =
    "<Contents><LastModified>2024-05-01T10:20:30.000Z</LastModified><Size>3</Size></Contents>";

// A stub that always answers 200 with `body` and records the last request line.
struct CannedStub {
  // The handler captures this, so a CannedStub must stay where it was built; a copy or move would
  // leave the handler writing to the old object.
  explicit CannedStub(std::string body, std::string headers = "")
      : stub([this, body, headers](const std::string& head) {
          last_request = head.substr(0, head.find("\r\n"));
          return HttpStub::answer(200, headers, body);
        }) {}
  // Declared before stub so that it exists before the first request can be handled and outlives
  // the stub on destruction.
  std::string last_request;
  HttpStub stub;
};

template <class Backend>
Backend connected(const std::string& url) {
  Backend b("ak", "sk", "b", url);
  b._create_client();
  return b;
}

// Returns the base type so that different backends fit the single function pointer type used in a
// table of cases.
template <class Backend>
std::shared_ptr<SourceBackend> connected_source(const std::string& url) {
  auto backend = std::make_shared<Backend>("ak", "sk", "b", url);
  backend->_create_client();
  return backend;
}

TEST(S3Listing, TruncatedPageWithoutNextMarkerContinuesAfterItsLastKey) {
  CannedStub s(listing(entry("a") + entry("b"), true));
  auto s3 = connected<S3_Service>(s.stub.url());
  const auto page = s3.list_objects("", 1000, "");
  ASSERT_EQ(page.state, 0);
  EXPECT_EQ(page.value().keys, (std::vector<std::string>{"a", "b"}));
  // The page names no marker, so S3_Service continues after its last key, "b".
  EXPECT_EQ(page.value().next_key_marker, "b");
  EXPECT_EQ(page.value().last_modified.at("a"), 1714558830.0);
  EXPECT_EQ(s.last_request, "GET /b?marker=&max-keys=1000&prefix= HTTP/1.1");

  auto nuv = connected<NUV_Service>(s.stub.url());
  // NUV_Service gets the same page and leaves the marker unset instead of deriving one.
  EXPECT_EQ(nuv.list_objects("", 1000, "").value().next_key_marker, std::nullopt);
}

// A truncated page without keys and without NextMarker leaves nothing to go
// on from: each source that goes on after the last key fails it with its
// own text; OSS takes the page as listed.
TEST(SourceListing, ATruncatedEmptyPageWithoutMarkerFailsWithTheSourcesText) {
  struct Row {
    std::shared_ptr<SourceBackend> (*make)(const std::string& url);
    std::string text;  // "" when the page stands as listed
  };
  const std::vector<Row> rows = {
      {connected_source<S3_Service>,
       "CustomError: S3 list failed, the result is an empty list with truncated set to true and no next marker "
       "provided, making it impossible to generate the next marker."},
      {connected_source<COS_Service>, "The COS listing is truncated but names no next marker and no key"},
      {connected_source<OBS_Service>, "OBS list failed: a truncated page without keys and without a next marker"},
      {connected_source<OSS_Service>, ""},
  };
  CannedStub s(listing("", true));
  for (const auto& row : rows) {
    // A non-empty marker is passed in, and the failing sources must report their text instead of
    // handing "m" back as the next marker.
    const auto page = row.make(s.stub.url())->list_objects("m", 1000, "");
    if (row.text.empty()) {
      ASSERT_EQ(page.state, 0) << page.to_string();
      EXPECT_TRUE(page.value().is_truncated);
      continue;
    }
    EXPECT_EQ(page.state, -1) << page.to_string();
    // The message is a tuple with one element, compared in full, so any change of wording fails
    // here.
    EXPECT_EQ(page.errmsg, Value::tuple({row.text})) << page.to_string();
  }
}

TEST(S3Listing, NextMarkerIsPassedOnEvenOnTheLastPage) {
  CannedStub s(listing(entry("a", 7), false, "zz"));
  auto s3 = connected<S3_Service>(s.stub.url());
  EXPECT_EQ(s3.list_objects("", 1000, "").value().next_key_marker, "zz");
  const auto eva = s3.list_objects_for_eva("", 1000, "").value();
  // Size 7 differs from entry()'s default of 1, so the value must come from the XML.
  EXPECT_EQ(eva.sizes.at("a"), 7);
}

TEST(UvsListing, KeysAndMarkersAreFormDecoded) {
  // "a+b%2Fc" decodes to "a b/c", "100%25" to "100%" and "%41" to "A"; the marker "x%20y" becomes
  // "x y".
  CannedStub s(listing(entry("a+b%2Fc") + keyless_entry + entry("100%25") + entry("%41"), true, "x%20y"));
  auto uvs = connected<UVS_Service>(s.stub.url());
  const auto page = uvs.list_objects("", 1000, "").value();
  EXPECT_EQ(page.keys, (std::vector<std::string>{"a b/c", "100%", "A"}));
  // Four entries were sent, but the one without a key adds no time.
  EXPECT_EQ(page.last_modified.size(), 3u);
  EXPECT_EQ(page.next_key_marker, "x y");
  // The backend itself asks for encoded keys, which is why it must decode them.
  EXPECT_NE(s.last_request.find("encoding-type=url"), std::string::npos);

  CannedStub no_marker(listing(entry("k"), true));
  auto uvs2 = connected<UVS_Service>(no_marker.stub.url());
  EXPECT_EQ(uvs2.list_objects("", 1000, "").value().next_key_marker, std::nullopt);
  // An empty marker starts a listing, but an absent one is an error.
  EXPECT_EQ(uvs2.list_objects(std::nullopt, 1000, "").state, -1);
}

TEST(FormDecode, DecodesPlusPercentAndBadUtf8) {
  EXPECT_EQ(form_decode("a+b%2Fc"), "a b/c");
  EXPECT_EQ(form_decode("100%"), "100%");
  // Escapes with bad hex digits or cut short are kept as they are.
  EXPECT_EQ(form_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(form_decode("%E6%97%A5"), "日");
  // The first two bytes start a three-byte character that "x" interrupts; together they become one
  // U+FFFD, and "x" survives.
  EXPECT_EQ(form_decode("%E6%97x"), "\xEF\xBF\xBDx");
  // The expected literal is split because "A" right after \xBD would be read as another hex digit.
  EXPECT_EQ(form_decode("%FF%41"), "\xEF\xBF\xBD" "A");
}

const std::string head_headers =
    "ETag: \"0123\"\r\nLast-Modified: Wed, 01 May 2024 10:20:30 GMT\r\nContent-Type: text/plain\r\n"
    "x-amz-meta-color: blue\r\n";

TEST(S3Metadata, EachBackendReadsTheHeadItsWay) {
  CannedStub plain("", head_headers);
  CannedStub ia("", head_headers + "x-amz-storage-class: STANDARD_IA\r\n");
  // This head also lacks an ETag, which must give an absent value and not a failure.
  CannedStub glacier("", "x-amz-storage-class: GLACIER\r\nLast-Modified: Wed, 01 May 2024 10:20:30 GMT\r\n");
  CannedStub checksum("", head_headers + "x-amz-meta-vantu-checksum: abc-2\r\n");

  const auto s3 = connected<S3_Service>(plain.stub.url()).get_obj_metadata("k").value();
  // The quotes around the tag on the wire are removed.
  EXPECT_EQ(s3.etag, "0123");
  EXPECT_EQ(s3.storage_class, std::nullopt);
  EXPECT_EQ(s3.metadata, (StringMap{{"color", "blue"}}));
  EXPECT_EQ(s3.content_type, "text/plain");
  EXPECT_EQ(s3.last_modified, 1714558830.0);

  // UVS_Service fills in STANDARD when no class is sent, passes STANDARD_IA through and reports
  // GLACIER as STANDARD.
  EXPECT_EQ(connected<UVS_Service>(plain.stub.url()).get_obj_metadata("k").value().storage_class, "STANDARD");
  EXPECT_EQ(connected<UVS_Service>(ia.stub.url()).get_obj_metadata("k").value().storage_class, "STANDARD_IA");
  const auto uvs_glacier = connected<UVS_Service>(glacier.stub.url()).get_obj_metadata("k").value();
  EXPECT_EQ(uvs_glacier.storage_class, "STANDARD");
  EXPECT_EQ(uvs_glacier.etag, std::nullopt);

  const auto nuv_plain = connected<NUV_Service>(plain.stub.url()).get_obj_metadata("k").value();
  EXPECT_EQ(nuv_plain.etag, "0123");
  // NUV_Service reports no metadata even though the head carries a color header.
  EXPECT_EQ(nuv_plain.metadata, std::nullopt);
  EXPECT_EQ(nuv_plain.storage_class, std::nullopt);
  // The checksum kept in the object's metadata takes the place of the ETag "0123" that is also
  // sent.
  EXPECT_EQ(connected<NUV_Service>(checksum.stub.url()).get_obj_metadata("k").value().etag, "abc-2");
}

TEST(UvsAcl, TheBucketAclStandsForEveryObjectAndNoTagsAreRead) {
  // READ granted to the AllUsers group is what maps to "public-read".
  CannedStub s(
      "<AccessControlPolicy><AccessControlList><Grant><Grantee "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"Group\"><URI>"
      "http://acs.amazonaws.com/groups/global/AllUsers</URI></Grantee><Permission>READ</Permission></Grant>"
      "</AccessControlList></AccessControlPolicy>");
  auto uvs = connected<UVS_Service>(s.stub.url());
  EXPECT_EQ(uvs.get_object_acl("any/key").value(), "public-read");
  // The request addresses the bucket, with no trace of the object's key.
  EXPECT_EQ(s.last_request, "GET /b?acl= HTTP/1.1");
  // Cleared so that an empty value afterwards proves that reading the tags sent no request.
  s.last_request.clear();
  const auto tags = uvs.get_object_tagging("k");
  EXPECT_EQ(tags.state, 0);
  EXPECT_TRUE(tags.value().empty());
  EXPECT_EQ(s.last_request, "");
}

}  // namespace
