/*
 * Tests of the certificate store: saving CA rows, end-entity rows and PEM bundles, the trash of
 * both tables, filtered lists and JSON layouts, detail and clone, and the chain walk used for
 * installation and deployment. Each test builds a small PKI with the CertsTest fixture's Issue,
 * which runs openssl and records each result in issued_ under its name, so later lookups such as
 * issued_["int"] depend on Issue having been called with that name first. Rows are then inserted
 * through the store's own functions and read back with CertRow, CARow and Count.
 */
#include "internal/tlcore/cert.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/tlcore/ca_cert.h"
#include "internal/tlcore/cert_chain.h"
#include "internal/tlcore/certs_testutil_test.h"
#include "model/model.h"
#include "utils/ubrand/ubrand.h"

namespace tlcore {
namespace {

using testing::CertsTest;
using testing::LogLines;

// Counts brand-store entries whose Hash equals hash, so a test can show that repeated inserts of
// one CA add exactly one brand entry, not one per call.
int BrandsWithHash(const std::string& hash) {
  auto brands = ubrand::GetStore()->Brands();
  return static_cast<int>(std::count_if(brands.begin(), brands.end(), [&](const auto& b) { return b.Hash == hash; }));
}

// Traces one root CA through three inserts: new (existed false, key_id 0 since no key is stored),
// duplicate (same id, existed true, still one row and one brand), and trashed then inserted again
// (same id, existed false, status back to 1).
TEST_F(CertsTest, CACertIsStoredOnceRestoredFromTrashAndMergedIntoBrandStore) {
  auto root = Parse(Issue("root", "Store Root", "", "ca").der);
  const int64_t logs_before = CountLogs();
  auto first = InsertCACertToDB(root);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->existed);
  EXPECT_EQ(CARow(first->id).key_id, 0);
  EXPECT_EQ(BrandsWithHash(root.SHA1), 1);

  auto again = InsertCACertToDB(root);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_TRUE(again->existed);
  EXPECT_EQ(Count("ca_certs"), 1);
  EXPECT_EQ(BrandsWithHash(root.SHA1), 1);

  // Status 2 is the trash state set by DeleteCACert in the trash test below; inserting the same
  // certificate again must bring it back rather than add a second row.
  ASSERT_TRUE(model::SetCACertStatus(first->id, 2));
  auto restored = InsertCACertToDB(root);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->id, first->id);
  EXPECT_FALSE(restored->existed);
  EXPECT_EQ(CARow(first->id).status, 1);

  // A CA whose key is stored gets that key; an end-entity certificate is refused.
  auto inter = Issue("int", "Store Inter", "root", "ca");
  // The key is stored before the CA is inserted, so the insert has to find it and set key_id on
  // the new row.
  int64_t key_id = StoreKey(inter.key_pem);
  auto saved = InsertCACertToDB(Parse(inter.der));
  ASSERT_TRUE(saved);
  EXPECT_EQ(CARow(saved->id).key_id, key_id);
  EXPECT_EQ(CARow(saved->id).subject_key_id, Parse(inter.der).SubjectKeyID);

  // An end-entity certificate is refused before anything is written, so neither table grows.
  auto leaf = InsertCACertToDB(Parse(Issue("leaf", "leaf.example", "int", "server").der));
  ASSERT_FALSE(leaf);
  EXPECT_EQ(leaf.error().message(), "failed to save, cert is not CA, please use InsertCertToDB");
  EXPECT_EQ(Count("ca_certs"), 2);
  EXPECT_EQ(Count("certs"), 0);
  // None of the inserts in this test writes a log line, so the log count is unchanged from before
  // the first insert.
  EXPECT_EQ(CountLogs(), logs_before);
}

