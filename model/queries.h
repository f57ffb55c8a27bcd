// Named queries on the open keystore: paged lists, lookups, saves that keep
// one row per hash, updates and deletions. Every value goes in as a bound
// parameter; every operation returns SQLite's error unchanged.
//
// Lookups named "first match" return the matching row with the lowest id, or
// ErrRowNotFound; list lookups return every match in id order (an empty list
// when none matches). Conditions hold whatever the row status unless a status
// is an argument. Updates and deletions change nothing, without error, when
// no row matches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/db.h"
#include "model/schema.h"
#include "pkg/base/result.h"

namespace model {

// ---- Paged lists -------------------------------------------------------------

struct SortPair {
  std::string column;
  std::string direction;
};

// A searchable list request. page counts from 1; offset = page_size *
// (page - 1), computed without overflow (a page past the end is empty).
struct QueryListParams {
  int64_t page = 1;
  int64_t page_size = 0;
  std::string search;
  std::vector<SortPair> sort;
  uint64_t status = 0;
  int64_t usage = 0;  // usage bit mask, read by the certificate list only

  // The ORDER BY list: each pair whose column is a column of table (exact
  // name) and whose direction is asc or desc (any case), as "column dir";
  // "create_at desc" when no pair qualifies, then "id desc" as the tie-break
  // unless id is sorted on already. Request texts reach the SQL only through
  // this whitelist.
  std::string SortSQLString(const TableInfo& table) const;

