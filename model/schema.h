// The records of the keystore and of the local configuration database, and
// the descriptor of each table: column names, declared types, defaults and
// order, from which tables are created and rows are mapped.
//
// Keystore tables, in creation order: configs, logs, keys, certs, ca_certs,
// accounts, orders, acme_configs, token_certs, csrs, sshs. Local configuration
// tables: recent_dbs, local_configs.
//
// Conventions of the stored values:
//   integer columns      int64_t
//   varchar(255)         std::string; the length is not enforced and some
//                        columns hold raw bytes (zero bytes included)
//   bool                 stored as 1 or 0
//   datetime             base::Time, stored as text (base::FormatStored);
//                        a text that is no accepted form reads as zero time
//   blob                 std::string; empty may be stored as NULL
// A NULL in any column (a column added to an older file) reads as the zero
// value. Columns are always addressed by name.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "model/sqlite.h"
#include "pkg/base/times.h"

namespace model {

// ---- Records -------------------------------------------------------------

// configs: the keystore's own settings; one row once the keystore is in use.
struct Config {
  int64_t version = 0;
  std::string uuid;
  std::string encrypted_master_key;  // raw bytes
  std::string encrypted_cycle_key;
  std::string salt;  // raw bytes
  std::string password_tip;
  bool show_cert_apply_menu = false;
  std::string encrypt_recover_key;   // raw bytes
  std::string encrypt_recover_salt;  // raw bytes
  std::string theme;                 // "light" when inserted empty
  base::Time create_at;
};

// logs: the activity log.
struct Log {
  int64_t id = 0;
  std::string info;
  base::Time create_at;
};

// keys: every stored secret.
struct Key {
  int64_t id = 0;
  std::string tags;
  std::string key_hash;
  std::string salt;         // blob
  std::string private_key;  // blob
  std::string ext_type;
  std::string ext_info;
  base::Time access_at;
  int64_t status = 0;
  base::Time create_at;
  std::string key_type;
  std::string info;
};

// certs: end-entity certificates.
struct Cert {
  int64_t id = 0;
  std::string hash;  // UNIQUE
  std::string tags;
  std::string common_name;
  std::string sans;
  base::Time not_before;
  base::Time not_after;
  std::string issuer;
  std::string public_key;  // blob: the whole certificate in DER
  std::string brand_name;
  int64_t key_id = 0;
  int64_t csr_id = 0;
  int64_t status = 0;
  base::Time access_at;
  int64_t access_count = 0;
  bool is_test = false;
  bool is_gm_cert = false;
  int64_t usage_type = 0;
  base::Time create_at;
  std::string chain;
  std::string gm_enc_key;
  std::string gm_enc_cert;
  int64_t related_csr = 0;
  int64_t last_cert_id = 0;
  std::string source_from;
};

// ca_certs: CA certificates.
struct CACert {
  int64_t id = 0;
  std::string hash;  // UNIQUE
  std::string subject_key_id;
  std::string tags;
  std::string common_name;
  std::string sans;
  std::string pub_algo;
  base::Time not_before;
  base::Time not_after;
  std::string issuer;
  std::string public_key;  // blob
  int64_t key_id = 0;
  int64_t status = 0;
  base::Time access_at;
  int64_t access_count = 0;
  bool is_test = false;
  bool is_root = false;
  bool is_gm_cert = false;
  bool is_common_use = false;
  std::string brand_name;
  std::string brand_group;
  int64_t usage_type = 0;
  base::Time create_at;
};

// accounts: saved accounts at cloud platforms and CAs.
struct Account {
  int64_t id = 0;
  std::string info;
  std::string account;
  base::Time access_at;
  int64_t access_count = 0;
  int64_t key_id = 0;
  int64_t status = 0;
  base::Time create_at;
};

// orders: certificate orders.
struct Order {
  int64_t id = 0;
  std::string order_id;
  std::string brand;
  std::string common_name;
  std::string sans;
  int64_t order_status = 0;
  std::string csr;
  int64_t key_id = 0;
  std::string auth_info;
  std::string auth_type;
  int64_t cert_id = 0;
  int64_t csr_id = 0;
  int64_t status = 0;
  std::string product_id;
  std::string order_info;
  bool is_acme = false;
  base::Time create_at;
};

// acme_configs: ACME directory configurations.
struct AcmeConfig {
  int64_t id = 0;
  std::string version;
  std::string name;
  std::string brand_name;
  std::string provider;
  std::string dir_url;
  std::string authz;
  bool is_default = false;  // column "default"
  bool build_in = false;
  base::Time create_at;
};

// token_certs: install tokens.
struct TokenCert {
  int64_t id = 0;
  std::string token;  // UNIQUE
  int64_t cert_id = 0;
  std::string cert_hash;
  std::string site_name;
  std::string ip_addr;
  std::string port;
  std::string host_name;
  base::Time expired_at;
  base::Time access_at;
  int64_t access_count = 0;
  std::string access_info;
  base::Time create_at;
};

// csrs: certificate signing requests.
struct CSR {
  int64_t id = 0;
  std::string hash;
  std::string common_name;
  std::string sans;
  std::string source_from;
  std::string comment;
  std::string raw;  // blob: DER
  bool is_sm2 = false;
  int64_t key_id = 0;
  int64_t issue_status = 0;
  std::string issue_msg;
  int64_t cert_id = 0;
  std::string one_click_apply_info;  // blob: JSON
  int64_t status = 0;
  base::Time access_at;
  int64_t access_count = 0;
  base::Time create_at;
};

// sshs: SSH deployment targets.
struct SSH {
  int64_t id = 0;
  std::string tags;
  std::string user_name;
  std::string host;
  std::string port;
  std::string auth_type;
  std::string server_type;
  std::string cert_path;
  std::string key_path;
  std::string reload;
  int64_t ssh_key_id = 0;
  int64_t pass_id = 0;
  int64_t status = 0;
  base::Time access_at;
  base::Time create_at;