// SaveOneCert splits a PEM bundle: the end-entity part goes to certs and each CA part to ca_certs.
// The returned id is the leaf's row when there is one, otherwise the row of the first CA in the
// bundle. For example, with three parts and a leaf the counts are 1 and 3 - 1 = 2.
TEST_F(CertsTest, SaveOneCertStoresEveryCertificateOfABundle) {
  Issue("root", "Bundle Root", "", "ca");
  Issue("int", "Bundle Inter", "root", "ca");
  Issue("leaf", "bundle.example", "int", "server");
  struct Case {
    std::string name;
    std::vector<std::string> parts;
    std::string source;
    bool has_leaf;
    std::vector<std::string> logs;
  };
  // Sources "import" and "isOneClick" log one line per certificate in bundle order, with different
  // wording; any other source such as "scan" logs nothing.
  const std::vector<Case> cases = {
      {"leaf and two CAs", {"leaf", "int", "root"}, "import", true,
       {"保存来自您导入的证书(bundle.example)", "保存来自您导入的证书(Bundle Inter)", "保存来自您导入的证书(Bundle Root)"}},
      {"CAs only", {"int", "root"}, "isOneClick", false,
       {"保存来自一键申请的证书(Bundle Inter)", "保存来自一键申请的证书(Bundle Root)"}},
      {"other source", {"root"}, "scan", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the tables per case keeps the counts and the logs limited to the current case.
    ASSERT_TRUE(model::Exec("DELETE FROM certs"));
    ASSERT_TRUE(model::Exec("DELETE FROM ca_certs"));
    ASSERT_TRUE(model::Exec("DELETE FROM logs"));
    std::string bundle;
    for (const auto& p : c.parts) bundle += issued_[p].pem;
    auto saved = SaveOneCert(bundle, 0, c.source);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(saved->has_leaf, c.has_leaf);
    EXPECT_EQ(Count("certs"), c.has_leaf ? 1 : 0);
    EXPECT_EQ(Count("ca_certs"), static_cast<int64_t>(c.parts.size()) - (c.has_leaf ? 1 : 0));
    if (c.has_leaf) {
      EXPECT_EQ(CertRow(saved->id).common_name, "bundle.example");
    } else {
      EXPECT_EQ(CARow(saved->id).common_name, c.parts[0] == "int" ? "Bundle Inter" : "Bundle Root");
    }
    EXPECT_EQ(LogLines(), c.logs);
  }
  // Input with no PEM certificate in it is an error, not an empty success.
  EXPECT_FALSE(SaveOneCert("not a certificate", 0, "import"));
}

// saveCert finds the stored key whose public key matches the certificate and the CSR made with
// that key, links both to the new row, and marks the CSR issued with the new cert_id. With no
// chain given, the chain field holds only the leaf's PEM and a newline.
TEST_F(CertsTest, SaveCertLinksKeyAndCSRAndRestoresTrashedDuplicate) {
  Issue("root", "Link Root", "", "ca");
  auto leaf = Issue("leaf", "link.example", "root", "server");
  int64_t key_id = StoreKey(leaf.key_pem);
  model::CSR csr;
  csr.hash = "csr-hash";
  csr.key_id = key_id;
  csr.status = 1;
  csr.access_at = base::Time::Now();
  ASSERT_TRUE(model::Create(csr));

  auto cert = Parse(leaf.der);
  auto saved = saveCert(cert, 0);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_FALSE(saved->existed);
  model::Cert row = CertRow(saved->id);
  EXPECT_EQ(row.key_id, key_id);
  EXPECT_EQ(row.csr_id, csr.id);
  EXPECT_EQ(row.status, 1);
  EXPECT_EQ(row.chain, TrimmedPEM(leaf.der) + "\n");
  model::CSR back = csr;
  ASSERT_TRUE(model::Find(back));
  EXPECT_EQ(back.issue_status, 1);
  EXPECT_EQ(back.issue_msg, "已颁发");
  EXPECT_EQ(back.cert_id, saved->id);

  // Saved again: same row and links, and the CSR is marked issued once more.
  back.issue_status = 0;
  ASSERT_TRUE(model::Save(back));
  auto again = saveCert(cert, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, saved->id);
  EXPECT_TRUE(again->existed);
  ASSERT_TRUE(model::Find(back));
  EXPECT_EQ(back.issue_status, 1);

  // After DeleteCert the row is in the trash; saving the same certificate restores that row
  // (existed false) instead of adding a second one.
  ASSERT_TRUE(DeleteCert(saved->id));
  auto restored = saveCert(cert, 0);
  ASSERT_TRUE(restored);
  EXPECT_FALSE(restored->existed);
  EXPECT_EQ(CertRow(saved->id).status, 1);
  EXPECT_EQ(Count("certs"), 1);
}

// The key row was trashed (status 2); saving the pair reuses and restores it, so there is still
// one key and the certificate points at it.
TEST_F(CertsTest, CertificateStoredWithItsKeyRestoresATrashedKey) {
  Issue("root", "Pair Root", "", "ca");
  auto leaf = Issue("leaf", "pair.example", "root", "client");
  int64_t key_id = StoreKey(leaf.key_pem);
  ASSERT_TRUE(model::SetKeyStatus(key_id, 2));
  auto id = saveCertKeyPair(Parse(leaf.der), KeyRecord(leaf.key_pem));
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(CertRow(*id).key_id, key_id);
  EXPECT_EQ(Row(key_id).status, 1);
  EXPECT_EQ(CountKeys(), 1);
}

// InsertCertKeyToDB stores the key and the leaf, and its chain field joins leaf, intermediate and
// root PEMs with newlines and no trailing newline. A single manual-import log line names the leaf.
TEST_F(CertsTest, UploadedCertificateReceivesItsKeyAndKeepsItsChain) {
  auto root = Issue("root", "Upload Root", "", "ca");
  auto inter = Issue("int", "Upload Inter", "root", "ca");
  auto leaf = Issue("leaf", "upload.example", "int", "server");
  certutil::CertKeyPair pair;
  pair.Cert = Parse(leaf.der);
  pair.Chain = {Parse(inter.der), Parse(root.der)};
  pair.Key = KeyRecord(leaf.key_pem);
  ASSERT_TRUE(model::Exec("DELETE FROM logs"));
  auto existed = InsertCertKeyToDB(pair);
  ASSERT_TRUE(existed) << existed.error().message();
  EXPECT_FALSE(*existed);
  auto rows = *model::FindAll<model::Cert>();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].key_id, 0);
  EXPECT_EQ(rows[0].chain, TrimmedPEM(leaf.der) + "\n" + TrimmedPEM(inter.der) + "\n" + TrimmedPEM(root.der));
  EXPECT_EQ(LogLines(), std::vector<std::string>{"手动导入证书(upload.example)"});

  // Reading the chain back from the row yields the certificates after the leaf, in stored order:
  // intermediate, then root.
  auto chain = FetchCertChainX509(pair.Cert->Raw.X509.get(), rows[0]);
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ(CommonNameOf((*chain)[0].get()), "Upload Inter");
  EXPECT_EQ(CommonNameOf((*chain)[1].get()), "Upload Root");

  // A CA certificate is refused by InsertCertToDB, mirroring the end-entity refusal of
  // InsertCACertToDB.
  auto ca = InsertCertToDB(Parse(root.der), "", "", "");
  ASSERT_FALSE(ca);
  EXPECT_EQ(ca.error().message(), "failed to save, cert is CA, please use InsertCACertToDB");
}

