// Stores certificates into the keystore of a data folder through the
// keystore core, as the whole-program tests and the list benchmark need
// them. It opens the keystore with the default master password, so the
// server may run on the same folder at the same time.
//
//   cert_seed store <file>...   each file: PEM certificates (leaf first,
//                               then its chain) and optionally its key;
//                               prints the stored leaf's row id per file
//   cert_seed bench <count>     <count> generated ECDSA server, e-mail and
//                               code-signing certificates of one CA
//
// Settings: TL_DB_PATH and TL_RESOURCE_PATH as for the server.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "codes/codes.h"
#include "config/config.h"
#include "internal/tlcore/cert.h"
#include "internal/tlcore/config.h"
#include "internal/tlcore/db.h"
#include "internal/tlcore/model.h"
#include "model/db.h"
#include "pkg/helper/certutil/cert.h"
#include "pkg/helper/certutil/convert.h"
#include "pkg/helper/certutil/provider.h"

namespace {

// Sets up the keystore and then seeds it in one of two ways. main runs the code tables, crypto
// providers, config and database setup, unlocks the keystore with the default password, and then
// dispatches on the command. Store parses each PEM file into a certificate/key pair and saves it.
// It then prints a row id, either the one returned directly or one found afterwards by SHA1 hash.
// Bench builds one self-signed CA with Make, then issues and inserts leaves in batched
// transactions; Fail reports every error and gives the exit code.
int Fail(const std::string& what) {
  std::cerr << "cert_seed: " << what << "\n";
  return 1;
}

// A file that cannot be opened yields an empty string rather than an error, so the failure only
// shows up when the PEM is parsed.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int Store(int argc, char** argv) {
  // argv[1] is the command, so files start at index 2. The first failing file returns 1, but files
  // stored before it stay in the database.
  for (int i = 2; i < argc; ++i) {
    certutil::CertConverter conv;
    conv.SrcFormat = "pem";
    conv.Files.push_back({argv[i], ReadFile(argv[i])});
    auto pair = conv.ParsePem();
    if (!pair) return Fail(std::string(argv[i]) + ": " + pair.error().message());
    if (!pair->Cert) return Fail(std::string(argv[i]) + ": no certificate");
    // Only a CA that has a key and no chain takes this path, which returns its id directly. A lone
    // CA without a key falls through to the generic insert below.
    if (pair->Cert->IsCA && pair->Chain.empty()) {
      // A CA alone: stored in the CA table with its key.
      if (pair->Key) {
        auto id = tlcore::saveCertKeyPair(*pair->Cert, *pair->Key);
        if (!id) return Fail(std::string(argv[i]) + ": " + id.error().message());
        std::cout << "id:" << *id << "\n";
        continue;
      }
    }
    // InsertCertKeyToDB gives no row id. The id is therefore looked up by SHA1 hash in the CA or
    // certificate table, chosen by IsCA, and the first match is taken.
    if (auto st = tlcore::InsertCertKeyToDB(*pair); !st) return Fail(std::string(argv[i]) + ": " + st.error().message());
    const bool ca = pair->Cert->IsCA;
    model::Values args{std::string(pair->Cert->SHA1)};
    int64_t id = 0;
    if (ca) {
      auto rows = model::FindWhere<model::CACert>("hash = ?", args);
      if (!rows || rows->empty()) return Fail("stored CA not found");
      id = rows->front().id;
    } else {
      auto rows = model::FindWhere<model::Cert>("hash = ?", args);
      if (!rows || rows->empty()) return Fail("stored certificate not found");
      id = rows->front().id;
    }
    std::cout << "id:" << id << "\n";
  }
  return 0;
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The issuer goes into the context so that authority key identifiers can be read from its
  // subject key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate self-signed, with its issuer name equal to its subject. A
// null eku makes a CA; otherwise it makes a leaf carrying that extended usage and a DNS name equal
// to cn.
Cert Make(const std::string& cn, long serial, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long days,
          const char* eku) {
  Cert cert(X509_new(), X509_free);
  // Version is zero-based, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // notBefore is one hour in the past, and notAfter is days times 86400 seconds ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509* iss = issuer ? issuer : cert.get();
  AddExt(cert.get(), iss, NID_subject_key_identifier, "hash");
  if (eku == nullptr) {
    AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), iss, NID_authority_key_identifier, "keyid");
    AddExt(cert.get(), iss, NID_basic_constraints, "CA:FALSE");
    AddExt(cert.get(), iss, NID_key_usage, "digitalSignature");
    AddExt(cert.get(), iss, NID_ext_key_usage, eku);
    AddExt(cert.get(), iss, NID_subject_alt_name, ("DNS:" + cn).c_str());
  }
  X509_sign(cert.get(), issuer_key, EVP_sha256());
  return cert;
}

std::string Der(X509* cert) {
  unsigned char* out = nullptr;
  // Because out starts null, i2d_X509 allocates the buffer, which is copied and then released with
  // OPENSSL_free.
  int n = i2d_X509(cert, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

int Bench(long count) {
  PKey ca_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  // All leaves share this single key, so only two key generations happen whatever the count.
  PKey leaf_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Cert ca = Make("Bench Root CA", 1, ca_key.get(), nullptr, ca_key.get(), 3650, nullptr);
  const char* ekus[] = {"serverAuth", "emailProtection", "codeSigning", "serverAuth,clientAuth"};
  if (auto st = model::Exec("BEGIN"); !st) return Fail(st.error().message());
  for (long i = 0; i < count; ++i) {
    // Serials start at 100 to stay clear of the CA's serial 1, and validity ranges from 30 to 729
    // days. For example, i=701 gives serial 801, 31 days and ekus[1], emailProtection.
    Cert leaf = Make("host-" + std::to_string(i) + ".bench.example", 100 + i, leaf_key.get(), ca.get(), ca_key.get(),
                     30 + i % 700, ekus[i % 4]);
    // Round-tripping through DER sends the generated leaves through the same parser as real
    // certificates.
    auto parsed = certutil::ParseCertificate(Der(leaf.get()));
    if (!parsed) return Fail(parsed.error().message());
    if (auto saved = tlcore::InsertCertToDB(*parsed, "", "", ""); !saved) return Fail(saved.error().message());
    // Inserts are committed every 5000 rows and a new transaction is opened straight away, so the
    // final COMMIT always has one open. A count of 12000 commits after rows 5000, 10000 and 12000.
    if ((i + 1) % 5000 == 0) {
      if (auto st = model::Exec("COMMIT"); !st) return Fail(st.error().message());
      if (auto st = model::Exec("BEGIN"); !st) return Fail(st.error().message());
    }
  }
  if (auto st = model::Exec("COMMIT"); !st) return Fail(st.error().message());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Both commands need a third argument, so the check comes before any setup.
  if (argc < 3) return Fail("usage: cert_seed store <file>... | cert_seed bench <count>");
  codes::Init();
  tlcore::InitTables();
  if (auto st = certutil::LoadProviders(); !st) return Fail(st.error().message());
  config::Init();
  if (auto st = tlcore::InitDB(config::DBPath()); !st) return Fail(st.error().message());
  // Unlocking happens before either command, because both of them write keystore rows.
  if (auto st = tlcore::VerifyPwd(config::DefaultPassword()); !st) return Fail(st.error().message());
  const std::string cmd = argv[1];
  if (cmd == "store") return Store(argc, argv);
  if (cmd == "bench") return Bench(std::stol(argv[2]));
  return Fail("unknown command " + cmd);
}
