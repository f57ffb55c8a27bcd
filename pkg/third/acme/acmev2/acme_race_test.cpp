// One client shared by several threads: one directory download, one account
// URL lookup, and no nonce used twice.
#include <gtest/gtest.h>
#include <openssl/ec.h>

#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/third/acme/acmev2/acme.h"
#include "pkg/third/acme/acmejws/test_util.h"

namespace acmev2 {
namespace {

using acmejws::testing::Unbase64URL;

// Six threads run ten deactivations each on one client. The transport counts directory downloads
// (the only GETs), account lookups (POSTs to newAccount) and every nonce that a signed body
// carries, so sharing the client can be checked after all threads have joined.
TEST(AcmeV2RaceTest, SharedClient) {
  std::mutex mu;
  int dir_gets = 0, lookups = 0, heads = 0, next_nonce = 0;
  std::multiset<std::string> used;
  Client client;
  client.Key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  client.DirectoryURL = "https://ca.test/dir";
  client.HTTPClient = [&](const httpclient::Request& req) -> base::Result<httpclient::Response> {
    // Each exchange is held for a while before it takes the lock, so threads overlap in the
    // client's own locks rather than only in this one.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let the threads meet
    std::lock_guard lock(mu);
    httpclient::Response r;
    r.status = 200;
    // Every response hands out a new, distinct nonce, so a nonce that turns up twice in `used`
    // came from the client and not from the server.
    r.headers = {{"Replay-Nonce", "n" + std::to_string(++next_nonce)}};
    if (req.method == "GET") {
      ++dir_gets;
      r.body = R"({"newNonce":"https://ca.test/nonce","newAccount":"https://ca.test/acct","newOrder":"https://ca.test/order"})";
    } else if (req.method == "HEAD") {
      ++heads;
    } else {
      auto body = nlohmann::json::parse(req.body);
      auto header = nlohmann::json::parse(Unbase64URL(body["protected"].get<std::string>()));
      used.insert(header["nonce"].get<std::string>());
      if (req.url == "https://ca.test/acct") {
        ++lookups;
        r.headers.emplace_back("Location", "/acct/1");
      }
      r.body = "{}";
    }
    return r;
  };
  {
    // The jthreads join when this block ends, so every counter below is read only after all 60
    // calls have returned.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          auto r = client.DeactivateAuthorization(base::Context(), "https://ca.test/authz/" + std::to_string(t));
          EXPECT_TRUE(r.has_value()) << r.error().message();
        }
      });
    }
  }
  EXPECT_EQ(dir_gets, 1);
  EXPECT_EQ(lookups, 1);
  // 61 POSTs are one account lookup plus 6 × 10 deactivations; each of them carried one nonce.
  EXPECT_EQ(used.size(), 61u);
  EXPECT_EQ(std::set<std::string>(used.begin(), used.end()).size(), used.size()) << "a nonce was used twice";
  // Every response adds a nonce to the pool and each POST takes one; this is only a loose bound on
  // what is left.
  EXPECT_LE(client.nonceCount(), 100u);
}

}  // namespace
}  // namespace acmev2