// Runs the same trash sequence on both tables through function pointers: trash, list, restore,
// failing and no-op calls on an unknown id, trash and empty, then delete-from-trash on a freshly
// saved row, which removes it too.
TEST_F(CertsTest, TrashOperationsOfBothTables) {
  Issue("root", "Trash Root", "", "ca");
  auto leaf = Issue("leaf", "trash.example", "root", "server");
  struct Ops {
    bool ca;
    base::Status (*del)(int64_t);
    base::Status (*put_back)(int64_t);
    base::Status (*remove)(int64_t);
    base::Status (*empty)();
    const char* table;
  };
  const std::vector<Ops> cases = {
      {false, DeleteCert, PutBackCert, DeleteCertFromTrash, EmptyCertTrash, "certs"},
      {true, DeleteCACert, PutBackCACert, DeleteCACertFromTrash, EmptyCACertTrash, "ca_certs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // Clearing the logs per case lets the final check list exactly this case's five entries.
    ASSERT_TRUE(model::Exec("DELETE FROM logs"));
    auto saved = saveCert(Parse(issued_[c.ca ? "root" : "leaf"].der), 0);
    ASSERT_TRUE(saved);
    std::string cn = c.ca ? "Trash Root" : "trash.example";
    auto status = [&] {
      return c.ca ? CARow(saved->id).status : CertRow(saved->id).status;
    };
    ASSERT_TRUE(c.del(saved->id));
    EXPECT_EQ(status(), 2);
    auto trash = c.ca ? GetTrashCACertList(1, 10) : GetTrashCertList(1, 10);
    ASSERT_TRUE(trash);
    EXPECT_EQ(trash->count, 1);
    ASSERT_TRUE(c.put_back(saved->id));
    EXPECT_EQ(status(), 1);
    // Trashing an unknown id fails with ErrRowNotFound, while deleting an unknown id from the
    // trash succeeds; neither adds a log line.
    EXPECT_TRUE(base::Is(c.del(999).error(), model::ErrRowNotFound));
    EXPECT_TRUE(c.remove(999));  // no such row: success, nothing logged
    ASSERT_TRUE(c.del(saved->id));
    ASSERT_TRUE(c.empty());
    EXPECT_EQ(Count(c.table), 0);
    // The trash was emptied, so this save creates a new row, and removing it straight from the
    // list leaves the table empty again.
    auto again = saveCert(Parse(issued_[c.ca ? "root" : "leaf"].der), 0);
    ASSERT_TRUE(again);
    ASSERT_TRUE(c.remove(again->id));
    EXPECT_EQ(Count(c.table), 0);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"证书(" + cn + ")移入回收站", "证书(" + cn + ")从回收站恢复",
                                                 "证书(" + cn + ")移入回收站", "清空回收站(证书列表)",
                                                 "证书(" + cn + ")从回收站删除"}));
  }
}

