// Benchmark of "/cert/list" over a large keystore (not part of ctest):
//
//   build/bin/cert_list_bench [count]      (default 100000 certificates)
//
// Stores count generated certificates through the keystore core
// (tessellock_cert_seed bench), starts the server on that keystore and times
// pages of 10: the default order, a search text, and every sort column of
// the certs table in both directions. Prints p50, p99 and the largest time
// of each in milliseconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/server_harness.h"

namespace {

using namespace tltest;

int Count() {
  const char* n = std::getenv("TL_BENCH_CERTS");
  return n ? std::atoi(n) : 100000;
}

class CertListBench : public ApiTest {
 protected:
  // Logs go to files of the data folder, not to the standard output that
  // nobody reads after start-up, and debug lines are off.
  CertListBench() { extra_env_["RUN_MODE"] = "production"; }
  struct Figures {
    double p50, p99, max;
  };
  Figures Time(const std::string& path, int runs) {
    // A fresh connection per case.
    cli_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    cli_->set_read_timeout(30);
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      auto start = std::chrono::steady_clock::now();
      json r = Get(path);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (r["code"] != 0) {
        ADD_FAILURE() << path << " failed after " << i << " requests; server error output:\n"
                      << ReadFile(dir_.path() / "err").substr(0, 3000);
        break;
      }
    }
    if (ms.empty()) return {0, 0, 0};
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back()};
  }
};

TEST_F(CertListBench, Pages) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const int count = Count();
  auto seed_start = std::chrono::steady_clock::now();
  auto r = helper::testing::RunCommand("TL_DB_PATH=" + ShellQuote(dir_.data()) + " TL_RESOURCE_PATH=" +
                                       ShellQuote((dir_.path() / "res").string()) + " " +
                                       ShellQuote(Binary() + "_cert_seed") + " bench " + std::to_string(count) +
                                       " >/dev/null 2>&1");
  ASSERT_EQ(r.status, 0);
  std::printf("stored %d certificates in %.1f s\n", count,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - seed_start).count());
  ASSERT_EQ(Get("/cert/list?page=1&pagesize=10")["data"]["count"], count);

  const std::string last_page = "page=" + std::to_string(count / 10) + "&pagesize=10";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"default order", "page=1&pagesize=10"},
      {"default order, last page", last_page},
      {"web usage", "page=1&pagesize=10&cert_type=web"},
      {"code usage", "page=1&pagesize=10&cert_type=code"},
      {"search host-4242", "page=1&pagesize=10&key=host-4242"},
      {"search bench.example", "page=1&pagesize=10&key=bench.example"},
  };
  std::printf("%-34s %9s %9s %9s\n", "case", "p50 ms", "p99 ms", "max ms");
  for (const auto& [name, query] : cases) {
    Figures f = Time("/cert/list?" + query, 200);
    std::printf("%-34s %9.2f %9.2f %9.2f\n", name.c_str(), f.p50, f.p99, f.max);
  }
  for (const std::string column :
       {"id", "hash", "tags", "common_name", "sans", "not_before", "not_after", "issuer", "public_key", "brand_name",
        "key_id", "csr_id", "status", "access_at", "access_count", "is_test", "is_gm_cert", "usage_type", "create_at",
        "chain", "gm_enc_key", "gm_enc_cert", "related_csr", "last_cert_id", "source_from"}) {
    for (const std::string dir : {"asc", "desc"}) {
      Figures f = Time("/cert/list?page=1&pagesize=10&order_by=" + column + "&order=" + dir, 20);
      std::printf("%-34s %9.2f %9.2f %9.2f\n", ("sort " + column + " " + dir).c_str(), f.p50, f.p99, f.max);
    }
  }
}

}  // namespace
