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

  model::AcmeConfig bad{.id = 0, .version = "v2", .name = "bad", .authz = "{}"};
  ASSERT_TRUE(model::Create(bad));
  EXPECT_FALSE(GetAcmeConfigs());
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
