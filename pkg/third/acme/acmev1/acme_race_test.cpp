// One client shared by several threads: the directory is read once and no
// nonce is spent twice.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/third/acme/acmev1/acme.h"
#include "pkg/third/acme/acmejws/test_util.h"

namespace acmev1 {
namespace {

using acmejws::testing::Unbase64URL;

// Eight threads each authorize five names through one client, so they race for the first directory
// read and for the nonces. The transport counts directory GETs and records the nonce each POST
// spends.
TEST(AcmeV1RaceTest, SharedClient) {
  std::mutex mu;
  int dir_reads = 0, next_nonce = 0;
  std::multiset<std::string> spent;
  Client client;
  client.Key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  client.DirectoryURL = "https://ca.test/dir";
  client.HTTPClient = [&](const httpclient::Request& req) -> base::Result<httpclient::Response> {
    std::lock_guard lock(mu);
    httpclient::Response r;
    // Every answer carries a new nonce ("n1", "n2", ...), so each response refills the pool. The
    // counter is shared by all threads, so it is kept under mu.
    r.headers = {{"Replay-Nonce", "n" + std::to_string(++next_nonce)}};
    if (req.method == "GET") {
      ++dir_reads;
      r.status = 200;
      r.body = R"({"new-authz":"https://ca.test/new-authz"})";
    } else if (req.method == "HEAD") {
      r.status = 405;
    } else {
      // The nonce sits in the JWS protected header, a base64url JSON object inside the POST body.
      auto body = nlohmann::json::parse(req.body);
      auto header = nlohmann::json::parse(Unbase64URL(body["protected"].get<std::string>()));
      spent.insert(header["nonce"].get<std::string>());
      r.status = 201;
      r.body = R"({"status":"pending"})";
      r.headers.emplace_back("Location", "https://ca.test/authz/1");
    }
    return r;
  };
  constexpr int kThreads = 8, kEach = 5;
  {
    // Each jthread joins when this scope closes, so every Authorize call has finished before the
    // checks below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&client, t] {
        for (int i = 0; i < kEach; ++i) {
          auto a = client.Authorize(base::Context(), "t" + std::to_string(t) + ".test");
          EXPECT_TRUE(a.has_value()) << a.error().message();
        }
      });
    }
  }
  // The threads start together, yet exactly one GET reaches the server, so the directory lock
  // makes the other threads wait for the cached directory.
  EXPECT_EQ(dir_reads, 1);
  EXPECT_EQ(spent.size(), static_cast<size_t>(kThreads * kEach));
  // The multiset keeps duplicates and the set drops them, so equal sizes mean no nonce was sent
  // twice.
  EXPECT_EQ(std::set<std::string>(spent.begin(), spent.end()).size(), spent.size());
}

}  // namespace
}  // namespace acmev1
