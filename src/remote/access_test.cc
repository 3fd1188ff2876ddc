/*
 * Tests of remote access: NormalURL and TailscaleURL over tables of inputs, and one AddressBook
 * round trip that covers caching, the written format and mode, and the empty and failing cases.
 */
#include "remote/access.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"

namespace tarvel::remote {
namespace {

TEST(RemoteAccess, NormalURL) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Hub.Fake.Test/", "https://Hub.Fake.Test"},
      {"  http://hub.fake.test:8123/base// ", "http://hub.fake.test:8123/base"},
      {"HTTPS://[2001:db8::1]:8443/", "https://[2001:db8::1]:8443"},
      {"https://hub.fake.test/a%20b", "https://hub.fake.test/a%20b"},
      {"ftp://x", ""},
      {"https://a/?q", ""},
      {"https://a/?", ""},
      {"https://a/#top", ""},
      {"https://u@h", ""},
      {"https://u:p@h/x", ""},
      {"https:///path", ""},
      {"https://a b", ""},
      {"", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalURL(c.in), c.want) << c.in;
}

TEST(RemoteAccess, TailscaleURL) {
  struct Case {
    std::string status, want;
  };
  const Case cases[] = {
      {R"({"state":"Running","dnsName":"hub.tail.test.","ips":["100.64.0.1"]})", "http://hub.tail.test"},
      {R"({"state":"Running","dnsName":".","ips":["100.64.0.1"]})", "http://100.64.0.1"},
      {R"({"state":"Running","dnsName":7,"ips":["100.64.0.1","fd7a::1"]})", "http://100.64.0.1"},
      {R"({"state":"Running","ips":[""]})", ""},
      {R"({"state":"Running"})", ""},
      {R"({"state":"Stopped","dnsName":"hub.tail.test."})", ""},
      {R"({"available":false,"error":"503 Service Unavailable"})", ""},
  };
  for (const Case& c : cases) {
    base::Json status = *base::ParseJson(c.status);
    EXPECT_EQ(TailscaleURL(&status), c.want) << c.status;
  }
  EXPECT_EQ(TailscaleURL(nullptr), "");
}

TEST(RemoteAccess, BookReadsOnceAndWritesIndentedPrivateFile) {
  base::TempDir dir = *base::TempDir::Make("remote-");
  const std::string path = dir.Join(kAccessFile);
  // A null address list must read as none while the domain is kept.
  ASSERT_TRUE(base::WriteFileDurable(path, R"({"addresses":null,"domain":"home.fake.test"})").ok());
  AddressBook book(path);
  Doc doc = book.Load();
  EXPECT_TRUE(doc.Addresses.empty());
  EXPECT_EQ(doc.Domain, "home.fake.test");

  // Later changes of the file are not read again while the book lives.
  ASSERT_TRUE(base::WriteFileDurable(path, R"({"domain":"other.fake.test"})").ok());
  // The book's copy in memory wins over the file written after the first Load.
  EXPECT_EQ(book.Load().Domain, "home.fake.test");

  // With Domain cleared, the written file must leave the "domain" key out.
  doc.Domain.clear();
  doc.Addresses.push_back({"cloudflare", "https://hub.fake.test", base::Time::Unix(1700000000)});
  ASSERT_TRUE(book.Save(doc).ok());
  // Unix 1700000000 is written as the UTC text shown, and the expected text pins the two-space
  // indentation.
  EXPECT_EQ(base::ReadFile(path).value_or(""),
            "{\n  \"addresses\": [\n    {\n      \"via\": \"cloudflare\",\n      \"url\": \"https://hub.fake.test\",\n"
            "      \"at\": \"2023-11-14T22:13:20Z\"\n    }\n  ]\n}");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared, so the file type bits do not matter.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A new book reads the file, so the saved address survives a restart.
  EXPECT_EQ(AddressBook(path).Load().Addresses.size(), 1u);

  // An unreadable file gives an empty document; without a file saving keeps it in memory.
  ASSERT_TRUE(base::WriteFileDurable(path, "{not json").ok());
  // A file that does not decode gives an empty document instead of an error.
  EXPECT_EQ(AddressBook(path).Load().Addresses.size(), 0u);
  AddressBook memory("");
  ASSERT_TRUE(memory.Save(doc).ok());
  EXPECT_EQ(memory.Load().Addresses.size(), 1u);
  // A failed write keeps the new document in memory.
  AddressBook broken(path + "/remote_access.json");  // under a file
  EXPECT_FALSE(broken.Save(doc).ok());
  EXPECT_EQ(broken.Load().Addresses.size(), 1u);
}

}  // namespace
}  // namespace tarvel::remote
