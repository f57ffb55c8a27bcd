#include "internal/tlcore/order.h"

#include "internal/tlcore/acme_account.h"
#include "internal/tlcore/acme_conf.h"
#include "internal/tlcore/testutil_test.h"
#include "model/queries.h"

namespace tlcore {
namespace {

class OrderCoreTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    StartUp();
  }
};

TEST_F(OrderCoreTest, FreshKeystoreHasTheBuiltInConfigurations) {
  auto configs = GetAcmeConfigs();
  ASSERT_TRUE(configs) << configs.error().message();
  ASSERT_EQ(configs->size(), 2u);
  EXPECT_EQ((*configs)[0].ID, 1);
  EXPECT_EQ((*configs)[0].Version, "v1");
  EXPECT_EQ((*configs)[1].Provider, "letsencrypt02");
  nlohmann::ordered_json j = (*configs)[1];
  EXPECT_EQ(j["authz"].dump(), R"([{"name":"DNS","type":"dns-01","prefix":"_acme-challenge"}])");
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "version", "name", "brand_name", "provider", "dir_url", "authz",
                                            "default", "build_in", "create_at"}));
}

// The built-in rows take their directories from the settings and the
// database's own creation time, as every other row does.
TEST_F(OrderCoreTest, BuiltInConfigsTakeTheSettingsAndTheTimeOfInsertion) {
  struct Case {
    const char* v1;  // nullptr: unset
    const char* v2;
    std::string want_v1, want_v2;
  } cases[] = {
      {nullptr, nullptr, config::kDefaultAcmeV1Directory, config::kDefaultAcmeV2Directory},
      {"https://127.0.0.1:1/directory", "https://127.0.0.1:2/dir", "https://127.0.0.1:1/directory",
       "https://127.0.0.1:2/dir"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v2 ? c.v2 : "unset");
    for (auto [name, value] : {std::pair{"TL_ACME_V1_DIRECTORY", c.v1}, std::pair{"TL_ACME_V2_DIRECTORY", c.v2}}) {
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
    config::Init();
    ::unsetenv("TL_ACME_V1_DIRECTORY");
    ::unsetenv("TL_ACME_V2_DIRECTORY");
    const std::string file = "later" + std::to_string(++n) + ".tldb";
    const std::string before = base::FormatDisplay(base::Time::Now());
    OpenNew(file);
    const std::string after = base::FormatDisplay(base::Time::Now());

    auto configs = GetAcmeConfigs();
    ASSERT_TRUE(configs) << configs.error().message();
    ASSERT_EQ(configs->size(), 2u);
    EXPECT_EQ((*configs)[0].DirURL, c.want_v1);
    EXPECT_EQ((*configs)[1].DirURL, c.want_v2);
    // Stored as the database default writes it: the local time of each
    // row's own insertion, to the second (the two may fall in different
    // seconds).
    const std::string stored = testing::Py(
        Path(file), "print('|'.join(r[0] for r in con.execute('SELECT create_at FROM acme_configs ORDER BY id')), end='')");
    ASSERT_EQ(stored.size(), 2 * 19 + 1) << stored;
    const std::string created[] = {stored.substr(0, 19), stored.substr(20, 19)};
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_GE(created[i], before) << stored;
      EXPECT_LE(created[i], after) << stored;
      EXPECT_EQ(base::FormatDisplay((*configs)[i].CreateAt), created[i]);
      EXPECT_EQ((*configs)[i].CreateAt.Nanosecond(), 0);
    }
  }
  config::Init();
}