// Both roots are saved with saveCert and land in ca_certs, so GetCertList only ever sees the two
// end-entity rows. With sorting by common_name ascending, client.example comes before
// server.example.
TEST_F(CertsTest, ListsFilterByUsageStatusKeyAndAlgorithm) {
  Issue("root", "List Root", "", "ca", "rsa");
  Issue("ecroot", "List EC Root", "", "ca");
  auto server = Issue("server", "server.example", "root", "server", "rsa");
  auto client = Issue("client", "client.example", "ecroot", "client");
  StoreKey(issued_["root"].key_pem);
  StoreKey(issued_["ecroot"].key_pem);
  StoreKey(server.key_pem);
  StoreKey(client.key_pem);
  for (const char* name : {"root", "ecroot", "server", "client"}) ASSERT_TRUE(saveCert(Parse(issued_[name].der), 0));

  struct Case {
    int64_t mask;
    std::vector<std::string> names;
  };
  // Traced against this PKI: mask 63 returns both rows, 2 only the server-auth row, 4 only the
  // client-auth row, and 16 none; count always equals the number of names returned.
  for (const Case& c : std::vector<Case>{{63, {"client.example", "server.example"}},
                                         {2, {"server.example"}},
                                         {4, {"client.example"}},
                                         {16, {}}}) {
    SCOPED_TRACE(c.mask);
    auto list = GetCertList(1, 10, c.mask, "", "common_name", "asc");
    ASSERT_TRUE(list) << list.error().message();
    std::vector<std::string> names;
    for (const auto& s : list->certs) names.push_back(s.common_name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(list->count, static_cast<int64_t>(c.names.size()));
  }
  // The mask does not filter CA lists; the search does (with a space, so no
  // hexadecimal hash can match it).
  auto cas = GetCACertList(1, 10, 16, "EC Root", "id", "asc");
  // The EC root is self-signed and its key was stored, so it is reported as root, CA and having a
  // private key.
  ASSERT_TRUE(cas);
  ASSERT_EQ(cas->certs.size(), 1u);
  EXPECT_EQ(cas->certs[0].common_name, "List EC Root");
  EXPECT_TRUE(cas->certs[0].is_ca);
  EXPECT_TRUE(cas->certs[0].is_root);
  EXPECT_TRUE(cas->certs[0].private_key_exist);

  // Only CA rows with a stored key of the given algorithm count: the RSA root matches "RSA", and
  // "SM2" gives an empty list with count 0 rather than an error.
  auto rsa = GetExistKeyCACert("RSA");
  ASSERT_TRUE(rsa);
  ASSERT_EQ(rsa->count, 1);
  EXPECT_EQ(rsa->certs[0].common_name, "List Root");
  auto none = GetExistKeyCACert("SM2");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->count, 0);
  EXPECT_TRUE(none->certs.empty());

  // Signing list: RSA only, end-entity rows before CA rows.
  auto sign = GetAllSignCerts();
  ASSERT_TRUE(sign) << sign.error().message();
  ASSERT_EQ(sign->count, 2);
  EXPECT_EQ(sign->certs[0].common_name, "server.example");
  EXPECT_EQ(sign->certs[1].common_name, "List Root");

  // The key linked to the first end-entity row belongs to no other certificate, so its list has
  // one entry.
  auto of_key = GetCertListOfKey(CertRow(1).key_id, 1, 10);
  ASSERT_TRUE(of_key);
  EXPECT_EQ(of_key->count, 1);

  // ordered_json keeps the serializer's field order, and the test pins that order for summary
  // entries, so reordering or adding fields changes this expectation.
  nlohmann::ordered_json j = *sign;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j["certs"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "hash", "tags", "common_name", "sans", "not_before", "not_after",
                                            "issuer", "private_key_exist", "access_count", "last_cert_id",
                                            "create_at", "expire", "is_test", "is_root", "is_sm2", "is_ca"}));
}

