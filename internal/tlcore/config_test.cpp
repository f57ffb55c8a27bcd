/*
 * Drives the master-key operations of config.h against real keystore files: first use, login,
 * password change, making, checking and using recovery codes, and the configuration view. Each
 * fixture test runs after StartUp() and uses OpenNew to move to another keystore file, which also
 * forgets the held key and the recovery window. Results are checked both through the public calls
 * and by reading the configs row directly with StoredRow, so the sizes of sealed fields and what a
 * failed call leaves behind can be asserted. A settable clock drives window expiry, and a Python
 * peer checks the stored form in both directions.
 */
#include "internal/tlcore/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "internal/tlcore/testutil_test.h"
#include "model/db.h"
#include "model/queries.h"
#include "pkg/helper/crypto.h"

namespace tlcore {
namespace {

using testing::CoreTest;

// Strips the dashes and line breaks of a formatted recovery code, leaving the bare hexadecimal
// digits that RecoverKey takes; the formatted text with separators is refused.
std::string Digits(std::string code) {
  std::erase_if(code, [](char c) { return c == '-' || c == '\n'; });
  return code;
}

// Lower-cases byte by byte; the cast to unsigned char keeps std::tolower defined for bytes above
// 127.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads the configs row straight from storage; a missing row fails the running test through
// EXPECT_TRUE but still returns the default row.
model::Config StoredRow() {
  model::Config row;
  EXPECT_TRUE(model::First(row));
  return row;
}

// Byte i is i*8+7, so the 32 bytes run 0x07, 0x0F, 0x17 up to 0xFF (31*8+7 = 255); each becomes
// two upper-case digits, and the 64 digits split into four lines of four dash-joined groups.
TEST(RecoveryCodeTest, TextIsFourLinesOfFourDashJoinedGroups) {
  std::string bytes;
  for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<char>(i * 8 + 7));
  EXPECT_EQ(FormatRecoveryCode(bytes),
            "070F-171F-272F-373F\n"
            "474F-575F-676F-777F\n"
            "878F-979F-A7AF-B7BF\n"
            "C7CF-D7DF-E7EF-F7FF");
}

class ConfigTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    StartUp();
  }
};

TEST_F(ConfigTest, PasswordOfUnder32BytesIsAcceptedAndLongerOnesRefused) {
  const struct {
    std::string password;
    bool ok;
  } cases[] = {
      {"", true},
      {std::string(31, 'a'), true},
      {"密码密码密码密码密码", true},  // 30 bytes
      {std::string(32, 'a'), false},
      {"密码密码密码密码密码ab", false},  // 32 bytes
      {std::string(100, 'x'), false},
  };
  // Each case gets its own keystore file (k0.tldb, k1.tldb, and so on) and forgets any key left by
  // the previous case, so a refusal is checked against a keystore with nothing stored or held.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password.size());
    OpenNew("k" + std::to_string(n++) + ".tldb");
    DropSecrets();
    auto code = InitAccount("tip", c.password, true);
    ASSERT_EQ(code.has_value(), c.ok);
    // A password of 32 bytes or more pads past an AES-256 key, so InitAccount fails before
    // inserting the row.
    if (!c.ok) {
      // Nothing is stored and no key is held for a keystore that has none.
      EXPECT_TRUE(TLMasterKey().empty());
      model::Config row;
      EXPECT_TRUE(base::Is(model::First(row).error(), model::ErrRowNotFound));
      continue;
    }
    const std::string mk = TLMasterKey();
    ASSERT_EQ(mk.size(), 32u);
    // With the key forgotten, only VerifyPwd can bring it back, so the equality below shows that
    // the stored seal opens with this password.
    DropSecrets();
    ASSERT_TRUE(VerifyPwd(c.password));
    EXPECT_EQ(TLMasterKey(), mk);
    // A change to a password of 32 bytes is refused and leaves the row as it was.
    const model::Config before = StoredRow();
    // std::string(32, 'b') is one byte over kMaxPasswordSize.
    EXPECT_FALSE(ChangePassword(c.password, std::string(32, 'b'), "t2"));
    const model::Config after = StoredRow();
    EXPECT_EQ(after.encrypted_master_key, before.encrypted_master_key);
    EXPECT_EQ(after.password_tip, "tip");
  }
}

