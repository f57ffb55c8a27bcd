/*
 * Pins the canonical forms and one full signature against fixed inputs, so any change to encoding,
 * ordering or date handling shows up as a mismatch.
 */
#include "pkg/helper/sdk/hweiyun/core/signer.h"

#include <gtest/gtest.h>

namespace hweiyun::core {
namespace {

TEST(HuaweiSignerTest, CanonicalForms) {
  struct Case {
    std::string path, uri;
  };
  for (const Case& c : std::vector<Case>{{"/v2/zones", "/v2/zones/"},
                                          {"/v2/zones/", "/v2/zones/"},
                                          {"/", "/"},
                                          {"/v2/zones/z 1/recordsets/rs*1", "/v2/zones/z%201/recordsets/rs%2A1/"}}) {
    EXPECT_EQ(CanonicalURI(c.path), c.uri) << c.path;
  }
  EXPECT_EQ(CanonicalQuery("type=TXT&name=_acme-challenge.example.com&limit=500"),
            "limit=500&name=_acme-challenge.example.com&type=TXT");
  // Query values are decoded before being re-encoded: "%2a" comes back as upper-case "%2A", "+" as
  // "%20", and "~" stays bare; values of a repeated key sort.
  EXPECT_EQ(CanonicalQuery("b=2&a=z&a=y&c=%2a+~"), "a=y&a=z&b=2&c=%2A%20~");
  EXPECT_EQ(CanonicalQuery(""), "");
  EXPECT_TRUE(ValidSdkDate("20261214T180000Z"));
  EXPECT_FALSE(ValidSdkDate("2026-12-14T18:00:00Z"));
  EXPECT_FALSE(ValidSdkDate("20261214T18000aZ"));
}

TEST(HuaweiSignerTest, SignsThePinnedRequest) {
  const std::string body = R"({"description":"","ttl":300,"records":["\"tok en\"","\"abc\""]})";
  httpclient::Request req;
  req.method = "PUT";
  // The rewritten URL keeps "rs*1" raw in the path while the canonical request encodes it; only
  // the query is reordered.
  req.url = "https://dns.example/v2/zones/zid/recordsets/rs*1?type=TXT&name=_acme-challenge.example.com&limit=500";
  req.body = body;
  req.headers = {{"Content-Type", "application/json;charset=utf8"}, {"X-Sdk-Date", "20261214T180000Z"}};
  ASSERT_TRUE((Signer{"ak", "sk"}.Sign(req)));
  EXPECT_EQ(req.url,
            "https://dns.example/v2/zones/zid/recordsets/rs*1?limit=500&name=_acme-challenge.example.com&type=TXT");
  // Headers are given in reverse order and with padded values to show that names are sorted and
  // values trimmed; the payload hash is passed through as given.
  EXPECT_EQ(CanonicalRequest("PUT", "/v2/zones/zid/recordsets/rs*1", "limit=500&name=_acme-challenge.example.com&type=TXT",
                             {{"X-Sdk-Date", "20261214T180000Z"}, {"Content-Type", " application/json;charset=utf8 "}},
                             "40632a49d0752de4bed3765cec64de2c304e527a9dc0918e96c9c83d6567eea5"),
            "PUT\n/v2/zones/zid/recordsets/rs%2A1/\nlimit=500&name=_acme-challenge.example.com&type=TXT\n"
            "content-type:application/json;charset=utf8\nx-sdk-date:20261214T180000Z\n\n"
            "content-type;x-sdk-date\n40632a49d0752de4bed3765cec64de2c304e527a9dc0918e96c9c83d6567eea5");
  // Signing adds only Authorization, because a valid X-Sdk-Date is already present and is kept.
  ASSERT_EQ(req.headers.size(), 3u);
  EXPECT_EQ(req.headers[2].first, "Authorization");
  EXPECT_EQ(req.headers[2].second,
            "SDK-HMAC-SHA256 Access=ak, SignedHeaders=content-type;x-sdk-date, "
            "Signature=272eb85a5d069142636717de38b1575948914a64603f1c7e4a725b064814d3c5");
}

TEST(HuaweiSignerTest, ReplacesAMalformedDate) {
  httpclient::Request req;
  req.url = "https://dns.example/v2/zones?limit=500";
  // A malformed date is overwritten in place, so the header stays at index 0 and no second one is
  // added.
  req.headers = {{"X-Sdk-Date", "yesterday"}};
  ASSERT_TRUE((Signer{"ak", "sk"}.Sign(req)));
  EXPECT_TRUE(ValidSdkDate(req.headers[0].second)) << req.headers[0].second;
}

}  // namespace
}  // namespace hweiyun::core
