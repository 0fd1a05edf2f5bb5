// The COS XML answers that the loopback service does not vary: the ACL
// grants that decide a canned ACL, and answers that are no such document.
#include "backend/cos/cos_xml.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Puts the given grants after the owner's own FULL_CONTROL grant, so the case with empty `grants`
// shows that the owner's access does not count as public.
std::string policy(const std::string& grants) {
  return "<AccessControlPolicy><Owner><ID>qcs::cam::uin/1:uin/1</ID></Owner><AccessControlList>"
         "<Grant><Grantee><ID>qcs::cam::uin/1:uin/1</ID></Grantee><Permission>FULL_CONTROL</Permission></Grant>" +
         grants + "</AccessControlList></AccessControlPolicy>";
}

std::string all_users(const std::string& permission) {
  return "<Grant><Grantee><URI>http://cam.qcloud.com/groups/global/AllUsers</URI></Grantee><Permission>" +
         permission + "</Permission></Grant>";
}

// Names everyone by ID where all_users() does so by group URI; the cases expect the parser to
// accept either form.
std::string anyone(const std::string& permission) {
  return "<Grant><Grantee><ID>qcs::cam::anyone:anyone</ID></Grantee><Permission>" + permission +
         "</Permission></Grant>";
}

TEST(CosXml, CannedAclIsDecodedFromTheAllUsersGrants) {
  // Permissions add up across grants: WRITE by group URI plus READ by the anyone ID gives
  // public-read-write. FULL_CONTROL counts as both, READ_ACP as neither.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "private"},
      {all_users("READ"), "public-read"},
      {anyone("READ"), "public-read"},
      {all_users("WRITE"), "private"},  // writable but not readable is no canned ACL
      {all_users("WRITE") + anyone("READ"), "public-read-write"},
      {all_users("FULL_CONTROL"), "public-read-write"},
      {all_users("READ_ACP"), "private"},
      // Another account's grant makes nothing public.
      {"<Grant><Grantee><ID>qcs::cam::uin/2:uin/2</ID></Grantee><Permission>READ</Permission></Grant>", "private"},
  };
  for (const auto& [grants, expected] : cases) EXPECT_EQ(cos_xml::parse_canned_acl(policy(grants)), expected) << grants;
}

TEST(CosXml, AnswersThatAreNoSuchDocumentAreRefused) {
  // Well-formed XML with another root must throw, or an error answer could pass for a policy
  // without public grants.
  EXPECT_THROW(cos_xml::parse_canned_acl("<Error><Code>x</Code></Error>"), std::runtime_error);
  EXPECT_THROW(cos_xml::parse_list("<ListBucketResult><Contents>"), std::runtime_error);
  EXPECT_THROW(cos_xml::parse_list(""), std::runtime_error);
}

TEST(CosXml, ListedKeysAreDecodedOnlyWhenTheAnswerSaysUrl) {
  const std::string plain = "<ListBucketResult><IsTruncated>True</IsTruncated><Contents><Key>a%20b</Key>"
                            "<LastModified>2024-01-02T03:04:05.678Z</LastModified><Size>7</Size></Contents>"
                            "</ListBucketResult>";
  const auto page = cos_xml::parse_list(plain);
  // Stops the test here on a wrong count, since the lines below index objects[0].
  ASSERT_EQ(page.objects.size(), 1u);
  EXPECT_EQ(page.objects[0].key, "a%20b");
  EXPECT_EQ(page.objects[0].size, 7);
  EXPECT_FALSE(page.is_truncated) << "only the exact text true continues";
  EXPECT_FALSE(page.next_marker);

  // With EncodingType url the marker's escapes are resolved, %2B to a plus and %2F to a slash,
  // while the literal plus stays a plus and does not become a space as in form decoding.
  const std::string encoded = "<ListBucketResult><EncodingType>url</EncodingType><IsTruncated>true</IsTruncated>"
                              "<NextMarker>a%2Bb%2Fc+d</NextMarker></ListBucketResult>";
  const auto next = cos_xml::parse_list(encoded);
  EXPECT_TRUE(next.objects.empty());
  EXPECT_TRUE(next.is_truncated);
  EXPECT_EQ(next.next_marker, "a+b/c+d");
}

}  // namespace
