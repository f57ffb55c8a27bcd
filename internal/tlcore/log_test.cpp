/*
 * Checks that each logging helper stores one rendered line in the language current at write time,
 * and that GetLogList returns stored lines newest first, one page at a time, with the total count.
 * Each test runs on the CoreTest fixture, with StartUp called after the base SetUp in that order.
 */
#include "internal/tlcore/log.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/tlcore/testutil_test.h"
#include "model/db.h"

namespace tlcore {
namespace {

using testing::CoreTest;

class LogTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    StartUp();
  }
};

// The expected texts show the branches. An empty file name gives the manual-import wording, and
// platform "none" gives the view-PEM wording. An empty third export argument prints as "--". A
// name holding % and {{...}} is stored as given, not read as a format.
TEST_F(LogTest, WritersStoreTheRenderedLine) {
  const struct {
    std::function<base::Status()> write;
    std::string want;
  } cases[] = {
      {[] { return LoggingImportCert("a.pem", "cn"); }, "从a.pem文件导入证书(cn)"},
      {[] { return LoggingImportCert("", "cn"); }, "手动导入证书(cn)"},
      {[] { return LoggingExportCert("cn", "none", "x"); }, "查看证书(cn)PEM"},
      {[] { return LoggingExportCert("cn", "nginx", ""); }, "导出证书(cn), 用于nginx平台(--)"},
      {[] { return LoggingExportCert("cn", "iis", "sign"); }, "导出证书(cn), 用于iis平台(sign)"},
      {[] { return LoggingSaveCertByOrder("o-1", "cn"); }, "保存来自订单(o-1)的CA证书（cn)"},
      {[] { return LoggingDeleteOrder("o-2", "cn"); }, "订单o-2从回收站删除(cn)"},
      {[] { return LoggingMoveKey2Trash("100% {{.CommonName}} %s"); }, "(100% {{.CommonName}} %s)私钥移入回收站"},
      {[] { return LoggingInstallCertToIOSMobile("10.0.0.2", "cn", "iPhone", "u1"); },
       "扫码安装证书(cn)到iOS设备(iPhone)，用户ID:u1，IP:10.0.0.2"},
      {[] { return LoggingDownloadDeviceToIOSMobile("10.0.0.3", "cn", "iPad", "u2"); },
       "下载证书安装描述文件(cn)到iOS设备(iPad)，用户ID:u2，IP:10.0.0.3"},
      {[] { return LoggingEmptyKeyTrash(); }, "清空密钥回收站"},
      {[] { return LoggingSaveOneClickCertFailed("cn"); }, "保存来自一键申请的证书(cn)失败！"},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    ASSERT_TRUE(c.write());
    want.push_back(c.want);
  }
  // LogLines is compared in write order, so the order of the cases matters.
  EXPECT_EQ(testing::LogLines(), want);
}

TEST_F(LogTest, LineKeepsTheLanguageItWasWrittenIn) {
  codes::SetLanguage("en");
  ASSERT_TRUE(LoggingEmptyCertTrash());
  codes::SetLanguage("zh");
  ASSERT_TRUE(LoggingEmptyCertTrash());
  // Switching back to zh does not rewrite the English line already stored, and both lines are
  // counted.
  EXPECT_EQ(testing::LogLines(), (std::vector<std::string>{"Empty the trash (certificate list)", "清空回收站(证书列表)"}));
  auto list = GetLogList(1, 10);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Logs.size(), 2u);
  EXPECT_EQ(list->Count, 2);
}

TEST_F(LogTest, PagesNewestFirst) {
  // 25 lines, one second apart, written in scrambled order.
  std::string script = "for i in [7, 3, 19, 1, 25, 12, 5, 22, 9, 14, 2, 17, 24, 8, 11, 20, 4, 16, 23, 6, 13, 18, 10, 21, 15]:\n"
                       "    con.execute('INSERT INTO logs (info, create_at) VALUES (?, ?)', "
                       "('line %d' % i, '2024-01-02 03:04:%02d' % i))\n";
  // The rows go straight into the database file without the writers, so their create_at values are
  // exactly the scripted seconds.
  testing::Py(model::CurrentDBPath(), script);
  // Page 1 of size 20 holds seconds 25 down to 6. Page 2 skips those 20 and holds the remaining 25
  // - 20 = 5, seconds 5 down to 1. Count stays the full 25 on both pages.
  auto page1 = GetLogList(1, 20);
  ASSERT_TRUE(page1) << page1.error().message();
  EXPECT_EQ(page1->Count, 25);
  ASSERT_EQ(page1->Logs.size(), 20u);
  EXPECT_EQ(page1->Logs.front().Info, "line 25");
  EXPECT_EQ(page1->Logs.front().CreateAt, "2024-01-02 03:04:25");
  EXPECT_EQ(page1->Logs.back().Info, "line 6");
  auto page2 = GetLogList(2, 20);
  ASSERT_TRUE(page2);
  ASSERT_EQ(page2->Logs.size(), 5u);
  EXPECT_EQ(page2->Logs.back().Info, "line 1");
  EXPECT_EQ(page2->Count, 25);
  // A listed line's Key is its row id, so model::Find on that id returns the same stored text.
  const model::Log stored{.id = page2->Logs.back().Key, .info = {}, .create_at = {}};
  model::Log row = stored;
  ASSERT_TRUE(model::Find(row));
  EXPECT_EQ(row.info, "line 1");
}

}  // namespace
}  // namespace tlcore
