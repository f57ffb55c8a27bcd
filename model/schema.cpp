/*
 * Declares the column layout of each keystore and local-configuration record, and brings an SQLite
 * file up to that layout. Each TableOf specialization builds its Table once, in a function-local
 * static, pairing each column definition with the record field it maps to. Column order in that
 * list is the order ToValues writes and FromValues reads. KeystoreTables and LocalConfigTables
 * collect the TableInfo parts for AutoMigrateAll, which runs AutoMigrate per table inside one
 * transaction, creating missing tables or appending missing columns.
 */
#include "model/schema.h"

#include <fmt/format.h>

#include <cctype>
#include <set>

namespace model {

// Column helpers: the field of R named like the column.
#define TL_COL(name, kind) \
  Column<R> { ColumnDef{#name, Kind::kind, false, {}}, &R::name }
// A unique column is always text. SQLite refuses ALTER TABLE ADD COLUMN with UNIQUE, so these
// columns only appear when the whole table is created.
#define TL_UNIQUE(name) \
  Column<R> { ColumnDef{#name, Kind::kText, true, {}}, &R::name }
// The kId kind makes ColumnSQL emit PRIMARY KEY AUTOINCREMENT, and as the first column it sets
// has_id, which Id and SetId depend on.
#define TL_ID TL_COL(id, kId)
// An insert that omits create_at gets the insert's local time from the column default.
#define TL_CREATE_AT \
  Column<R> { ColumnDef{"create_at", Kind::kTime, false, kNowDefault}, &R::create_at }

template <>
const Table<Config>& TableOf<Config>() {
  using R = Config;
  // configs has no id column, so has_id is false and Id returns 0. The theme default is a quoted
  // SQL literal, so an insert that omits theme stores light.
  static const Table<R> t("configs",
                          {TL_COL(version, kInt), TL_COL(uuid, kText), TL_COL(encrypted_master_key, kText),
                           TL_COL(encrypted_cycle_key, kText), TL_COL(salt, kText),
                           TL_COL(password_tip, kText), TL_COL(show_cert_apply_menu, kBool),
                           TL_COL(encrypt_recover_key, kText), TL_COL(encrypt_recover_salt, kText),
                           Column<R>{ColumnDef{"theme", Kind::kText, false, "'light'"}, &R::theme},
                           TL_CREATE_AT});
  return t;
}

template <>
const Table<Log>& TableOf<Log>() {
  using R = Log;
  static const Table<R> t("logs", {TL_ID, TL_COL(info, kText), TL_CREATE_AT});
  return t;
}

template <>
const Table<Key>& TableOf<Key>() {
  using R = Key;
  // create_at sits between status and key_type, and ToValues and FromValues follow this position,
  // not field order in Key.
  static const Table<R> t("keys", {TL_ID, TL_COL(tags, kText), TL_COL(key_hash, kText),
                                   TL_COL(salt, kBlob), TL_COL(private_key, kBlob),
                                   TL_COL(ext_type, kText), TL_COL(ext_info, kText),
                                   TL_COL(access_at, kTime), TL_COL(status, kInt), TL_CREATE_AT,
                                   TL_COL(key_type, kText), TL_COL(info, kText)});
  return t;
}

template <>
const Table<Cert>& TableOf<Cert>() {
  using R = Cert;
  // Only hash is UNIQUE here. In csrs the hash column is plain text.
  static const Table<R> t(
      "certs",
      {TL_ID, TL_UNIQUE(hash), TL_COL(tags, kText), TL_COL(common_name, kText), TL_COL(sans, kText),
       TL_COL(not_before, kTime), TL_COL(not_after, kTime), TL_COL(issuer, kText),
       TL_COL(public_key, kBlob), TL_COL(brand_name, kText), TL_COL(key_id, kInt),
       TL_COL(csr_id, kInt), TL_COL(status, kInt), TL_COL(access_at, kTime),
       TL_COL(access_count, kInt), TL_COL(is_test, kBool), TL_COL(is_gm_cert, kBool),
       TL_COL(usage_type, kInt), TL_CREATE_AT, TL_COL(chain, kText), TL_COL(gm_enc_key, kText),
       TL_COL(gm_enc_cert, kText), TL_COL(related_csr, kInt), TL_COL(last_cert_id, kInt),
       TL_COL(source_from, kText)});
  return t;
}

template <>
const Table<CACert>& TableOf<CACert>() {
  using R = CACert;
  static const Table<R> t(
      "ca_certs",
      {TL_ID, TL_UNIQUE(hash), TL_COL(subject_key_id, kText), TL_COL(tags, kText),
       TL_COL(common_name, kText), TL_COL(sans, kText), TL_COL(pub_algo, kText),
       TL_COL(not_before, kTime), TL_COL(not_after, kTime), TL_COL(issuer, kText),
       TL_COL(public_key, kBlob), TL_COL(key_id, kInt), TL_COL(status, kInt),
       TL_COL(access_at, kTime), TL_COL(access_count, kInt), TL_COL(is_test, kBool),
       TL_COL(is_root, kBool), TL_COL(is_gm_cert, kBool), TL_COL(is_common_use, kBool),
       TL_COL(brand_name, kText), TL_COL(brand_group, kText), TL_COL(usage_type, kInt),
       TL_CREATE_AT});
  return t;
}

template <>
const Table<Account>& TableOf<Account>() {
  using R = Account;
  static const Table<R> t("accounts", {TL_ID, TL_COL(info, kText), TL_COL(account, kText),
                                       TL_COL(access_at, kTime), TL_COL(access_count, kInt),
                                       TL_COL(key_id, kInt), TL_COL(status, kInt), TL_CREATE_AT});
  return t;
}

template <>
const Table<Order>& TableOf<Order>() {
  using R = Order;
  static const Table<R> t(
      "orders", {TL_ID, TL_COL(order_id, kText), TL_COL(brand, kText), TL_COL(common_name, kText),
                 TL_COL(sans, kText), TL_COL(order_status, kInt), TL_COL(csr, kText),
                 TL_COL(key_id, kInt), TL_COL(auth_info, kText), TL_COL(auth_type, kText),
                 TL_COL(cert_id, kInt), TL_COL(csr_id, kInt), TL_COL(status, kInt),
                 TL_COL(product_id, kText), TL_COL(order_info, kText), TL_COL(is_acme, kBool),
                 TL_CREATE_AT});
  return t;
}

template <>
const Table<AcmeConfig>& TableOf<AcmeConfig>() {
  using R = AcmeConfig;
  // The column is named default, an SQL keyword, and maps to is_default. ColumnSQL passes the name
  // through Quote, so it can be declared.
  static const Table<R> t(
      "acme_configs",
      {TL_ID, TL_COL(version, kText), TL_COL(name, kText), TL_COL(brand_name, kText),
       TL_COL(provider, kText), TL_COL(dir_url, kText), TL_COL(authz, kText),
       Column<R>{ColumnDef{"default", Kind::kBool, false, {}}, &R::is_default}, TL_COL(build_in, kBool),
       TL_CREATE_AT});
  return t;
}

template <>
const Table<TokenCert>& TableOf<TokenCert>() {
  using R = TokenCert;
  static const Table<R> t(
      "token_certs",
      {TL_ID, TL_UNIQUE(token), TL_COL(cert_id, kInt), TL_COL(cert_hash, kText),
       TL_COL(site_name, kText), TL_COL(ip_addr, kText), TL_COL(port, kText),
       TL_COL(host_name, kText), TL_COL(expired_at, kTime), TL_COL(access_at, kTime),
       TL_COL(access_count, kInt), TL_COL(access_info, kText), TL_CREATE_AT});
  return t;
}

template <>
const Table<CSR>& TableOf<CSR>() {
  using R = CSR;
  static const Table<R> t(
      "csrs", {TL_ID, TL_COL(hash, kText), TL_COL(common_name, kText), TL_COL(sans, kText),
               TL_COL(source_from, kText), TL_COL(comment, kText), TL_COL(raw, kBlob),
               TL_COL(is_sm2, kBool), TL_COL(key_id, kInt), TL_COL(issue_status, kInt),
               TL_COL(issue_msg, kText), TL_COL(cert_id, kInt), TL_COL(one_click_apply_info, kBlob),
               TL_COL(status, kInt), TL_COL(access_at, kTime), TL_COL(access_count, kInt),
               TL_CREATE_AT});
  return t;
}

template <>
const Table<SSH>& TableOf<SSH>() {
  using R = SSH;
  // The table name comes from SSH::TableName, so any code using that function names the same
  // table.
  static const Table<R> t(
      SSH::TableName(),
      {TL_ID, TL_COL(tags, kText), TL_COL(user_name, kText), TL_COL(host, kText),
       TL_COL(port, kText), TL_COL(auth_type, kText), TL_COL(server_type, kText),
       TL_COL(cert_path, kText), TL_COL(key_path, kText), TL_COL(reload, kText),
       TL_COL(ssh_key_id, kInt), TL_COL(pass_id, kInt), TL_COL(status, kInt),
       TL_COL(access_at, kTime), TL_CREATE_AT});
  return t;
}

template <>
const Table<RecentDB>& TableOf<RecentDB>() {
  using R = RecentDB;
  // RecentDB::exist has no column, so ToValues and FromValues never touch it.
  static const Table<R> t("recent_dbs", {TL_ID, TL_COL(name, kText), TL_COL(path, kText),
                                         TL_COL(master, kBool), TL_COL(last_open, kTime),
                                         TL_CREATE_AT});
  return t;
}

template <>
const Table<LocalConfig>& TableOf<LocalConfig>() {
  using R = LocalConfig;
  static const Table<R> t("local_configs", {TL_COL(version, kInt), TL_COL(uuid, kText),
                                            TL_COL(language, kText), TL_CREATE_AT});
  return t;
}

#undef TL_COL
#undef TL_UNIQUE
#undef TL_ID
#undef TL_CREATE_AT

// The pointers refer to the function-local statics inside each TableOf, which live until program
// exit. The order here is the order AutoMigrateAll creates the tables.
const std::vector<const TableInfo*>& KeystoreTables() {
  static const std::vector<const TableInfo*> tables = {
      &TableOf<Config>().info,     &TableOf<Log>().info,        &TableOf<Key>().info,
      &TableOf<Cert>().info,       &TableOf<CACert>().info,     &TableOf<Account>().info,
      &TableOf<Order>().info,      &TableOf<AcmeConfig>().info, &TableOf<TokenCert>().info,
      &TableOf<CSR>().info,        &TableOf<SSH>().info};
  return tables;
}

const std::vector<const TableInfo*>& LocalConfigTables() {
  static const std::vector<const TableInfo*> tables = {&TableOf<RecentDB>().info,
                                                       &TableOf<LocalConfig>().info};
  return tables;
}

std::string_view DeclaredType(Kind kind) {
  switch (kind) {
    case Kind::kId:
    case Kind::kInt: return "integer";
    case Kind::kText: return "varchar(255)";
    case Kind::kBool: return "bool";
    case Kind::kTime: return "datetime";
    case Kind::kBlob: return "blob";
  }
  // Reached only for a Kind value outside the enumerators, which gets no declared type.
  return "";
}

namespace {

// Builds one column clause. For example, id gives the quoted name plus integer PRIMARY KEY
// AUTOINCREMENT, and create_at gives the quoted name plus datetime DEFAULT followed by
// kNowDefault.
std::string ColumnSQL(const ColumnDef& c) {
  std::string sql = Quote(c.name) + " " + std::string(DeclaredType(c.kind));
  if (c.kind == Kind::kId) sql += " PRIMARY KEY AUTOINCREMENT";
  if (c.unique) sql += " UNIQUE";
  if (!c.dflt.empty()) sql += " DEFAULT " + std::string(c.dflt);
  return sql;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

base::Status AutoMigrate(Conn& conn, const TableInfo& table) {
  std::set<std::string> existing;  // SQLite column names compare without case
  // The table name is bound as a parameter. A missing table yields no rows, which is the create
  // path below.
  TL_RETURN_IF_ERROR(conn.Query("SELECT name FROM pragma_table_info(?)", {table.name},
                                [&](const Stmt& s) { existing.insert(Lower(s.Column(0, ReadAs::kText).AsBytes())); }));
  // No columns means no table, so the whole table is declared at once, including UNIQUE columns
  // and non-constant defaults.
  if (existing.empty()) {
    std::string sql = "CREATE TABLE " + Quote(table.name) + " (";
    for (size_t i = 0; i < table.columns.size(); ++i) {
      if (i > 0) sql += ", ";
      sql += ColumnSQL(table.columns[i]);
    }
    sql += ")";
    return conn.Exec(sql);
  }
  base::Status first;
  for (const ColumnDef& c : table.columns) {
    // Names are compared lowercased on both sides, so an existing Create_At counts as create_at.
    if (existing.contains(Lower(c.name))) continue;
    base::Status st = conn.Exec("ALTER TABLE " + Quote(table.name) + " ADD COLUMN " + ColumnSQL(c));
    // Only the first failure is kept: once first holds an error it no longer tests true. The loop
    // goes on, so later columns are still added.
    if (!st && first) first = st;
  }
  return first;
}

base::Status AutoMigrateAll(Conn& conn, const std::vector<const TableInfo*>& tables) {
  // If BEGIN fails, nothing is migrated and that error is returned.
  TL_RETURN_IF_ERROR(conn.Exec("BEGIN"));
  base::Status first;
  for (const TableInfo* t : tables) {
    base::Status st = AutoMigrate(conn, *t);
    // The failure is wrapped with the table name, and the remaining tables are still tried.
    if (!st && first) first = base::Fail("table " + std::string(t->name), st.error());
  }
  // COMMIT runs even after a table failed, so the tables and columns that did migrate are kept.
  base::Status commit = conn.Exec("COMMIT");
  if (!commit) {
    (void)conn.Exec("ROLLBACK");
    return commit;
  }
  return first;
}

std::string String(const Log& log) {
  // For id 7 and info opened, this gives 7, a dot, the display form of create_at, a comma, opened,
  // and a newline.
  return fmt::format("{}.{},{}\n", log.id, base::FormatDisplay(log.create_at), log.info);
}

}  // namespace model
