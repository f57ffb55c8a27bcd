/*
 * Tests CSR creation, storage, one-click application queueing, resubmit states, detail and PEM
 * views, listing, trash handling and per-key listing against a keystore fixture. The CSRTest
 * helpers build requests and save parameters, read rows back with model::Find and hand request DER
 * to openssl, which checks the self-signature and prints the fields. Each test starts with an
 * empty activity log, so LastLog and LogLines see only the lines that test caused. Several tests
 * switch the message language to English to compare error or source text, and switch it back to
 * Chinese before comparing log lines.
 */
#include "internal/tlcore/csr.h"

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "codes/codes.h"
#include "internal/tlcore/config.h"
#include "internal/tlcore/credential.h"
#include "internal/tlcore/key.h"
#include "internal/tlcore/keys_testutil_test.h"
#include "internal/tlcore/model.h"
#include "internal/tlcore/oneclick.h"
#include "model/model.h"
#include "pkg/helper/certutil/pem.h"

namespace tlcore {
namespace {

// Builds on KeysTest, which supplies key helpers such as CountKeys, Row, DropSecrets, Openssl and
// WriteFile used throughout these tests.
class CSRTest : public testing::KeysTest {
 protected:
  // Starts with an empty activity log (first use logged its line).
  void SetUp() override {
    KeysTest::SetUp();
    // Clearing the table makes LogLines().size() and LastLog() count only the current test's own
    // writes.
    ASSERT_TRUE(model::Exec("DELETE FROM logs"));
  }

  // Zero for algo, strength and hash leaves the choice to CreateCSR; the first creation case shows
  // that all zeros become RSA 2048 signed with SHA-256.
  static certutil::CsrRequest Request(const std::string& cn, int algo = 0, int strength = 0, int hash = 0) {
    certutil::CsrRequest r;
    r.CommonName = cn;
    r.Organization = "Example Org";
    r.SANs = {cn, "alt." + cn};
    r.KeyAlgo = algo;
    r.KeyStrength = strength;
    r.SignHash = hash;
    return r;
  }

  // On failure it records a non-fatal expectation and returns an empty CreatedCSR, so the calling
  // test keeps running; a key_id of 0 makes CreateCSR generate a fresh key.
  static CreatedCSR Create(const std::string& cn, int64_t key_id = 0) {
    auto made = CreateCSR(Request(cn), key_id);
    EXPECT_TRUE(made) << made.error().message();
    return made ? std::move(*made) : CreatedCSR{};
  }

  static SaveCSRParams Params(const CreatedCSR& made, const std::string& from, const std::string& comment) {
    SaveCSRParams p;
    p.Request = made.Request;
    p.Key = made.Key;
    p.From = from;
    p.Comment = comment;
    // The source is the translated tool name, the same value an empty From later falls back to in
    // the stored source_from.
    p.Source = codes::Message("CSR生成工具").Tr();
    return p;
  }

  static model::AuthData Auth() {
    // One pending TXT record, so the resubmit info later reports exactly one auth_info entry.
    return model::AuthData{"order-1", "dns", {{"_acme-challenge.example.com", "TXT", "token", "pending"}}};
  }

  static model::CSR CSRRow(int64_t id) {
    model::CSR row;
    row.id = id;
    // On a miss the expectation fails with the id, and the returned row holds only that id.
    EXPECT_TRUE(model::Find(row)) << id;
    return row;
  }
  static int64_t SaveAPIKeyRow() {
    auto saved = SaveAPIKey("aliyun", "t", {{"AccessKeyId", "id"}, {"AccessKeySecret", "secret"}});
    EXPECT_TRUE(saved) << saved.error().message();
    // Returns 0 when saving fails, which CreateCSR then treats as "no stored key".
    return saved ? saved->id : 0;
  }
  static int64_t CountCSRs() { return *model::Count("csrs", "", {}); }

