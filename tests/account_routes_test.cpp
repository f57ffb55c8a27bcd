// The saved-account and activity-log routes of the running server, logged
// in as the desktop interface logs in. The keystore file is read and altered
// with Python's sqlite3 module.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "pkg/helper/test_util.h"
#include "tests/server_harness.h"

namespace {

using json = nlohmann::ordered_json;
using namespace tltest;

class AccountRoutesTest : public ApiTest {
 protected:
  json Send(const std::string& method, const std::string& path) { return method == "GET" ? Get(path) : Delete(path); }

  json Save(const std::string& info, const std::string& account, const std::string& password) {
    json r = Post("/account/save", {{"info", info}, {"account", account}, {"password", password}});
    EXPECT_EQ(r["code"], 200) << r.dump();
    return r;
  }
  // The stored accounts (any status) as {info, account, status} rows.
  json AccountRows() { return Sql("SELECT info, account, status FROM accounts ORDER BY id"); }
  int64_t LogCount() { return Get("/log/list?page=1&pagesize=1")["data"]["count"].get<int64_t>(); }
  int64_t Id(const std::string& info, const std::string& account) {
    json rows = Sql("SELECT id FROM accounts WHERE info = '" + info + "' AND account = '" + account + "'");
    EXPECT_EQ(rows.size(), 1u) << info << "/" << account;
    return rows.empty() ? 0 : rows[0][0].get<int64_t>();
  }
};

TEST_F(AccountRoutesTest, SavingReplacesThePasswordOfTheSameLabelAndAccount) {
  Save("aliyun", "ops@example.com", "first-Pässword");
  Save("aliyun", "ops@example.com", "second-Pässword");
  Save("aliyun", "dev@example.com", "third");

  json list = Get("/account/list?page=1&pagesize=10");
  ASSERT_EQ(list["code"], 0) << list.dump();
  EXPECT_EQ(list["data"]["count"], 2);
  ASSERT_EQ(list["data"]["accounts"].size(), 2u);

  json detail = Get("/account/detail?id=" + std::to_string(Id("aliyun", "ops@example.com")));
  ASSERT_EQ(detail["code"], 0) << detail.dump();
  const json& a = detail["data"];
  EXPECT_EQ(a["info"], "aliyun");
  EXPECT_EQ(a["account"], "ops@example.com");
  EXPECT_EQ(a["password"], "second-Pässword");
  EXPECT_EQ(a["access_count"], 0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "info", "account", "access_at", "access_count", "password",
                                            "create_at"}));
  EXPECT_TRUE(std::regex_match(a["create_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
      << a["create_at"];

  // Nothing stored in the clear: the password rows hold sealed bytes only.
  json sealed = Sql("SELECT private_key FROM keys WHERE private_key LIKE '%Pässword%'");
  EXPECT_TRUE(sealed.empty()) << sealed.dump();

  // Saving a trashed account keeps it in the trash.
  ASSERT_EQ(Delete("/account/delete?id=" + std::to_string(Id("aliyun", "dev@example.com")))["code"], 202);
  Save("aliyun", "dev@example.com", "fourth");
  EXPECT_EQ(Get("/account/list?page=1&pagesize=10")["data"]["count"], 1);
  json trash = Get("/trash/account/list?page=1&pagesize=10");
  ASSERT_EQ(trash["data"]["count"], 1) << trash.dump();
  EXPECT_EQ(trash["data"]["accounts"][0]["password"], "fourth");
}

TEST_F(AccountRoutesTest, EmptyFieldsAndBadParametersAreRefusedBeforeStorage) {
  struct Case {
    std::string method, path;
    httplib::Params form;
    int code;
  };
  const std::vector<Case> cases = {
      {"POST", "/account/save", {{"account", "a"}, {"password", "p"}}, 1001},
      {"POST", "/account/save", {{"account", ""}, {"password", "p"}, {"info", "i"}}, 1001},
      {"POST", "/account/save", {{"account", "a"}, {"password", ""}, {"info", "i"}}, 1001},
      {"POST", "/account/save", {}, 1001},
      {"GET", "/account/search", {}, 1001},
      {"GET", "/account/search?info=", {}, 1001},
      {"GET", "/account/list?page=1&pagesize=0", {}, 1110},
      {"GET", "/account/list?page=0&pagesize=10", {}, 1110},
      {"GET", "/account/list?pagesize=10", {}, 1110},
      {"GET", "/trash/account/list?page=a&pagesize=10", {}, 1110},
      {"GET", "/log/list?page=1&pagesize=0", {}, 1110},
      {"GET", "/log/list?page=1&pagesize=-5", {}, 1110},
  };
  for (const Case& c : cases) {
    json r = c.method == "POST" ? Post(c.path, c.form) : Get(c.path);
    EXPECT_EQ(r["code"], c.code) << c.path << ": " << r.dump();
  }
  // Every route acting on one id refuses a missing id, 0 and non-integers.
  const std::vector<std::pair<std::string, std::string>> id_routes = {
      {"GET", "/account/detail"},          {"DELETE", "/account/delete"},      {"GET", "/trash/account/put_back"},
      {"DELETE", "/trash/account/delete"}, {"DELETE", "/log/delete"},
  };
  for (const auto& [method, path] : id_routes) {
    for (std::string query : {"", "?id=", "?id=0", "?id=abc", "?id=1.5", "?id=99999999999999999999"}) {
      json r = Send(method, path + query);
      EXPECT_EQ(r["code"], 1111) << method << " " << path << query << ": " << r.dump();
    }
  }
  EXPECT_TRUE(AccountRows().empty());
}

TEST_F(AccountRoutesTest, SearchMatchesTheLabelExactlyAndKeepsOnlyTheNewestMakerAccount) {
  Save("orvinta", "one", "p1");
  Save("orvinta", "two", "p2");
  Save("orvinta", "three", "p3");
  Save("Orvinta", "upper", "p4");
  Save("tencent", "t1", "q1");
  Save("tencent", "t2", "q2");
  Save("tencent", "t3", "q3");
  Save("tencent", "gone", "q4");
  ASSERT_EQ(Delete("/account/delete?id=" + std::to_string(Id("tencent", "gone")))["code"], 202);

  struct Case {
    std::string info;
    std::vector<std::string> accounts;  // in the answer's order
  };
  const Case cases[] = {
      {"orvinta", {"three"}},
      {"tencent", {"t1", "t2", "t3"}},  // oldest first, trashed left out
      {"Orvinta", {"upper"}},           // one match: kept whatever the label
      {"tencen", {}},
      {"%", {}},
  };
  for (const Case& c : cases) {
    json r = Get("/account/search?info=" + httplib::detail::encode_query_param(c.info));
    ASSERT_EQ(r["code"], 0) << c.info << ": " << r.dump();
    ASSERT_TRUE(r["data"].is_array()) << r.dump();
    std::vector<std::string> got;
    for (const json& a : r["data"]) {
      got.push_back(a["account"]);
      EXPECT_EQ(a["info"], c.info);
      EXPECT_EQ(a["password"].get<std::string>().size(), 2u);
    }
    EXPECT_EQ(got, c.accounts) << c.info;
  }
  EXPECT_EQ(Get("/account/search?info=orvinta")["data"][0]["password"], "p3");
}

TEST_F(AccountRoutesTest, TrashPutBackDeleteAndEmpty) {
  for (std::string name : {"a", "b", "c", "d"}) Save("huawei", name, "pw-" + name);
  const int64_t a = Id("huawei", "a"), b = Id("huawei", "b"), c = Id("huawei", "c");
  const int64_t logs = LogCount();

  struct Step {
    std::string method, path;
    int code;
    std::string status;  // the accounts' statuses afterwards, a b c d ("-": no row)
  };
  const std::vector<Step> steps = {
      {"DELETE", "/account/delete?id=" + std::to_string(a), 202, "2111"},
      {"DELETE", "/account/delete?id=" + std::to_string(b), 202, "2211"},
      {"DELETE", "/account/delete?id=" + std::to_string(c), 202, "2221"},
      {"DELETE", "/account/delete?id=4242", 202, "2221"},  // no such account
      {"GET", "/trash/account/put_back?id=" + std::to_string(b), 200, "2121"},
      {"GET", "/trash/account/put_back?id=4242", 200, "2121"},
      {"DELETE", "/trash/account/delete?id=" + std::to_string(c), 204, "21-1"},
      {"DELETE", "/trash/account/delete?id=" + std::to_string(b), 204, "2--1"},  // active rows too
      {"DELETE", "/trash/account/delete?id=4242", 204, "2--1"},
  };
  for (const Step& s : steps) {
    json r = Send(s.method, s.path);
    EXPECT_EQ(r["code"], s.code) << s.path << ": " << r.dump();
    std::string status;
    for (std::string name : {"a", "b", "c", "d"}) {
      json row = Sql("SELECT status FROM accounts WHERE account = '" + name + "'");
      status += row.empty() ? "-" : std::to_string(row[0][0].get<int64_t>());
    }
    EXPECT_EQ(status, s.status) << s.path;
  }
  // No single-account change writes a log line.
  EXPECT_EQ(LogCount(), logs);
  // The password rows of deleted accounts stay.
  EXPECT_EQ(Sql("SELECT count(*) FROM keys WHERE key_type = 'tl_password'")[0][0], 4);

  json trash = Get("/trash/account/list?page=1&pagesize=10");
  ASSERT_EQ(trash["code"], 0) << trash.dump();
  EXPECT_EQ(trash["data"]["count"], 1);
  ASSERT_EQ(trash["data"]["accounts"].size(), 1u);
  EXPECT_EQ(trash["data"]["accounts"][0]["account"], "a");
  EXPECT_EQ(trash["data"]["accounts"][0]["password"], "pw-a");

  json empty = Delete("/trash/account/empty");
  EXPECT_EQ(empty["code"], 202) << empty.dump();
  EXPECT_EQ(AccountRows(), json::parse(R"([["huawei","d",1]])"));
  EXPECT_EQ(LogCount(), logs + 1);
  json last = Get("/log/list?page=1&pagesize=1")["data"]["logs"][0];
  EXPECT_EQ(last["info"], "清空回收站(账号列表)");
  EXPECT_EQ(Sql("SELECT count(*) FROM keys WHERE key_type = 'tl_password'")[0][0], 4);

  // An empty trash empties again, and logs again.
  EXPECT_EQ(Delete("/trash/account/empty")["code"], 202);
  EXPECT_EQ(LogCount(), logs + 2);
}

TEST_F(AccountRoutesTest, SuccessTextsFollowTheLanguage) {
  struct Case {
    std::string lang, put_back, trash_delete, del;
  };
  const Case cases[] = {
      {"zh", "操作成功", "注销成功", "删除成功"},
      {"en", "Operate successfully", "Logout successfully", "Delete successfully"},
  };
  for (const Case& c : cases) {
    json lang = Answer(cli_->Post("/api/v1/language", Headers(), "{\"Language\":\"" + c.lang + "\"}",
                                  "application/json"));
    ASSERT_EQ(lang["code"], 201) << lang.dump();
    EXPECT_EQ(Get("/trash/account/put_back?id=7")["data"], c.put_back);
    EXPECT_EQ(Delete("/trash/account/delete?id=7")["data"], c.trash_delete);
    EXPECT_EQ(Delete("/account/delete?id=7")["data"], c.del);
    EXPECT_EQ(Delete("/log/delete?id=7")["data"], c.del);
    EXPECT_EQ(Delete("/trash/account/empty")["data"], c.del);
    EXPECT_EQ(Post("/account/save", {{"info", "x"}, {"account", "y"}, {"password", "z"}})["data"], c.put_back);
    EXPECT_EQ(Catalogue(c.lang, "204"), c.trash_delete);
  }
}

TEST_F(AccountRoutesTest, LogLinesCarryTheirIdAndAreDeletedOneByOne) {
  Delete("/trash/account/empty");
  Delete("/trash/account/empty");
  json list = Get("/log/list?page=1&pagesize=100");
  ASSERT_EQ(list["code"], 0) << list.dump();
  const int64_t count = list["data"]["count"];
  ASSERT_GE(count, 2);
  std::vector<std::string> keys;
  for (const auto& [k, v] : list["data"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"logs", "count"}));

  json ids = Sql("SELECT id, info FROM logs ORDER BY id");
  ASSERT_EQ(static_cast<int64_t>(ids.size()), count);
  const json& first = list["data"]["logs"][0];
  EXPECT_TRUE(first.contains("key") && first.contains("info") && first.contains("create_at")) << first.dump();

  // One page of one line each: every stored id appears once under "key".
  std::vector<int64_t> seen;
  for (int64_t page = 1; page <= count; ++page) {
    json p = Get("/log/list?page=" + std::to_string(page) + "&pagesize=1");
    ASSERT_EQ(p["data"]["logs"].size(), 1u);
    seen.push_back(p["data"]["logs"][0]["key"]);
  }
  std::sort(seen.begin(), seen.end());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(seen[i], ids[i][0]);
  EXPECT_TRUE(Get("/log/list?page=" + std::to_string(count + 1) + "&pagesize=1")["data"]["logs"].empty());

  const int64_t victim = ids[0][0];
  EXPECT_EQ(Delete("/log/delete?id=" + std::to_string(victim))["code"], 202);
  EXPECT_EQ(LogCount(), count - 1);  // and no line about the deletion
  EXPECT_TRUE(Sql("SELECT id FROM logs WHERE id = " + std::to_string(victim)).empty());
  EXPECT_EQ(Delete("/log/delete?id=" + std::to_string(victim))["code"], 202);
  EXPECT_EQ(LogCount(), count - 1);
}

TEST_F(AccountRoutesTest, APasswordThatNoLongerDecryptsFailsTheViews) {
  Save("ctyun", "good", "fine");
  Save("ctyun", "bad", "broken");
  const int64_t bad = Id("ctyun", "bad");
  Sql("UPDATE keys SET private_key = X'00112233445566778899AABBCCDDEEFF00' WHERE id = "
      "(SELECT key_id FROM accounts WHERE id = " + std::to_string(bad) + ")");

  struct Case {
    std::string path;
    int code;
  };
  const Case cases[] = {
      {"/account/detail?id=" + std::to_string(bad), 1},
      {"/account/detail?id=" + std::to_string(Id("ctyun", "good")), 0},
      {"/account/detail?id=4242", 1},  // no such account
      {"/account/list?page=1&pagesize=10", 1},
      {"/account/search?info=ctyun", 1},
      {"/trash/account/list?page=1&pagesize=10", 0},
  };
  for (const Case& c : cases) {
    json r = Get(c.path);
    EXPECT_EQ(r["code"], c.code) << c.path << ": " << r.dump();
    if (c.code != 0) {
      EXPECT_TRUE(r["data"].is_null()) << r.dump();
    }
  }
  // Saving seals a new password over the damaged one.
  Save("ctyun", "bad", "mended");
  EXPECT_EQ(Get("/account/detail?id=" + std::to_string(bad))["data"]["password"], "mended");
  EXPECT_EQ(Get("/account/list?page=1&pagesize=10")["code"], 0);
}

}  // namespace
