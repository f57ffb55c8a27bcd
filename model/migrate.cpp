/*
 * Brings a keystore at schema version 1 to 4 up to 5 inside one transaction. MigrateDB reads the
 * configs row into a Config. RunSteps then applies, in order, each step above cfg.version; each
 * step raises cfg.version in memory and appends a line to done. It finally writes the changed
 * config columns back. The lines in done are logged only after a commit.
 */
#include "model/migrate.h"

#include <string>
#include <vector>

#include "model/db.h"
#include "model/local_config.h"
#include "pkg/base/log.h"
#include "pkg/helper/crypto.h"

namespace model {
namespace {

// Kept in two parts, as the versions that wrote such keystores did.
constexpr std::string_view kLegacyNonceHead = "Tessella";
constexpr std::string_view kLegacyNonceTail = "ck01";

// The kind a pre-version-3 row gets from its key_type and info.
std::string KindFor(const std::string& key_type, const std::string& info) {
  // Only cert-key types are refined, by the algorithm prefix of info. "tl_cert_private_key_test"
  // with "RSA:2048" becomes "tl_cert_private_key_rsa". "DSA:1024", and any type without the
  // prefix, keep key_type as it is.
  if (key_type.starts_with("tl_cert_private_key")) {
    if (info.starts_with("RSA")) return "tl_cert_private_key_rsa";
    if (info.starts_with("ECDSA")) return "tl_cert_private_key_ecc";
    if (info.starts_with("SM2")) return "tl_cert_private_key_sm2";
  }
  return key_type;
}

base::Status MigrateToV2(Conn& c, Config& cfg, std::vector<std::string>& done) {
  // Accounts of any status count. With none, cfg.version stays below 2 and the next step raises
  // it.
  TL_ASSIGN_OR_RETURN(int64_t n, rows::Count(c, "accounts", "\"info\" = ?", {"orvinta"}));
  if (n > 0) {
    cfg.show_cert_apply_menu = true;
    cfg.version = 2;
    done.push_back("db: db migrate to v2 success");
  }
  return {};
}

// Only rows without a kind are converted: rows stored by this version (which
// always writes ext_type) are never rewritten from their legacy columns.
base::Status MigrateToV3(Conn& c, Config& cfg, std::vector<std::string>& done) {
  struct Row {
    int64_t id;
    std::string key_type, info;
  };
  std::vector<Row> rows;
  // Every matching row is read before the first UPDATE, so no row changes while the query is still
  // stepping. The updates run in id order.
  TL_RETURN_IF_ERROR(c.Query(
      "SELECT \"id\", \"key_type\", \"info\" FROM \"keys\" WHERE \"ext_type\" IS NULL OR \"ext_type\" = '' "
      "ORDER BY \"id\"",
      {}, [&](const Stmt& s) {
        rows.push_back(Row{s.Column(0, ReadAs::kInt).AsInt(), s.Column(1, ReadAs::kText).AsBytes(),
                           s.Column(2, ReadAs::kText).AsBytes()});
      }));
  // Stored as a Blob, so salt gets the nonce's bytes rather than text.
  const Blob nonce{std::string(LegacyNonce())};
  for (const Row& r : rows) {
    // Password rows get an "account:" prefix: "cloud" becomes "account:cloud". Other rows keep
    // info as their describing text.
    std::string text = r.key_type == "tl_password" ? "account:" + r.info : r.info;
    TL_RETURN_IF_ERROR(c.Exec("UPDATE \"keys\" SET \"ext_type\" = ?, \"ext_info\" = ?, \"salt\" = ? WHERE \"id\" = ?",
                              {KindFor(r.key_type, r.info), text, nonce, r.id}));
  }
  cfg.version = 3;
  done.push_back("db: db migrate to v3 success");
  return {};
}

base::Status MigrateToV4(Config& cfg, std::vector<std::string>& done) {
  if (cfg.uuid.empty()) {
    auto local = GetLocalConfig();
    // A uuid already stored is kept. Otherwise the installation's id is used, and a freshly
    // generated one only when that is missing or empty.
    cfg.uuid = local && !local->uuid.empty() ? local->uuid : helper::UUID();
  }
  cfg.version = 4;
  done.push_back("db: db migrate to v4 success");
  return {};
}

base::Status MigrateToV5(Conn& c, Config& cfg, std::vector<std::string>& done) {
  // instr finds the text anywhere in issue_msg. Rows at status 5 with other messages, and rows at
  // other statuses with this text, are left alone.
  TL_RETURN_IF_ERROR(c.Exec(
      "UPDATE \"csrs\" SET \"issue_status\" = 7 WHERE \"issue_status\" = 5 AND instr(\"issue_msg\", ?) > 0",
      {"设置DNS验证值失败"}));
  cfg.version = 5;
  done.push_back("db: db migrate to v5 success");
  return {};
}

base::Status RunSteps(Conn& c, Config& cfg, std::vector<std::string>& done) {
  if (cfg.version < 2) {
    base::Status st = MigrateToV2(c, cfg, done);
    if (!st) return base::Fail("db: migrate to v2 failed", st.error());
  }
  if (cfg.version < 3) {
    base::Status st = MigrateToV3(c, cfg, done);
    if (!st) return base::Fail("db: migrate to v3 failed", st.error());
  }
  if (cfg.version < 4) {
    base::Status st = MigrateToV4(cfg, done);
    if (!st) return base::Fail("db: migrate to v4 failed", st.error());
  }
  // Unguarded because MigrateDB calls RunSteps only for versions 1 to 4.
  base::Status st = MigrateToV5(c, cfg, done);
  if (!st) return base::Fail("db: migrate to v5 failed", st.error());

  // Write back what the steps changed; the other columns keep their values.
  std::string sql = "UPDATE \"configs\" SET \"version\" = ?";
  Values args{cfg.version};
  // uuid and the menu flag are written only when set, so this write never clears a uuid or turns
  // the menu off.
  if (!cfg.uuid.empty()) {
    sql += ", \"uuid\" = ?";
    args.emplace_back(cfg.uuid);
  }
  if (cfg.show_cert_apply_menu) {
    sql += ", \"show_cert_apply_menu\" = ?";
    args.emplace_back(true);
  }
  return c.Exec(sql, args);
}

}  // namespace

std::string_view LegacyNonce() {
  // Built on the first call. The returned view points at this static string, so it stays valid for
  // the rest of the run.
  static const std::string nonce = std::string(kLegacyNonceHead) + std::string(kLegacyNonceTail);
  return nonce;
}

base::Status MigrateDB() {
  std::vector<std::string> done;
  base::Status result = WithKeystore([&](Conn& c) -> base::Status {
    Config cfg;
    base::Status st = FirstIn(c, cfg);
    if (!st) {
      // No configs row means nothing to migrate, which counts as success.
      if (base::Is(st.error(), ErrRowNotFound)) return {};
      return base::Fail("db: migrate db failed", st.error());
    }
    // 0 and 5: nothing to do; above 5: a newer program's keystore, left as is.
    if (cfg.version < 1 || cfg.version >= kSchemaVersion) return {};
    // IMMEDIATE takes the write lock at the start, so the steps and the final configs write commit
    // or roll back as one.
    TL_RETURN_IF_ERROR(c.Exec("BEGIN IMMEDIATE"));
    st = RunSteps(c, cfg, done);
    if (st) st = c.Exec("COMMIT");
    // The ROLLBACK result is ignored, so the step's own error is what is returned. Clearing done
    // keeps lines of undone steps out of the log.
    if (!st) {
      (void)c.Exec("ROLLBACK");
      done.clear();
    }
    return st;
  });
  for (const std::string& line : done) base::log::Info("{}", line);
  return result;
}

bool CheckDBVersionConsistency() {
  Config cfg;
  // Any read error, a missing configs row included, yields false.
  return First(cfg).has_value() && cfg.version == kSchemaVersion;
}

}  // namespace model