  // openssl reads the request, checks its self-signature and prints it.
  std::string OpensslText(const std::string& der) {
    // -verify makes openssl check the request's self-signature, so a wrongly signed request fails
    // both checks below.
    auto r = Openssl("req -inform DER -in " + WriteFile("req.der", der) + " -noout -verify -text");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("verify OK"), std::string::npos) << r.out;
    return r.out;
  }
};

TEST_F(CSRTest, CreateAppliesDefaultsAndSignsWhatOpensslVerifies) {
  struct Case {
    int algo, strength, hash;
    std::string pub_algo;
    int pub_len;
    std::string openssl_sig, openssl_key;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, "RSA", 2048, "sha256WithRSAEncryption", "(2048 bit)"},
      {1, 3072, 512, "RSA", 3072, "sha512WithRSAEncryption", "(3072 bit)"},
      {3, 0, 0, "ECDSA", 0, "", ""},  // ECDSA of 2048 bits does not exist
      {3, 384, 384, "ECDSA", 384, "ecdsa-with-SHA384", "(384 bit)"},
  };
  for (const Case& c : cases) {
    // The trace value tells cases apart, e.g. algo 3 with strength 384 shows as 30384.
    SCOPED_TRACE(c.algo * 10000 + c.strength);
    auto made = CreateCSR(Request("create.example.com", c.algo, c.strength, c.hash), 0);
    // A pub_len of 0 marks a case CreateCSR must refuse; the loop skips the openssl checks for it.
    if (c.pub_len == 0) {
      EXPECT_FALSE(made);
      continue;
    }
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->Request.PubAlgo, c.pub_algo);
    EXPECT_EQ(made->Request.PubLen, c.pub_len);
    EXPECT_EQ(made->Request.Subject.CommonName, "create.example.com");
    EXPECT_EQ(made->Key.Len, c.pub_len);
    EXPECT_FALSE(made->Key.Hash.empty());
    std::string text = OpensslText(made->Request.RawBytes);
    EXPECT_NE(text.find(c.openssl_sig), std::string::npos) << text;
    EXPECT_NE(text.find(c.openssl_key), std::string::npos) << text;
    EXPECT_NE(text.find("DNS:alt.create.example.com"), std::string::npos) << text;
  }
  // Creation only builds the request and key in memory; no key or CSR row is written.
  EXPECT_EQ(CountKeys(), 0) << "nothing is stored";
  EXPECT_EQ(CountCSRs(), 0);

  // Algo 4 gives an SM2 request and key; openssl is not asked to read it.
  auto sm2 = CreateCSR(Request("sm2.example.com", 4), 0);
  ASSERT_TRUE(sm2) << sm2.error().message();
  EXPECT_TRUE(sm2->Request.IsSM2);
  EXPECT_TRUE(sm2->Key.IsSM2);
}