// A BrandName set on the parsed certificate before saving is stored and shown in the detail.
// pub_len reads "256 bits" for the P-256 key.
TEST_F(CertsTest, DetailShowsStoredBrandAndCloneReusesKeyOnlyWhenAsked) {
  Issue("root", "Detail Root", "", "ca");
  auto leaf = Issue("leaf", "detail.example", "root", "server");
  int64_t key_id = StoreKey(leaf.key_pem);
  auto cert = Parse(leaf.der);
  cert.BrandName = "Order Brand";
  auto saved = saveCert(cert, 0);
  ASSERT_TRUE(saved);

  auto detail = GetCertDetail(saved->id, false);
  ASSERT_TRUE(detail) << detail.error().message();
  nlohmann::ordered_json j = *detail;
  EXPECT_EQ(j["brand_name"], "Order Brand");
  EXPECT_EQ(j["pub_len"], "256 bits");
  EXPECT_EQ(j["private_key_exist"], true);
  EXPECT_EQ(j["key_id"], key_id);
  EXPECT_EQ(j["sha1"], cert.SHA1);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Only the last 17 keys are pinned, with "subject" first; any fields between them may vary.
  ASSERT_GE(keys.size(), 17u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 17, keys.end()),
            (std::vector<std::string>{"id", "not_before", "not_after", "pub_len", "sign_algo", "brand_name",
                                      "cert_type", "key_usage", "ext_key_usage", "key_id", "access_at",
                                      "access_count", "last_cert_id", "create_at", "tag", "is_test",
                                      "private_key_exist"}));
  EXPECT_EQ(keys.front(), "subject");
  // Reading the detail with false leaves access_count at 0, while passing true for the same id
  // fails with ErrRowNotFound.
  EXPECT_EQ(CertRow(saved->id).access_count, 0);
  EXPECT_TRUE(base::Is(GetCertDetail(saved->id, true).error(), model::ErrRowNotFound));

  // CertClone copies the request fields from the stored certificate; the SAN is host.example
  // because Issue uses it for names that do not start with '*'. priv_key_id is the linked key only
  // when reuse is true, else 0.
  for (bool reuse : {false, true}) {
    auto m = CertClone(saved->id, reuse);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->common_name, "detail.example");
    EXPECT_EQ(m->sans, std::vector<std::string>{"host.example"});
    EXPECT_EQ(m->key_algo, "ECDSA");
    EXPECT_EQ(m->key_strength, 256);
    EXPECT_FALSE(m->ocsp_must_staple);
    EXPECT_EQ(m->cert_id, saved->id);
    EXPECT_EQ(m->priv_key_id, reuse ? key_id : 0);
  }
}