TEST_F(ConfigTest, FirstUseLoginChangeRecoverAndReset) {
  auto code = InitAccount("my tip", "first", false);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, "");
  const std::string mk = TLMasterKey();
  ASSERT_EQ(mk.size(), 32u);

  // 48 bytes is the 32-byte key plus the 16-byte GCM tag, 12 is the nonce and 36 is the textual
  // UUID; with no recovery code wanted, the recovery copy stays empty.
  const model::Config row = StoredRow();
  EXPECT_EQ(row.version, 5);
  EXPECT_EQ(row.uuid.size(), 36u);
  EXPECT_EQ(row.encrypted_master_key.size(), 48u);
  EXPECT_EQ(row.salt.size(), 12u);
  EXPECT_EQ(row.password_tip, "my tip");
  EXPECT_TRUE(row.encrypt_recover_key.empty());
  EXPECT_TRUE(row.encrypted_cycle_key.empty());

  auto view = GetConfig();
  ASSERT_TRUE(view && *view);
  // A fresh keystore's view reports version 5, no recovery code and the light theme.
  EXPECT_EQ((*view)->Verson, 5);
  EXPECT_FALSE((*view)->RecoverKeyAlreadySet);
  EXPECT_EQ((*view)->Theme, "light");

  // The row now exists, so a second first use is refused whatever password it brings.
  EXPECT_TRUE(base::Is(InitAccount("again", "x", false).error(), ErrConfigExist));

  // A recovery code can be added after first use, but only once per keystore.
  auto recovery = SetRecoverKey();
  ASSERT_TRUE(recovery) << recovery.error().message();
  EXPECT_TRUE(base::Is(SetRecoverKey().error(), ErrExistRecoverKey));
  EXPECT_TRUE((*GetConfig())->RecoverKeyAlreadySet);

  DropSecrets();
  // A wrong password fails at the cipher's tag check; the key was forgotten just before, so
  // nothing is held afterwards.
  auto wrong = VerifyPwd("second");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(base::Is(wrong.error(), helper::ErrMessageAuthentication));
  EXPECT_TRUE(TLMasterKey().empty());
  ASSERT_TRUE(VerifyPwd("first"));
  EXPECT_EQ(TLMasterKey(), mk);

  // The old password is checked by unsealing, so a wrong one gives ErrPasswordError and the next
  // line can still change from "first".
  EXPECT_TRUE(base::Is(ChangePassword("nope", "second", "t").error(), ErrPasswordError));
  ASSERT_TRUE(ChangePassword("first", "second", "new tip"));
  EXPECT_EQ(StoredRow().password_tip, "new tip");
  EXPECT_FALSE(VerifyPwd("first"));
  ASSERT_TRUE(VerifyPwd("second"));
  EXPECT_EQ(TLMasterKey(), mk);

  // The code made before the change still works, typed in lower case.
  DropSecrets();
  // The code was made while the password was "first"; it still opens after the change, and
  // RecoverKey takes the digits without separators and in lower case.
  auto id = RecoverKey(Lower(Digits(*recovery)));
  ASSERT_TRUE(id) << id.error().message();
  // A successful reset stores the new seal and closes the window, so the held key stays empty and
  // the same id is refused next.
  ASSERT_TRUE(ResetPassword(*id, "third", "reset tip"));
  EXPECT_TRUE(TLMasterKey().empty());  // the user logs in afterwards
  EXPECT_TRUE(base::Is(ResetPassword(*id, "fourth", "t").error(), ErrRecoverKeyNotSet));
  EXPECT_FALSE(VerifyPwd("second"));
  ASSERT_TRUE(VerifyPwd("third"));
  EXPECT_EQ(TLMasterKey(), mk);
  EXPECT_EQ(StoredRow().password_tip, "reset tip");

  // The log holds exactly these four lines in this order; the logins and failed calls above add
  // none.
  EXPECT_EQ(testing::LogLines(), (std::vector<std::string>{"初始化 Tessellock", "生成恢复密钥", "修改启动密码",
                                                  "通过恢复密钥重置密码"}));
}