TEST_F(CSRTest, CreateRefusals) {
  auto api_key = SaveAPIKeyRow();
  model::Key pqc;
  pqc.ext_type = kKeyTypePQC;
  // An ML-DSA key row with empty PEM content is enough, since CreateCSR refuses the key type
  // before using it.
  pqc.private_key = "-----BEGIN ML-DSA-44 PRIVATE KEY-----\n-----END ML-DSA-44 PRIVATE KEY-----\n";
  pqc.status = 1;
  ASSERT_TRUE(model::Create(pqc));

  // English messages make the expected error texts in the cases below comparable.
  codes::SetLanguage("en");
  struct Case {
    std::string name;
    std::optional<certutil::CsrRequest> req;
    int64_t key_id;
    std::string text;  // empty: any error
  };
  const std::vector<Case> cases = {
      {"no request", std::nullopt, 0, "CSR request parameter error"},
      {"ML-DSA level 0", Request("pqc.example.com", 5, 0), 0, ""},
      {"API key", Request("api.example.com"), api_key, "Cert encrypt algo not support"},
      {"stored ML-DSA key", Request("pqc.example.com", 5, 44), pqc.id, "Cert encrypt algo not support"},
      {"missing key", Request("none.example.com"), 987654, "record not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A nullopt request is the "no request" case and yields the parameter error.
    auto made = CreateCSR(c.req, c.key_id);
    ASSERT_FALSE(made);
    if (!c.text.empty()) {
      EXPECT_EQ(made.error().message(), c.text);
    }
  }
  // The missing-key error wraps model::ErrRowNotFound, so callers can test it with base::Is
  // instead of comparing text.
  EXPECT_TRUE(base::Is(CreateCSR(Request("x.example.com"), 987654).error(), model::ErrRowNotFound));
  // Without the held master key a stored key cannot sign.
  auto key = CreatePrivateKey(1, 2048);
  ASSERT_TRUE(key);
  auto id = SavePrivateKey(*key, "t");
  ASSERT_TRUE(id);
  // With the secrets dropped the stored key cannot be unlocked, so creation with that key id
  // fails.
  DropSecrets();
  EXPECT_FALSE(CreateCSR(Request("locked.example.com"), *id));
}

TEST_F(CSRTest, CreateWithStoredKeySignsWithThatKey) {
  struct Case {
    int algo, size;
  };
  // RSA 2048, ECDSA 256 and SM2, whose size 0 leaves the default in place.
  for (const Case& c : std::vector<Case>{{1, 2048}, {3, 256}, {4, 0}}) {
    SCOPED_TRACE(c.algo);
    auto key = CreatePrivateKey(c.algo, c.size);
    ASSERT_TRUE(key) << key.error().message();
    auto id = SavePrivateKey(*key, "stored");
    ASSERT_TRUE(id) << id.error().message();
    auto req = Request("stored.example.com", c.algo, c.size);
    auto made = CreateCSR(req, *id);
    ASSERT_TRUE(made) << made.error().message();
    // Matching hashes show the request was signed with the stored key, not a newly generated one.
    EXPECT_EQ(made->Key.Hash, key->Hash);
    EXPECT_EQ(made->Key.PubKeySHA1, key->PubKeySHA1);
    // SM2 is skipped for the openssl comparison, as in the creation test.
    if (c.algo == 4) continue;
    // openssl: the request carries the stored key's public key.
    std::string req_pub = Openssl("req -inform DER -in " + WriteFile("r.der", made->Request.RawBytes) + " -noout -pubkey").out;
    std::string key_pub = Openssl("pkey -in " + WriteFile("k.pem", key->PEM) + " -pubout").out;
    // Both commands print the public key in PEM form, so equal output means the request carries
    // the stored key's public key.
    EXPECT_EQ(req_pub, key_pub);
  }
}

TEST_F(CSRTest, SaveStoresOnceAndLogsEachTime) {
  CreatedCSR made = Create("save.example.com");
  struct Case {
    std::string from, comment, content;
  };
  const std::string tool = codes::Message("CSR生成工具").Tr();
  std::vector<int64_t> ids;
  // Empty From and Comment give "(tool name)" in the log; a From and Comment give "(from,
  // comment)".
  for (const Case& c : std::vector<Case>{{"", "", "(" + tool + ")"}, {"orvinta", "mine", "(orvinta, mine)"}}) {
    SCOPED_TRACE(c.content);
    auto saved = SaveCSR(Params(made, c.from, c.comment));
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(saved->KeyID, 0);
    ids.push_back(saved->ID);
    EXPECT_EQ(LastLog(), "保存CSR(save.example.com)" + c.content);
  }
  // The second save of the same request returns the first row's id; only the log line is written
  // again, so two lines and one row.
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(CountCSRs(), 1);
  EXPECT_EQ(testing::LogLines().size(), 2u);

  model::CSR row = CSRRow(ids[0]);
  // Rows are keyed by the request's SHA1, which is how a repeated save finds the stored row.
  EXPECT_EQ(row.hash, made.Request.SHA1);
  EXPECT_EQ(row.common_name, "save.example.com");
  EXPECT_EQ(row.sans, made.Request.SANs);
  EXPECT_EQ(row.source_from, tool) << "an empty source takes the tool's name";
  EXPECT_EQ(row.comment, "") << "the first save's fields stay";
  EXPECT_EQ(row.raw, made.Request.RawBytes);
  EXPECT_EQ(row.issue_status, 0);
  EXPECT_EQ(row.issue_msg, "未颁发");
  EXPECT_EQ(row.status, 1);
  // The repeat save leaves the access counter at its first value.
  EXPECT_EQ(row.access_count, 1);
  EXPECT_EQ(row.one_click_apply_info, "");
  EXPECT_EQ(CountKeys(), 0) << "the key is not stored unless asked";

  // A duplicate in the trash keeps its place there.
  ASSERT_TRUE(MoveCSRToTrash(row.id));
  // Saving a request whose row is in the trash returns that row and leaves its status 2.
  auto again = SaveCSR(Params(made, "x", ""));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, row.id);
  EXPECT_EQ(CSRRow(row.id).status, 2);
}