// ---- Chains ---------------------------------------------------------------------

TEST_F(CertsTest, TestChainWalkOverStoredCAs) {
  Issue("root", "Walk Root", "", "ca");
  Issue("int", "Walk Inter", "root", "ca");
  Issue("server", "server.walk", "int", "server");
  Issue("client", "client.walk", "int", "client");
  Issue("direct", "direct.walk", "root", "server");
  std::string parent = "int";
  for (int i = 1; i <= 5; ++i) {
    std::string name = "c" + std::to_string(i);
    Issue(name, "Walk CA " + std::to_string(i), parent, "ca");
    parent = name;
  }
  Issue("deep", "deep.walk", "c5", "server");
  for (const char* ca : {"root", "int", "c1", "c2", "c3", "c4", "c5"}) {
    ASSERT_TRUE(InsertCACertToDB(Parse(issued_[ca].der)));
  }
  auto x509 = [&](const std::string& name) { return *ParseX509(issued_[name].der); };
  struct Case {
    std::string leaf;
    bool include_root;
    std::vector<std::string> want;
  };
  // As the cases show, the root is left out for the server leaves when include_root is false but
  // kept for the client leaf and for "int". The deep leaf stops after four CAs, c5 down to c2, so
  // c1, the intermediate and the root are never reached.
  const std::vector<Case> cases = {
      {"server", false, {"Walk Inter"}},
      {"server", true, {"Walk Inter", "Walk Root"}},
      {"client", false, {"Walk Inter", "Walk Root"}},
      {"direct", false, {}},
      {"direct", true, {"Walk Root"}},
      {"int", false, {"Walk Root"}},
      {"deep", true, {"Walk CA 5", "Walk CA 4", "Walk CA 3", "Walk CA 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leaf + (c.include_root ? " with root" : ""));
    auto chain = FetchCertChain(x509(c.leaf).get(), true, c.include_root);
    ASSERT_TRUE(chain) << chain.error().message();
    std::vector<std::string> names;
    for (const auto& x : *chain) names.push_back(CommonNameOf(x.get()));
    EXPECT_EQ(names, c.want);
  }
  // An intermediate in the trash ends the walk quietly.
  ASSERT_TRUE(DeleteCACert(2));
  auto chain = FetchCertChain(x509("server").get(), true, true);
  ASSERT_TRUE(chain);
  EXPECT_TRUE(chain->empty());
  // SM2 walks look at SM2 rows only; non-test SM2 chains are empty.
  auto sm2 = FetchSM2CertChain(x509("client").get(), false);
  ASSERT_TRUE(sm2);
  EXPECT_TRUE(sm2->empty());
}

// Overwriting the root row's stored certificate makes the walk fail at that row, yet the partial
// output still holds the intermediate found before it.
TEST_F(CertsTest, BrokenIssuerRowKeepsTheChainFoundBeforeIt) {
  Issue("root", "Broken Root", "", "ca");
  auto inter = Issue("int", "Broken Inter", "root", "ca");
  auto leaf = Issue("leaf", "broken.example", "int", "server");
  auto root_row = InsertCACertToDB(Parse(issued_["root"].der));
  ASSERT_TRUE(root_row);
  ASSERT_TRUE(InsertCACertToDB(Parse(inter.der)));
  model::CACert broken = CARow(root_row->id);
  broken.public_key = "not a certificate";
  ASSERT_TRUE(model::Save(broken));

  CertChain partial;
  auto chain = FetchCertChain(ParseX509(leaf.der)->get(), true, true, &partial);
  ASSERT_FALSE(chain);
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(CommonNameOf(partial[0].get()), "Broken Inter");

  // Deployment PEM goes on with the part found.
  auto saved = saveCert(Parse(leaf.der), 0);
  ASSERT_TRUE(saved);
  model::Cert row = CertRow(saved->id);
  row.is_test = true;
  ASSERT_TRUE(model::Save(row));
  auto pem = ExportChainAndKey(saved->id);
  ASSERT_TRUE(pem) << pem.error().message();
  EXPECT_EQ(pem->chain, leaf.pem + inter.pem);
}

// Without a stored key the installation bundle fails with ErrRowNotFound, but the deployment
// export still works with an empty key. Once the key is saved, Cert holds leaf, intermediate and
// root, and Chain holds the two CAs. InstallCert relies on this order, taking Cert.front() as the
// certificate and the rest as CAs.
TEST_F(CertsTest, InstallationBundleAndDeploymentPEM) {
  auto root = Issue("root", "Bundle Root", "", "ca");
  auto inter = Issue("int", "Bundle Inter", "root", "ca");
  auto leaf = Issue("leaf", "deploy.example", "int", "server");
  ASSERT_TRUE(InsertCACertToDB(Parse(root.der)));
  ASSERT_TRUE(InsertCACertToDB(Parse(inter.der)));
  auto saved = saveCert(Parse(leaf.der), 0);
  ASSERT_TRUE(saved);

  // Without key: no bundle, but the deployment PEM has the chain from the brand store.
  EXPECT_TRUE(base::Is(GetCertChainAndPrivateKey(saved->id, false).error(), model::ErrRowNotFound));
  auto no_key = ExportChainAndKey(saved->id);
  ASSERT_TRUE(no_key) << no_key.error().message();
  EXPECT_TRUE(no_key->key.empty());
  EXPECT_EQ(no_key->chain, leaf.pem + inter.pem + root.pem);  // the brand store's chain ends at the root

  auto key = KeyRecord(leaf.key_pem);
  ASSERT_TRUE(savePrivateKey(key, true));
  auto bundle = GetCertChainAndPrivateKey(saved->id, false);
  ASSERT_TRUE(bundle) << bundle.error().message();
  ASSERT_EQ(bundle->Cert.size(), 3u);
  EXPECT_EQ(CommonNameOf(bundle->Cert[2].get()), "Bundle Root");
  EXPECT_EQ(bundle->Chain.size(), 2u);
  EXPECT_FALSE(bundle->PrivateKey.empty());

  // openssl checks that the exported key's public key matches the first certificate in the
  // exported chain, and that this certificate verifies against the root file with the exported
  // chain as untrusted intermediates.
  auto with_key = ExportChainAndKey(saved->id);
  ASSERT_TRUE(with_key);
  EXPECT_NE(with_key->key.find("BEGIN EC PRIVATE KEY"), std::string::npos);
  // The key written out belongs to the certificate (checked by openssl).
  auto pub_of_key = Openssl("pkey -pubout -in " + WriteFile("out.key", with_key->key));
  auto pub_of_cert = Openssl("x509 -noout -pubkey -in " + WriteFile("out.pem", with_key->chain));
  EXPECT_EQ(pub_of_key.status, 0);
  EXPECT_EQ(pub_of_key.out, pub_of_cert.out);
  EXPECT_EQ(Openssl("verify -CAfile " + Path("root.pem") + " -untrusted " + WriteFile("chain.pem", with_key->chain) +
                    " " + Path("out.pem"))
                .status,
            0);
}

}  // namespace
}  // namespace tlcore