TEST_F(ConfigTest, RecoveryCodeIsCheckedAgainstThisKeystore) {
  auto code = InitAccount("", "pw", true);
  ASSERT_TRUE(code);
  // Sealing the 16-byte recovery key appends a 16-byte tag, giving 32 bytes or 64 digits: four
  // lines of 19 characters plus three line breaks, 79 in all.
  ASSERT_EQ(code->size(), 4u * 19 + 3);
  for (int line = 0; line < 4; ++line) {
    // Lines start every 20 characters (19 plus the break), with dashes at offsets 4, 9 and 14.
    const std::string l = code->substr(line * 20, 19);
    EXPECT_EQ(l[4], '-');
    EXPECT_EQ(l[9], '-');
    EXPECT_EQ(l[14], '-');
    if (line < 3) {
      EXPECT_EQ((*code)[line * 20 + 19], '\n');
    }
  }
  const std::string digits = Digits(*code);
  // Every digit is upper-case hexadecimal.
  EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(c) && !std::islower(c); }));

  OpenNew("other.tldb");
  auto other = InitAccount("", "pw", true);
  ASSERT_TRUE(other);
  const std::string other_digits = Digits(*other);

  // Each case is refused by the second keystore: the first keystore's code does not open this
  // keystore's recovery copy, separators are not accepted, and odd-length, non-hexadecimal or
  // one-byte-short digit strings are rejected.
  const std::string cases[] = {
      digits,                           // the first keystore's code
      *other,                           // with its separators
      other_digits.substr(0, 63),       // odd length
      "zz" + other_digits.substr(2),    // not hexadecimal
      other_digits.substr(0, 62),       // one byte short
      "",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(RecoverKey(c));
  }
  // The right digits work in either case; each success replaces the open window.
  EXPECT_TRUE(RecoverKey(other_digits));
  EXPECT_TRUE(RecoverKey(Lower(other_digits)));

  OpenNew("plain.tldb");
  ASSERT_TRUE(InitAccount("", "pw", false));
  // A keystore made without a recovery code reports ErrRecoverKeyNotSet even for well-formed
  // digits.
  EXPECT_TRUE(base::Is(RecoverKey(other_digits).error(), ErrRecoverKeyNotSet));
}

TEST_F(ConfigTest, RecoveryWindowLastsThreeHundredSeconds) {
  auto code = InitAccount("", "pw", true);
  ASSERT_TRUE(code);
  const std::string mk = TLMasterKey();

  // The settable clock starts an hour past the zero time point and moves only when the test
  // assigns now, which the lambda reads by reference.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  SetRecoveryClock([&now] { return now; });
  const struct {
    std::chrono::seconds after;
    bool open;
  } cases[] = {{std::chrono::seconds(0), true}, {std::chrono::seconds(299), true}, {std::chrono::seconds(300), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    const auto start = now;
    auto id = RecoverKey(Digits(*code));
    ASSERT_TRUE(id);
    now = start + c.after;
    // A wrong id leaves an open window open.
    auto bad = ResetPassword("not-the-id", "new", "");
    EXPECT_TRUE(base::Is(bad.error(), c.open ? ErrUnknowResetID : ErrRecoverKeyNotSet));
    EXPECT_EQ(ResetPassword(*id, "new", "").has_value(), c.open);
    // The clock returns to start so each case's window opens at the same time.
    now = start;
  }
  // Resets in the open cases set the password to "new" without changing the master key itself.
  DropSecrets();
  ASSERT_TRUE(VerifyPwd("new"));
  EXPECT_EQ(TLMasterKey(), mk);
}

TEST_F(ConfigTest, ALaterCheckReplacesTheWindowAndAFailedResetKeepsIt) {
  auto code = InitAccount("", "pw", true);
  ASSERT_TRUE(code);
  // Each check makes a new id, and the second check replaces the first window, so the first id is
  // now unknown.
  auto first = RecoverKey(Digits(*code));
  auto second = RecoverKey(Digits(*code));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  auto stale = ResetPassword(*first, "new", "");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "tlcore: unknow reset id");

  // A password that cannot be sealed fails the reset without using the window.
  EXPECT_FALSE(ResetPassword(*second, std::string(40, 'p'), ""));
  // The refused 40-byte password left the window open, so the same id still completes the reset.
  ASSERT_TRUE(ResetPassword(*second, "new", ""));
  EXPECT_TRUE(VerifyPwd("new"));
}