TEST_F(CSRTest, SaveWithKeyStoresTheKeyOnceAndLinksIt) {
  CreatedCSR made = Create("key.example.com");
  SaveCSRParams p = Params(made, "", "");
  p.SaveKey = true;
  auto saved = SaveCSR(p);
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_GT(saved->KeyID, 0);
  EXPECT_EQ(CSRRow(saved->ID).key_id, saved->KeyID);
  model::Key key = Row(saved->KeyID);
  EXPECT_EQ(key.key_hash, made.Key.Hash);
  EXPECT_EQ(key.ext_type, kKeyTypeRSA);
  // The key is stored first, so its log line precedes the CSR's.
  EXPECT_EQ(testing::LogLines(), (std::vector<std::string>{"保存来自(CSR生成工具)的私钥(key.example.com)",
                                               "保存CSR(key.example.com)(CSR生成工具)"}));

  // The same key again: no second row; a stored key id given by the caller wins.
  CreatedCSR other = Create("key2.example.com", saved->KeyID);
  SaveCSRParams q = Params(other, "orvinta", "");
  q.SaveKey = true;
  auto second = SaveCSR(q);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->KeyID, saved->KeyID);
  EXPECT_EQ(CountKeys(), 1);
  q.SaveKey = false;
  // A caller-given KeyID is returned as is; the test uses an id with no key row behind it.
  q.KeyID = 4242;
  q.Request = Create("key3.example.com").Request;
  auto third = SaveCSR(q);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->KeyID, 4242);

  // No master key: the key cannot be stored and no CSR row is added.
  DropSecrets();
  SaveCSRParams r = Params(Create("locked.example.com"), "", "");
  r.SaveKey = true;
  const int64_t csrs = CountCSRs();
  // The key save fails before the CSR row is written, so the row count stays at csrs.
  EXPECT_FALSE(SaveCSR(r));
  EXPECT_EQ(CountCSRs(), csrs);
  // With SaveKey still set but no key to store, the save also fails.
  r.Key.reset();
  EXPECT_FALSE(SaveCSR(r)) << "no key to store";
}

// A request stored already answers with the key this save used, not the
// stored row's key (the row itself is not changed).
TEST_F(CSRTest, SaveOfAStoredRequestAnswersTheKeyUsed) {
  CreatedCSR made = Create("again.example.com");
  auto first = SaveCSR(Params(made, "", ""));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->KeyID, 0);

  SaveCSRParams with_key = Params(made, "", "");
  with_key.SaveKey = true;
  auto second = SaveCSR(with_key);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->ID, first->ID);
  ASSERT_GT(second->KeyID, 0) << "the key stored by this save";
  // The key this save stored is the request's own key, found by its hash.
  EXPECT_EQ(Row(second->KeyID).key_hash, made.Key.Hash);

  SaveCSRParams named = Params(made, "", "");
  named.KeyID = 4242;
  auto third = SaveCSR(named);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->KeyID, 4242);
  // The id answered comes from this save, while the stored row still has key_id 0 from the first
  // save.
  EXPECT_EQ(CSRRow(first->ID).key_id, 0) << "the stored row stays as it was";
}