  static std::string_view TableName() { return "sshs"; }
};

// recent_dbs (local configuration): keystores opened before.
struct RecentDB {
  int64_t id = 0;
  std::string name;
  std::string path;
  bool master = false;
  base::Time last_open;
  base::Time create_at;
  bool exist = false;  // not stored: whether the file is present
};

// local_configs (local configuration): the installation's settings; at most
// one row.
struct LocalConfig {
  int64_t version = 0;
  std::string uuid;
  std::string language;
  base::Time create_at;
};

// "%d.%v,%v\n": id, creation time as year-month-day hour:minute:second, text.
std::string String(const Log& log);

// ---- Table descriptors ---------------------------------------------------

enum class Kind { kId, kInt, kText, kBool, kTime, kBlob };

struct ColumnDef {
  std::string_view name;
  Kind kind;
  bool unique = false;
  std::string_view dflt;  // DEFAULT clause value, empty for none
};

struct TableInfo {
  std::string_view name;
  bool has_id;  // the first column is the row id
  std::vector<ColumnDef> columns;
};

// The declared type of a column, as CREATE TABLE writes it.
std::string_view DeclaredType(Kind kind);

// The default of every create_at column: the local time of the insert.
inline constexpr std::string_view kNowDefault = "(datetime(CURRENT_TIMESTAMP,'localtime'))";

template <class R>
using Member = std::variant<int64_t R::*, std::string R::*, bool R::*, base::Time R::*>;

template <class R>
struct Column {
  ColumnDef def;
  Member<R> member;
};

// A record type's table: names and types plus where each column lives in the
// record.
template <class R>
struct Table {
  TableInfo info;
  std::vector<Member<R>> members;

  Table(std::string_view name, std::initializer_list<Column<R>> columns) {
    info.name = name;
    for (const Column<R>& c : columns) {
      info.columns.push_back(c.def);
      members.push_back(c.member);
    }
    info.has_id = !info.columns.empty() && info.columns[0].kind == Kind::kId;
  }

  // The record's values in column order. Times go in their stored form.
  Values ToValues(const R& rec) const {
    Values out;
    out.reserve(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      const Kind kind = info.columns[i].kind;
      std::visit(
          [&](auto m) {
            const auto& field = rec.*m;
            using F = std::decay_t<decltype(field)>;
            if constexpr (std::is_same_v<F, std::string>) {
              if (kind == Kind::kBlob) out.emplace_back(Blob{field});
              else out.emplace_back(field);
            } else {
              out.emplace_back(field);
            }
          },
          members[i]);
    }
    return out;
  }

  // Reads values (in column order) into rec. NULL gives the zero value, or
  // leaves the field as it is when keep_on_null is set.
  void FromValues(const Values& values, R& rec, bool keep_on_null = false) const {
    for (size_t i = 0; i < members.size() && i < values.size(); ++i) {
      const Value& v = values[i];
      if (keep_on_null && v.IsNull()) continue;
      std::visit(
          [&](auto m) {
            auto& field = rec.*m;
            using F = std::decay_t<decltype(field)>;
            if constexpr (std::is_same_v<F, int64_t>) field = v.AsInt();
            else if constexpr (std::is_same_v<F, bool>) field = v.AsInt() != 0;
            else if constexpr (std::is_same_v<F, std::string>) field = v.AsBytes();
            else field = base::ParseTime(v.AsBytes()).value_or(base::Time());
          },
          members[i]);
    }
  }

  int64_t Id(const R& rec) const { return info.has_id ? rec.*std::get<int64_t R::*>(members[0]) : 0; }
  void SetId(R& rec, int64_t id) const {
    if (info.has_id) rec.*std::get<int64_t R::*>(members[0]) = id;
  }
};

// The descriptor of each record type.
template <class R>
const Table<R>& TableOf();
template <> const Table<Config>& TableOf<Config>();
template <> const Table<Log>& TableOf<Log>();
template <> const Table<Key>& TableOf<Key>();
template <> const Table<Cert>& TableOf<Cert>();
template <> const Table<CACert>& TableOf<CACert>();
template <> const Table<Account>& TableOf<Account>();
template <> const Table<Order>& TableOf<Order>();
template <> const Table<AcmeConfig>& TableOf<AcmeConfig>();
template <> const Table<TokenCert>& TableOf<TokenCert>();
template <> const Table<CSR>& TableOf<CSR>();
template <> const Table<SSH>& TableOf<SSH>();
template <> const Table<RecentDB>& TableOf<RecentDB>();
template <> const Table<LocalConfig>& TableOf<LocalConfig>();

// The eleven keystore tables in creation order.
const std::vector<const TableInfo*>& KeystoreTables();
// recent_dbs, then local_configs.
const std::vector<const TableInfo*>& LocalConfigTables();

// Creates the table when it is missing, else appends each declared column it
// lacks. A column SQLite refuses to add (a UNIQUE column, a non-constant
// default on a table with rows) is skipped and the next one tried; the first
// such failure is returned after all columns were tried.
base::Status AutoMigrate(Conn& conn, const TableInfo& table);

// AutoMigrate of each table in order, in one transaction; every table is
// tried, and the first failure is returned.
base::Status AutoMigrateAll(Conn& conn, const std::vector<const TableInfo*>& tables);

}  // namespace model