TEST_F(OrderCoreTest, AddUpdateDefaultAndBadAuthz) {
  AcmeConfig c{.ID = 0, .Version = "v2", .Name = "mine", .BrandName = "b", .Provider = "p", .DirURL = "https://x/dir",
               .Authz = {{"DNS", "dns-01", "_acme-challenge"}}, .Default = true, .BuildIn = false, .CreateAt = {}};
  auto id = AddAcmeConfig(c);
  ASSERT_TRUE(id);
  c.ID = 1;
  c.Default = true;
  ASSERT_TRUE(UpdateAcmeConfig(c));  // a new default clears every other flag
  auto mine = GetAcmeConfig(*id);
  ASSERT_TRUE(mine);
  EXPECT_FALSE(mine->Default);
  EXPECT_EQ(mine->Name, "mine");
  EXPECT_TRUE(GetAcmeConfig(1)->Default);
  EXPECT_TRUE(base::Is(GetAcmeConfig(99).error(), model::ErrRowNotFound));

  // The stored method list must be a JSON list of objects; members that are
  // missing or null read as empty.
  struct Authz {
    std::string text;
    bool ok;
    std::vector<std::string> first;  // name, type, prefix of the first method
  } authz[] = {
      {R"([{"name":"DNS","type":"dns-01"}])", true, {"DNS", "dns-01", ""}},
      {R"([{"type":"http-01","prefix":null,"extra":1}])", true, {"", "http-01", ""}},
      {R"([{}])", true, {"", "", ""}},
      {"[]", true, {}},
      {"{}", false, {}},
      {"", false, {}},
      {"null", false, {}},
      {"[1]", false, {}},
      {R"([{"name":5}])", false, {}},
  };
  for (const Authz& a : authz) {
    SCOPED_TRACE(a.text);
    model::AcmeConfig row{.id = 0, .version = "v2", .name = "row", .authz = a.text};
    ASSERT_TRUE(model::Create(row));
    auto got = GetAcmeConfig(row.id);
    ASSERT_EQ(got.has_value(), a.ok);
    EXPECT_EQ(GetAcmeConfigs().has_value(), a.ok);  // one bad row fails the whole list
    if (got && !a.first.empty()) {
      ASSERT_EQ(got->Authz.size(), 1u);
      EXPECT_EQ((std::vector<std::string>{got->Authz[0].Name, got->Authz[0].Type, got->Authz[0].Prefix}), a.first);
    }
    ASSERT_TRUE(model::DeleteAcmeConfig(row.id));
  }
}

TEST_F(OrderCoreTest, SavedOrdersThroughListsAndTrash) {
  auto order = nlohmann::ordered_json::parse(
                   R"({"order_id":"A1","domains":"a.example.com,b.example.com","order_status":3,"productid":"9"})")
                   .get<Order>();
  auto id = SaveOrder(&order);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(base::Is(SaveOrder(nullptr).error(), ErrWrongOrderInfo));
  auto list = GetOrderList(1, 10);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Count, 1);
  EXPECT_EQ(list->Orders[0].Domain, "a.example.com");
  EXPECT_EQ(list->Orders[0].SANs, "a.example.com,b.example.com");
  auto detail = GetOrderAuthInfo(*id);
  ASSERT_TRUE(detail);
  EXPECT_EQ(nlohmann::ordered_json(*detail).dump(), R"({"auth_method":"","auth_infos":null,"is_acme":false})");

  // Only orders with status 0 or 5 complete.
  auto done = CompleteOrder(base::Context(), "A1");
  EXPECT_TRUE(base::Is(done.error(), ErrCannotCompleteOrderStatus));
  ASSERT_TRUE(model::UpdateOrder("A1", kOrderRetry, 0));
  EXPECT_FALSE(base::Is(CompleteOrder(base::Context(), "A1").error(), ErrCannotCompleteOrderStatus));

  auto pem = SaveOrderCert("A1", "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n");
  EXPECT_EQ(pem.error().message(), "不支持的证书类型");

  ASSERT_TRUE(DeleteOrder(*id));
  EXPECT_EQ(GetOrderList(1, 10)->Count, 0);
  EXPECT_EQ(GetDeleteOrderList(1, 10)->Count, 1);
  ASSERT_TRUE(PutBackOrder(*id));
  EXPECT_EQ(GetOrderList(1, 10)->Count, 1);
  ASSERT_TRUE(DeleteOrderFromTrash(*id));  // an active order goes too
  EXPECT_TRUE(base::Is(DeleteOrder(*id).error(), model::ErrRowNotFound));
  ASSERT_TRUE(EmptyOrderTrash());
  auto lines = testing::LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "清空回收站(订单列表)");
}

TEST_F(OrderCoreTest, ApplyChecksBeforeAnyWork) {
  const AcmeConfig v1 = DefaultAcmeConfigs()[0];
  EXPECT_EQ(ApplyCert(base::Context(), {"*.example.com"}, "", "dns-01", "ECC", 0, &v1).error().message(),
            ErrUnsupportWildCardDomain.message());
  EXPECT_EQ(ApplyCert(base::Context(), {"example.com"}, "", "dns-01", "ecc", 0, &v1).error().message(),
            "不支持的加密算法");
  EXPECT_EQ(ApplyCert(base::Context(), {}, "", "dns-01", "ECC", 0, &v1).error().message(), "无效的参数");
  EXPECT_FALSE(getAcmeInfo("V2", "p"));
  EXPECT_EQ(*getAcmeInfo("v2", "letsencrypt02"), "acmev2:letsencrypt02");
}

}  // namespace
}  // namespace tlcore