TEST_F(ConfigTest, KeystoreSwitchDropsKeyAndWindow) {
  auto code = InitAccount("", "pw", true);
  ASSERT_TRUE(code);
  auto id = RecoverKey(Digits(*code));
  ASSERT_TRUE(id);
  ASSERT_FALSE(TLMasterKey().empty());

  OpenNew("second.tldb");
  // Opening another keystore forgets the first one's key and window, so its reset id finds no
  // window.
  EXPECT_TRUE(TLMasterKey().empty());
  EXPECT_TRUE(base::Is(ResetPassword(*id, "new", "").error(), ErrRecoverKeyNotSet));
  // With no key held, no recovery copy can be made for the new keystore.
  ASSERT_TRUE(model::Exec("INSERT INTO configs (version) VALUES (5)"));
  EXPECT_FALSE(SetRecoverKey());
  EXPECT_TRUE(StoredRow().encrypt_recover_key.empty());

  // A failed opening keeps the keystore and its key.
  OpenNew("third.tldb");
  ASSERT_TRUE(InitAccount("", "pw3", false));
  const std::string mk = TLMasterKey();
  // The directory does not exist, so OpenDB fails and the open keystore keeps its held key.
  EXPECT_FALSE(OpenDB(Path("missing/dir/x.tldb"), false));
  EXPECT_EQ(TLMasterKey(), mk);
}

TEST_F(ConfigTest, WithoutConfigRow) {
  // Without a configs row GetConfig returns an empty view with no error, while the calls that need
  // the row pass the storage layer's ErrRowNotFound through.
  auto view = GetConfig();
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->has_value());
  EXPECT_TRUE(base::Is(VerifyPwd("x").error(), model::ErrRowNotFound));
  EXPECT_TRUE(base::Is(ShowCertApplyMenu().error(), model::ErrRowNotFound));
  EXPECT_TRUE(base::Is(ChangePassword("a", "b", "").error(), model::ErrRowNotFound));
}

TEST_F(ConfigTest, ShowCertApplyMenuWritesOnce) {
  ASSERT_TRUE(InitAccount("", "pw", false));
  // A trigger outside the code under test counts UPDATEs on configs, so two calls producing a
  // count of one show that the second did not write.
  testing::Py(model::CurrentDBPath(),
     "con.execute('CREATE TABLE upd (n INTEGER)')\n"
     "con.execute('CREATE TRIGGER count_upd AFTER UPDATE ON configs BEGIN INSERT INTO upd VALUES (1); END')");
  ASSERT_TRUE(ShowCertApplyMenu());
  ASSERT_TRUE(ShowCertApplyMenu());
  EXPECT_TRUE((*GetConfig())->ShowCertApplyMenu);
  EXPECT_EQ(testing::Py(model::CurrentDBPath(), "print(con.execute('SELECT count(*) FROM upd').fetchone()[0])"), "1\n");
}

// A configuration row and recovery code made by Python's cryptography
// package open with this code, and the ones made here open with Python.
TEST_F(ConfigTest, StoredFormMatchesAnIndependentPeer) {
  // The peer needs python3 with the cryptography package; without it the test is skipped, not
  // failed.
  if (!testing::HavePeer()) GTEST_SKIP() << "python3 with the cryptography package is not installed";
  const std::string password = "peer password";

  // The peer writes a configs row with a recovery copy into the open keystore and returns the
  // master key in hex and the code text.
  nlohmann::json made = testing::Peer({"write", model::CurrentDBPath(), password, "peer tip"});
  ASSERT_TRUE(made.is_object());
  ASSERT_TRUE(VerifyPwd(password));
  EXPECT_EQ(helper::testing::ToHex(TLMasterKey()), made["master_key"]);
  DropSecrets();
  auto id = RecoverKey(Lower(Digits(made["code"].get<std::string>())));
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_TRUE(ResetPassword(*id, "after reset", ""));
  ASSERT_TRUE(VerifyPwd("after reset"));
  EXPECT_EQ(helper::testing::ToHex(TLMasterKey()), made["master_key"]);

  OpenNew("ours.tldb");
  auto code = InitAccount("", password, true);
  ASSERT_TRUE(code);
  // In the other direction the peer reads our row and code and must reach the same key both by
  // password and by recovery code.
  nlohmann::json read = testing::Peer({"read", model::CurrentDBPath(), password, *code});
  ASSERT_TRUE(read.is_object());
  EXPECT_EQ(read["master_key"], helper::testing::ToHex(TLMasterKey()));
  EXPECT_EQ(read["recovered"], helper::testing::ToHex(TLMasterKey()));
}

}  // namespace
}  // namespace tlcore
