// Keys and markers of every listing come through as the service sent them.
// Without encoding-type a service sends a key's carriage returns and line
// feeds raw; read as another key, an object absent from the destination
// would pass as present.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "backend/cos/cos_xml.h"
#include "backend/obs/obs_xml.h"
#include "backend/oss/oss_xml.h"
#include "backend/s3/s3_xml.h"

namespace {

struct Page {
  std::vector<std::string> keys;
  std::string next_marker;
};

using ListingParser = std::function<Page(const std::string&)>;

Page from_s3(const s3xml::ListResult& result) {
  Page page;
  for (const auto& entry : result.entries) page.keys.push_back(entry.key.value_or("<no key>"));
  page.next_marker = result.next_marker.value_or("<no marker>");
  return page;
}

const std::vector<std::pair<const char*, ListingParser>> kListingParsers = {
    {"S3, UVS and the destination", [](const std::string& xml) { return from_s3(s3xml::parse_list_bucket(xml)); }},
    {"OBS", [](const std::string& xml) { return from_s3(obs_xml::parse_list(xml).result); }},
    {"OSS",
     [](const std::string& xml) {
       const auto listed = oss_xml::parse_list(xml);
       Page page{{}, listed.next_marker};
       for (const auto& object : listed.objects) page.keys.push_back(object.key);
       return page;
     }},
    {"COS",
     [](const std::string& xml) {
       const auto listed = cos_xml::parse_list(xml);
       Page page{{}, listed.next_marker.value_or("<no marker>")};
       for (const auto& object : listed.objects) page.keys.push_back(object.key);
       return page;
     }},
};

// A page listing `keys` (as they stand in the XML), the last one also the
// next marker, laid out with CR LF line ends as a service may send it.
std::string listing_page(const std::vector<std::string>& keys) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ListBucketResult>\r\n";
  xml += "<IsTruncated>true</IsTruncated>\r\n<NextMarker>" + keys.back() + "</NextMarker>\r\n";
  for (const auto& key : keys)
    xml += "<Contents>\r\n<Key>" + key +
           "</Key>\r\n<LastModified>2024-01-02T03:04:05.000Z</LastModified>\r\n<Size>1</Size>\r\n</Contents>\r\n";
  return xml + "</ListBucketResult>\r\n";
}

TEST(ListingXml, KeysKeepTheirLineEnds) {
  struct Key {
    std::string sent;
    std::string read;
  };
  const std::vector<Key> keys = {
      {"a\rb", "a\rb"},
      {"a\nb", "a\nb"},
      {"a\r\nb", "a\r\nb"},
      {"\r", "\r"},
      {"\r\n", "\r\n"},
      {"x\r\r\n", "x\r\r\n"},
      {"a&#13;b", "a\rb"},
      {"c&#x0d;\nd", "c\r\nd"},  // as the RADOS Gateway sends it
      {"&#13;&#10;", "\r\n"},
      {" ", " "},
      {"a&amp;b", "a&b"},
      {"<![CDATA[c\r\nd]]>", "c\r\nd"},
  };
  std::vector<std::string> sent, read;
  for (const auto& key : keys) {
    sent.push_back(key.sent);
    read.push_back(key.read);
  }
  for (const auto& [service, parse] : kListingParsers) {
    const Page page = parse(listing_page(sent));
    EXPECT_EQ(page.keys, read) << service;
    EXPECT_EQ(page.next_marker, read.back()) << service;
  }
}

TEST(ListingXml, TagsAndErrorFieldsKeepTheirLineEnds) {
  const std::string tagging = "<Tagging><TagSet><Tag><Key>k\r\n</Key><Value>v\r</Value></Tag></TagSet></Tagging>";
  const std::vector<std::pair<std::string, std::string>> tags = {{"k\r\n", "v\r"}};
  EXPECT_EQ(s3xml::parse_tag_set(tagging), tags);
  EXPECT_EQ(oss_xml::parse_tagging(tagging), tags);

  const auto error = s3xml::parse_error("<Error><Code>NoSuchKey</Code><Message>gone\r\n</Message><Key>a\rb</Key></Error>");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "gone\r\n");
  EXPECT_EQ(error->fields.repr(), R"({'Code': 'NoSuchKey', 'Message': 'gone\r\n', 'Key': 'a\rb'})");
}

// XML cannot carry U+0000, but a service may write it as a character
// reference, or URL-encoded where the keys are. The key must come through
// whole, NUL and all, so that it is refused by its own name rather than cut
// into the name of another object.
TEST(ListingXml, AKeyHoldingNulComesThroughWhole) {
  const std::string nul_key("n\0ul", 4);
  const std::string nuls("\0\0", 2);
  for (const auto& [service, parse] : kListingParsers) {
    const Page page = parse(listing_page({"n&#0;ul", "&#x00;&#000;", "a&#10;b", "&#255;&#xff;"}));
    EXPECT_EQ(page.keys, (std::vector<std::string>{nul_key, nuls, "a\nb", "\xC3\xBF\xC3\xBF"})) << service;
    EXPECT_EQ(page.next_marker, "\xC3\xBF\xC3\xBF") << service;
    // Only where the document holds no byte that could stand in for NUL
    // is it refused as malformed.
    std::string every_stand_in;
    for (const unsigned char c : {0xFF, 0xFE, 0xC0, 0xC1, 0xF5, 0xF6, 0xF7, 0xF8}) every_stand_in += static_cast<char>(c);
    EXPECT_THROW(parse(listing_page({every_stand_in, "n&#0;ul"})), std::runtime_error) << service;
  }
  const std::string encoded = "<ListBucketResult><EncodingType>url</EncodingType><IsTruncated>false</IsTruncated>"
                              "<Contents><Key>n%00ul</Key><LastModified>2024-01-02T03:04:05.000Z</LastModified>"
                              "<Size>1</Size></Contents></ListBucketResult>";
  EXPECT_EQ(oss_xml::parse_list(encoded).objects.at(0).key, nul_key);
  EXPECT_EQ(cos_xml::parse_list(encoded, true).objects.at(0).key, nul_key);
}

}  // namespace