  // "c1 LIKE ? OR c2 LIKE ? ..." with the pattern "%search%" once per column
  // ("%" and "_" in the search keep their wildcard meaning); both empty when
  // the search text is empty.
  struct Search {
    std::string condition;
    Values args;
  };
  Search SearchSQLString(const std::vector<std::string_view>& columns) const;
};

// Searched columns of certs and ca_certs, and of csrs.
const std::vector<std::string_view>& SearchColumnsForCertList();
const std::vector<std::string_view>& SearchColumnsForCSRList();

// The key list request: ext_type = kind (not read by the trash lists).
struct KeyListParams {
  int64_t page = 1;
  int64_t page_size = 0;
  std::string kind;
  uint64_t status = 0;
};

// A page of rows together with the count of the whole selection.
template <class R>
struct PageOf {
  std::vector<R> rows;
  int64_t count = 0;
};

// The offset of a page, saturating instead of overflowing; never negative.
int64_t PageOffset(int64_t page, int64_t page_size);

// certs with the status, usage_type sharing a bit with usage, and the search.
base::Result<std::vector<Cert>> GetCertList(const QueryListParams& p);
base::Result<int64_t> GetCertListCount(const QueryListParams& p);
// ca_certs with the status and the search (usage is not read).
base::Result<std::vector<CACert>> GetCACertList(const QueryListParams& p);
base::Result<int64_t> GetCACertListCount(const QueryListParams& p);
// csrs with the status and the search.
base::Result<std::vector<CSR>> GetCSRList(const QueryListParams& p);
base::Result<int64_t> GetCSRListCount(const QueryListParams& p);

// Plain lists, newest first by create_at.
base::Result<std::vector<Key>> GetCertKeyList(const KeyListParams& p);
base::Result<int64_t> GetKeyListCount(const KeyListParams& p);
base::Result<std::vector<Key>> GetKeyTrashList(const KeyListParams& p);
base::Result<int64_t> GetKeyTrashListCount(const KeyListParams& p);
base::Result<std::vector<Account>> GetAccountList(int64_t page, int64_t page_size, uint64_t status);
base::Result<int64_t> GetAccountCount(uint64_t status);
base::Result<std::vector<Order>> GetOrderList(int64_t page, int64_t page_size, uint64_t status);
base::Result<int64_t> GetOrderCount(uint64_t status);
base::Result<std::vector<Log>> GetLogList(int64_t page, int64_t page_size);
base::Result<int64_t> GetLogCount();
// Every sshs row, whatever its status.
base::Result<std::vector<SSH>> GetSSHInfoList(int64_t page, int64_t page_size);
base::Result<int64_t> GetSSHInfoListCount();

// Rows belonging to one key or CSR with the status, in id order.
base::Result<PageOf<Cert>> GetRelatedCertWithKey(int64_t key_id, int64_t page, int64_t page_size,
                                                 uint64_t status);
base::Result<PageOf<Cert>> GetRelatedCertWithCSR(int64_t csr_id, int64_t page, int64_t page_size,
                                                 uint64_t status);
base::Result<PageOf<CSR>> GetRelatedCSRWithKey(int64_t key_id, int64_t page, int64_t page_size,
                                               uint64_t status);

// ---- Updates and deletions ------------------------------------------------------

// Row status of one row (2: to the trash, 1: back).
base::Status SetAccountStatus(int64_t id, uint64_t status);
base::Status SetCACertStatus(int64_t id, uint64_t status);
base::Status SetCertStatus(int64_t id, uint64_t status);
base::Status SetCSRStatus(int64_t id, uint64_t status);
base::Status SetKeyStatus(int64_t id, uint64_t status);
base::Status SetOrderStatus(int64_t id, uint64_t status);

// Deletes every row of the table with the status (emptying a trash).
base::Status EmptyMarkedAccount(uint64_t status);
base::Status EmptyMarkedCACert(uint64_t status);
base::Status EmptyMarkedCert(uint64_t status);
base::Status EmptyMarkedCSR(uint64_t status);
base::Status EmptyMarkedKey(uint64_t status);
base::Status EmptyMarkedOrder(uint64_t status);

// Replaces the tags of one row.
base::Status UpdateCACertTag(int64_t id, const std::string& tags);
base::Status UpdateCertTag(int64_t id, const std::string& tags);
base::Status UpdateKeyTag(int64_t id, const std::string& tags);

// Single-column writes by row id. They change only the columns they name,
// so work done on the row meanwhile (a trash, a tag) stays, and a row deleted
// meanwhile stays deleted (nothing is inserted).
//   Count...Access: access_at = now, access_count + 1.
base::Status CountCertAccess(int64_t id, const base::Time& now);
base::Status CountCSRAccess(int64_t id, const base::Time& now);
base::Status CountCACertAccess(int64_t id, const base::Time& now);
base::Status TouchKey(int64_t id, const base::Time& now);  // access_at only
base::Status SetCertKeyID(int64_t id, int64_t key_id);
base::Status SetCACertKeyID(int64_t id, int64_t key_id);
// cert_id, issue_msg and issue_status of a CSR.
base::Status SetCSRIssued(int64_t id, int64_t cert_id, const std::string& issue_msg, int64_t issue_status);
base::Status UpdateSSHInfoTag(int64_t id, const std::string& tags);

// Writes of a row read earlier, by its id and only in place: unlike the
// other updates they fail with ErrRowNotFound when no row has the id, so the
// caller learns that the row was deleted meanwhile (and it stays deleted).
//   UpdateSSHInfo: tags, user_name, host, port, server_type, auth_type,
//   cert_path, key_path, reload, ssh_key_id, pass_id, access_at and status of
//   the target row.id; create_at stays.
base::Status UpdateSSHInfo(const SSH& row);
// The password row an account names.
base::Status SetAccountKeyID(int64_t id, int64_t key_id);
// The sealed secret of a keys row and its nonce.
base::Status SetKeySecret(int64_t id, const std::string& private_key, const std::string& salt);

// Writes version, encrypted_master_key, encrypted_cycle_key, salt,
// password_tip, encrypt_recover_key, encrypt_recover_salt and
// show_cert_apply_menu (empty values too) into every configs row; uuid,
// theme and create_at stay.
base::Status UpdateConfig(const Config& cfg);
base::Status UpdateConfigTheme(const std::string& theme);

// Writes version, name, provider, brand_name, dir_url, authz, build_in and
// default into the row with cfg.id; create_at stays.
base::Status UpdateAcmeConfig(const AcmeConfig& cfg);
base::Status SetAcmeConfigNoDefault();
base::Status DeleteAcmeConfig(int64_t id);

// Sets order_status and cert_id on every orders row with that order_id.
base::Status UpdateOrder(const std::string& order_id, int64_t order_status, int64_t cert_id);

// ---- Saves and lookups ----------------------------------------------------------

struct SaveResult {
  int64_t id = 0;
  int64_t status = 0;
  bool existed = false;
};

// Keep one row per hash. A stored row with the record's hash is read into rec
// (columns that are NULL in the row keep rec's values). SaveCert then writes
// rec back into that row, filling such columns; SaveCACert and SaveCSR write
// nothing. A new hash is inserted. The check and the insert are one step.
base::Result<SaveResult> SaveCert(Cert& rec);
base::Result<SaveResult> SaveCACert(CACert& rec);
base::Result<SaveResult> SaveCSR(CSR& rec);

// Appends one activity-log line, stored exactly as given (no formatting).
base::Status Loggingf(std::string_view line);

// password_tip of the configs row; empty when there is none.
base::Result<std::string> GetPasswordTip();

// First keys row with the fingerprint, whatever its status; nullopt when the
// fingerprint is empty (no query runs) or nothing matches.
base::Result<std::optional<Key>> ExistKey(const std::string& fingerprint);
base::Result<std::vector<Key>> GetKeyByType(const std::string& kind);

base::Result<std::vector<Cert>> GetNoKeyCert();
// certs with is_gm_cert false, a key and status 1, newest first.
base::Result<std::vector<Cert>> GetSignCertList();
// key_id of the certs row (0 without key); ErrRowNotFound for no row.
base::Result<int64_t> GetCertKeyID(int64_t id);
// key_id of the ca_certs row; ErrRowNotFound for no row or no key.
base::Result<int64_t> GetCACertKeyID(int64_t id);
base::Result<std::vector<CACert>> GetCACerts(uint64_t status);
base::Result<std::vector<CACert>> GetNoKeyCACerts();
// ca_certs with is_gm_cert and is_test false, a key and status 1, newest first.
base::Result<std::vector<CACert>> GetSignCACertList();
// First match of subject_key_id, status and is_gm_cert.
base::Result<CACert> GetIssuerCert(const std::string& subject_key_id, uint64_t status, bool sm2);
// ca_certs with the status, a key and pub_algo, newest first; the rows are
// read only when the count is above 0.
base::Result<PageOf<CACert>> GetExistKeyCACert(uint64_t status, const std::string& algorithm);
// Test CAs that can issue: is_test, is_common_use, a key, and the arguments.
base::Result<std::vector<CACert>> FindTestCACerts(const std::string& common_name,
                                                  const std::string& algorithm, bool root, bool sm2,
                                                  uint64_t status);

base::Result<CSR> FindCSRWithKeyID(int64_t key_id);
// csrs whose issue_status is in the list; none for an empty list.
base::Result<std::vector<CSR>> FindCSRListByStatus(const std::vector<int64_t>& issue_statuses);
// The oldest (by create_at) csrs row with that comment and another id, or
// nullopt when there is none.
base::Result<std::optional<CSR>> ExistCSRCommentOrder(const std::string& comment, int64_t id);

base::Result<std::vector<Account>> SearchAccount(const std::string& info, uint64_t status);
base::Result<Account> GetSpecifiedAccount(const std::string& info, const std::string& account);
base::Result<Order> GetOrderByOrderID(const std::string& order_id);
struct OrderAuthInfo {
  std::string auth_type;
  std::string auth_info;
  bool is_acme = false;
};
base::Result<OrderAuthInfo> GetOrderAuthInfo(int64_t id);
base::Result<SSH> GetSSHInfoByID(int64_t id);
base::Result<std::vector<SSH>> GetSSHInfoByKeyID(int64_t key_id);
base::Result<TokenCert> GetTokenCert(const std::string& token);

}  // namespace model