TEST_F(CSRTest, OneClickApplications) {
  CreatedCSR made = Create("oneclick.example.com");
  // DirURL without AuthData: a plain CSR.
  SaveCSRParams plain = Params(made, "", "");
  plain.DirURL = "https://oneclick.example";
  plain.APIKeyID = 7;
  auto p = SaveCSR(plain);
  ASSERT_TRUE(p);
  // Without AuthData the DirURL and APIKeyID are ignored, and no one-click info is stored.
  EXPECT_EQ(CSRRow(p->ID).issue_status, 0);
  EXPECT_EQ(CSRRow(p->ID).one_click_apply_info, "");
  EXPECT_EQ(ResubmitStatus(CSRRow(p->ID)), "NotNeed");

  // The user places the records: stored with its one-click data.
  SaveCSRParams manual = Params(Create("manual.example.com"), "", "");
  manual.DirURL = "https://oneclick.example";
  // No APIKeyID is set, so the row is stored now and the user must place the DNS records.
  manual.AuthData = Auth();
  auto m = SaveCSR(manual);
  ASSERT_TRUE(m) << m.error().message();
  model::CSR mrow = CSRRow(m->ID);
  EXPECT_EQ(mrow.issue_status, 0);
  EXPECT_EQ(mrow.issue_msg, "等待设置DNS验证值...");
  auto info = ParseOneClickApplyInfo(mrow.one_click_apply_info);
  ASSERT_TRUE(info);
  // The stored info records APIKeyID 0 for the manual case.
  EXPECT_EQ(info->APIKeyID, 0);
  EXPECT_EQ(info->DirURL, "https://oneclick.example");
  ASSERT_TRUE(info->AuthData);
  EXPECT_EQ(info->AuthData->id, "order-1");
  // The search "manual" matches the row's common name, and the list shows its resubmit state.
  auto list = GetCSRList(1, 10, "manual", "", "");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->CSRs.size(), 1u);
  EXPECT_EQ(list->CSRs[0].ResubmitStatus, "GetManual");
  auto resubmit = GetResubmitStatusInfo(mrow);
  ASSERT_TRUE(resubmit);
  EXPECT_EQ(resubmit->State, "GetManual");
  ASSERT_TRUE(resubmit->AuthData);
  EXPECT_EQ(resubmit->AuthData->auth_info.size(), 1u);

  // An API key places the records: queued for the worker under temporary ids.
  const int64_t csrs = CountCSRs(), logs = CountLogs();
  std::vector<int64_t> temp_ids;
  for (const std::string cn : {"auto1.example.com", "auto2.example.com"}) {
    SaveCSRParams a = Params(Create(cn), "", "c");
    a.DirURL = "https://oneclick.example";
    a.AuthData = Auth();
    a.APIKeyID = 7;
    auto queued = SaveCSR(a);
    ASSERT_TRUE(queued) << queued.error().message();
    temp_ids.push_back(queued->ID);
  }
  // Temporary ids count down from 2147483646, one below the largest 32-bit signed value, one per
  // queued application.
  EXPECT_EQ(temp_ids, (std::vector<int64_t>{2147483646, 2147483645}));
  EXPECT_EQ(CountCSRs(), csrs) << "the worker stores queued rows";
  EXPECT_EQ(CountLogs(), logs) << "the worker logs queued rows";

  // A queued application is readable by its temporary id; its ID stays 0 and its status 2 until
  // the worker stores it.
  auto shown = GetCSRDetail(temp_ids[0]);
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(shown->Request.Subject.CommonName, "auto1.example.com");
  EXPECT_EQ(shown->IssueStatus, 2);
  EXPECT_EQ(shown->ID, 0);

  // The worker takes the tasks in order and stores the first.
  auto task = oneClickApplyChan().TryPop();
  ASSERT_TRUE(task);
  EXPECT_EQ(task->TempID, temp_ids[0]);
  EXPECT_EQ(task->Info.APIKeyID, 7);
  EXPECT_EQ(task->Info.DirURL, "https://oneclick.example");
  EXPECT_EQ(task->Info.RetryCount, 0);
  // A fresh task has no retries and no DNS record ids yet.
  EXPECT_FALSE(task->Info.DNSRecordIDs);
  EXPECT_EQ(task->CSR->issue_status, 2);
  EXPECT_EQ(task->CSR->issue_msg, "等待设置DNS验证值...");
  EXPECT_EQ(task->CSR->status, 1);
  task->CSR->issue_status = 3;  // the worker's changes are its own until stored
  auto stored = model::SaveCSR(*task->CSR);
  ASSERT_TRUE(stored);
  // Mapping the temporary id to the stored id makes later detail reads return the stored row, with
  // the worker's status 3.
  SetTempCSRID(task->TempID, stored->id);
  auto after = GetCSRDetail(temp_ids[0]);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->ID, stored->id);
  EXPECT_EQ(after->IssueStatus, 3);
  auto second = oneClickApplyChan().TryPop();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->TempID, temp_ids[1]);
  // Both queued tasks were taken, so the queue is empty.
  EXPECT_FALSE(oneClickApplyChan().TryPop());

  // An id that only matches a temporary id in its low 32 bits names no queued row.
  EXPECT_TRUE(base::Is(GetCSRDetail((int64_t{1} << 32) + temp_ids[1]).error(), model::ErrRowNotFound));
}

TEST_F(CSRTest, ResubmitStates) {
  struct Case {
    std::string info;
    int64_t issue;
    std::string state;
  };
  // auth_data is null, so every case expects no auth data in the result.
  const std::string data = R"({"api_key_id":1,"auth_data":null,"dir_url":"u","retry_count":3})";
  // With one-click info, issue 0 gives GetManual, 5 GetAgain and 7 GetFix; other issue values, and
  // info that is empty or "null", give NotNeed.
  const std::vector<Case> cases = {
      {data, 0, "GetManual"}, {data, 5, "GetAgain"}, {data, 7, "GetFix"}, {data, 1, "NotNeed"},
      {data, 2, "NotNeed"},   {data, 3, "NotNeed"},  {data, 4, "NotNeed"}, {"", 5, "NotNeed"},
      {"null", 7, "NotNeed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info + std::to_string(c.issue));
    model::CSR row;
    row.one_click_apply_info = c.info;
    row.issue_status = c.issue;
    EXPECT_EQ(ResubmitStatus(row), c.state);
    auto r = GetResubmitStatusInfo(row);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->State, c.state);
    EXPECT_FALSE(r->AuthData) << "null auth data";
  }
  // Unparseable info fails only when the state needs it: status 5 reads the data, status 1 does
  // not.
  model::CSR broken;
  broken.one_click_apply_info = "{not json";
  broken.issue_status = 5;
  EXPECT_FALSE(GetResubmitStatusInfo(broken));
  broken.issue_status = 1;
  EXPECT_TRUE(GetResubmitStatusInfo(broken)) << "NotNeed reads no data";
}

TEST_F(CSRTest, DetailAndContent) {
  CreatedCSR made = Create("detail.example.com");
  auto saved = SaveCSR(Params(made, "", "note"));
  ASSERT_TRUE(saved);

  codes::SetLanguage("en");
  auto detail = GetCSRDetail(saved->ID);
  ASSERT_TRUE(detail) << detail.error().message();
  // ordered_json keeps the serialiser's field order, which the key list below pins.
  nlohmann::ordered_json j = *detail;
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"subject", "sans", "sha1", "sha256", "pub_sha256_pin", "pub_algo",
                                            "pub_len", "sign_algo", "sign_hash", "ocsp_must_staple", "is_sm2",
                                            "id", "from", "comment", "key_id", "issue_status", "status",
                                            "cert_id", "issue_msg", "access_at", "create_at", "access_count"}));
  // The stored source is translated on read, here into English.
  EXPECT_EQ(j["from"], "CSR generation tool") << "the stored source in the current language";
  EXPECT_EQ(j["comment"], "note");
  EXPECT_EQ(j["sha1"], made.Request.SHA1);
  EXPECT_EQ(j["access_count"], 1);
  EXPECT_EQ(j["create_at"].get<std::string>().size(), 19u);
  // Back to Chinese, so the log line below compares in that language.
  codes::SetLanguage("zh");

  // Each PEM read adds one to access_count, from 1 after saving to 2 and then 3, and logs a view
  // line.
  for (int call = 1; call <= 2; ++call) {
    auto content = GetCSRConent(saved->ID);
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_EQ(content->CommonName, "detail.example.com");
    EXPECT_EQ(content->KeyID, 0);
    EXPECT_EQ(CSRRow(saved->ID).access_count, 1 + call);
    EXPECT_EQ(LastLog(), "查看CSR(detail.example.com)PEM");
    // The PEM form of the stored request still verifies and carries the common name.
    auto r = Openssl("req -in " + WriteFile("content.pem", content->PEM) + " -noout -verify -subject");
    EXPECT_NE(r.out.find("verify OK"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("CN = detail.example.com"), std::string::npos) << r.out;
  }
  // Unknown ids fail both views with model::ErrRowNotFound.
  EXPECT_TRUE(base::Is(GetCSRConent(55555).error(), model::ErrRowNotFound));
  EXPECT_TRUE(base::Is(GetCSRDetail(55555).error(), model::ErrRowNotFound));

  // A row whose stored DER does not parse fails its detail view.
  model::CSR bad = CSRRow(saved->ID);
  // Replacing the stored DER with text makes the detail view fail to parse it.
  bad.raw = "not DER";
  ASSERT_TRUE(model::Save(bad));
  EXPECT_FALSE(GetCSRDetail(saved->ID));
}

TEST_F(CSRTest, ListsAndTrash) {
  std::vector<int64_t> ids;
  for (const std::string cn : {"a.example.com", "b.example.com", "c.example.org"}) {
    auto saved = SaveCSR(Params(Create(cn), "", ""));
    ASSERT_TRUE(saved);
    ids.push_back(saved->ID);
  }
  struct ListCase {
    std::string search, column, direction;
    std::vector<std::string> names;
    int64_t count;
  };
  // The page size is 2: Count is the total match count, while CSRs holds at most two rows.
  const std::vector<ListCase> lists = {
      {"example.com", "common_name", "asc", {"a.example.com", "b.example.com"}, 2},
      {"", "common_name", "desc", {"c.example.org", "b.example.com"}, 3},
      {"", "common_name; DROP TABLE csrs", "asc", {}, 3},  // not a column: newest first
      {"nothing", "", "", {}, 0},
  };
  for (const ListCase& c : lists) {
    SCOPED_TRACE(c.search + "/" + c.column);
    auto list = GetCSRList(1, 2, c.search, c.column, c.direction);
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(list->Count, c.count);
    // An unknown sort column falls back to newest first, so only the page size is checked here.
    if (c.column.find("DROP") != std::string::npos) {
      EXPECT_EQ(list->CSRs.size(), 2u);
      continue;
    }
    std::vector<std::string> names;
    for (const auto& s : list->CSRs) names.push_back(s.CommonName);
    EXPECT_EQ(names, c.names);
  }
  // A page of one row, to read the field order of a list entry; "count" comes first.
  nlohmann::ordered_json j = *GetCSRList(1, 1, "", "", "");
  std::vector<std::string> keys;
  for (auto& [k, v] : j["csrs"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "hash", "common_name", "sans", "comment", "is_exist_key",
                                            "issue_status", "issue_msg", "resubmit_status", "cert_id", "status",
                                            "create_at"}));
  EXPECT_EQ(j.begin().key(), "count");

  struct TrashCase {
    std::string name;
    std::function<base::Status(int64_t)> op;
    int64_t id;
    int64_t status;  // 0: deleted
    std::string log;
  };
  // The operations run in order on the rows saved above, and each writes its own log line.
  const std::vector<TrashCase> ops = {
      {"to trash", MoveCSRToTrash, ids[0], 2, "CSR(a.example.com)移入回收站"},
      {"to trash again", MoveCSRToTrash, ids[1], 2, "CSR(b.example.com)移入回收站"},
      {"out of trash", MoveCSROutTrash, ids[1], 1, "CSR(b.example.com)移出回收站"},
      {"delete active", DeleteCSR, ids[2], 0, "CSR(c.example.org)从回收站删除"},
  };
  for (const TrashCase& c : ops) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.op(c.id));
    EXPECT_EQ(LastLog(), c.log);
    model::CSR row;
    row.id = c.id;
    auto found = model::Find(row);
    if (c.status == 0) EXPECT_FALSE(found);
    else EXPECT_EQ(row.status, c.status);
    // An unknown id fails with model::ErrRowNotFound and adds no log line.
    const int64_t logs = CountLogs();
    EXPECT_TRUE(base::Is(c.op(99999).error(), model::ErrRowNotFound));
    EXPECT_EQ(CountLogs(), logs) << "a failure logs nothing";
  }
  // Only ids[0] is left in the trash: ids[1] was taken out and ids[2] deleted.
  auto trash = GetCSRTrashList(1, 10);
  ASSERT_TRUE(trash);
  ASSERT_EQ(trash->Count, 1);
  EXPECT_EQ(trash->CSRs[0].ID, ids[0]);
  // Emptying the trash deletes ids[0], leaving only ids[1] of the three rows.
  ASSERT_TRUE(EmptyCSRTrash());
  EXPECT_EQ(LastLog(), "清空CSR回收站");
  EXPECT_EQ(GetCSRTrashList(1, 10)->Count, 0);
  EXPECT_EQ(CountCSRs(), 1);
}

TEST_F(CSRTest, ListOfKey) {
  auto key = CreatePrivateKey(3, 256);
  ASSERT_TRUE(key);
  auto key_id = SavePrivateKey(*key, "k");
  ASSERT_TRUE(key_id);
  auto none = GetCSRListOfKey(*key_id, 1, 10);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Count, 0);
  EXPECT_TRUE(none->CSRs.empty());
  nlohmann::ordered_json j = *none;
  // An empty result still serialises both fields, with an empty array.
  EXPECT_EQ(j.dump(), R"({"count":0,"csrs":[]})");

  std::vector<int64_t> ids;
  for (const std::string cn : {"k1.example.com", "k2.example.com", "k3.example.com"}) {
    // Each request is signed with the stored key, and the save is linked to it through KeyID.
    auto made = CreateCSR(Request(cn, 3, 256), *key_id);
    ASSERT_TRUE(made);
    SaveCSRParams p = Params(*made, "", "");
    p.KeyID = *key_id;
    auto saved = SaveCSR(p);
    ASSERT_TRUE(saved);
    ids.push_back(saved->ID);
  }
  // A trashed row drops out of the key's list, leaving ids[0] and ids[2] in saving order.
  ASSERT_TRUE(MoveCSRToTrash(ids[1]));
  auto list = GetCSRListOfKey(*key_id, 1, 10);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Count, 2);
  ASSERT_EQ(list->CSRs.size(), 2u);
  EXPECT_EQ(list->CSRs[0].ID, ids[0]);
  EXPECT_EQ(list->CSRs[1].ID, ids[2]);
  EXPECT_TRUE(list->CSRs[0].IsExistKey);
}

}  // namespace
}  // namespace tlcore
