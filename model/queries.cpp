/*
 * Provides the named queries over the keystore tables, built on the generic row helpers
 * (FindWhere, FirstWhere, Count, Exec, WithKeystore and their in-connection forms). Templates in
 * the anonymous namespace map a record type to its table and compose the repeated shapes. These
 * are paged lists with an offset from PageOffset, and searchable lists whose WHERE comes from
 * ListSelection and whose order comes from SortSQLString. They also cover counts over the same
 * selection, status, tag and key-id updates, and one-row-per-hash saves. Values go in as bound ?
 * arguments; table names, fixed column names and checked sort terms are spliced into the text.
 * Reads that need two statements on one view of the data run inside one WithKeystore call.
 */
#include "model/queries.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "pkg/base/log.h"

namespace model {
namespace {

template <class R>
std::string_view NameOf() {
  // The table name comes from the record type's descriptor, so each template serves every record
  // type that has a TableOf.
  return TableOf<R>().info.name;
}

template <class R>
std::string Q() {
  // Quoted before splicing into SQL text.
  return Quote(NameOf<R>());
}

// Rows made in the same second share create_at; the id breaks the tie so
// that the order, and so every page, is the same on each read.
constexpr std::string_view kNewestFirst = "\"create_at\" DESC, \"id\" DESC";
// Id order, oldest row first, for lookups and for lists that must be stable but not newest first.
constexpr std::string_view kById = "\"id\"";

template <class R>
base::Result<std::vector<R>> PageWhere(std::string_view where, const Values& args, std::string_view order,
                                       int64_t page, int64_t page_size) {
  // A negative page_size is clamped to a limit of 0. The offset comes from PageOffset: page 3 with
  // 20 rows per page skips 40 rows.
  return FindWhere<R>(where, args, order, std::max<int64_t>(page_size, 0), PageOffset(page, page_size));
}

template <class R>
base::Result<int64_t> CountWhere(std::string_view where, const Values& args) {
  return Count(NameOf<R>(), where, args);
}

// Reads the first match of where into a fresh record.
template <class R>
base::Result<R> FirstMatch(std::string_view where, const Values& args, std::string_view order = "") {
  // Errors from FirstWhere, no match included, pass through unchanged. Callers wanting "none" test
  // for ErrRowNotFound.
  R rec;
  TL_RETURN_IF_ERROR(FirstWhere(rec, where, args, order));
  return rec;
}

template <class R>
base::Status SetStatusOf(int64_t id, uint64_t status) {
  // Changed rows are not checked, so an unknown id still returns success, unlike UpdateInPlace.
  return Exec("UPDATE " + Q<R>() + " SET \"status\" = ? WHERE \"id\" = ?", {status, id});
}

template <class R>
base::Status EmptyMarked(uint64_t status) {
  // Deletes every row of the table with that status. Zero matches is not an error.
  return Exec("DELETE FROM " + Q<R>() + " WHERE \"status\" = ?", {status});
}

template <class R>
base::Status UpdateTag(int64_t id, const std::string& tags) {
  return Exec("UPDATE " + Q<R>() + " SET \"tags\" = ? WHERE \"id\" = ?", {tags, id});
}

// Runs an UPDATE of one row by id; ErrRowNotFound when it changed no row.
base::Status UpdateInPlace(std::string_view sql, const Values& args) {
  return WithKeystore([&](Conn& c) -> base::Status {
    TL_RETURN_IF_ERROR(c.Exec(sql, args));
    // Changes() is read in the same hold of the connection as the Exec, so it counts this UPDATE's
    // rows.
    if (c.Changes() == 0) return base::Fail(ErrRowNotFound);
    return {};
  });
}

// The selection of a searchable list: status, optionally the usage mask, and
// the search as one parenthesised group.
struct Selection {
  // A WHERE fragment with ? placeholders. args holds their values in the same order.
  std::string where;
  Values args;
};

Selection ListSelection(const QueryListParams& p, const std::vector<std::string_view>& columns,
                        bool with_usage) {
  // For status 1, usage 4 and search "ab" over hash and tags, this gives a where of status = ? AND
  // (usage_type & ?) != 0 AND (hash LIKE ? OR tags LIKE ?), with args 1, 4, "%ab%", "%ab%".
  Selection s{"\"status\" = ?", {p.status}};
  if (with_usage) {
    s.where += " AND (\"usage_type\" & ?) != 0";
    s.args.emplace_back(p.usage);
  }
  QueryListParams::Search search = p.SearchSQLString(columns);
  if (!search.condition.empty()) {
    // Without the parentheses, the ORs of the search would let a match in any column bypass the
    // status and usage conditions.
    s.where += " AND (" + search.condition + ")";
    s.args.insert(s.args.end(), search.args.begin(), search.args.end());
  }
  return s;
}

template <class R>
base::Result<std::vector<R>> SearchList(const QueryListParams& p, const std::vector<std::string_view>& columns,
                                        bool with_usage) {
  Selection s = ListSelection(p, columns, with_usage);
  // SearchList and SearchCount build the same Selection, so the count is the total behind the
  // pages.
  return PageWhere<R>(s.where, s.args, p.SortSQLString(TableOf<R>().info), p.page, p.page_size);
}

template <class R>
base::Result<int64_t> SearchCount(const QueryListParams& p, const std::vector<std::string_view>& columns,
                                  bool with_usage) {
  Selection s = ListSelection(p, columns, with_usage);
  return CountWhere<R>(s.where, s.args);
}

// Count first, then the page (only when the count is above 0), in one hold
// of the connection.
template <class R>
base::Result<PageOf<R>> CountedPage(std::string_view where, const Values& args, std::string_view order,
                                    int64_t page, int64_t page_size) {
  return WithKeystore([&](Conn& c) -> base::Result<PageOf<R>> {
    PageOf<R> out;
    TL_ASSIGN_OR_RETURN(out.count, rows::Count(c, NameOf<R>(), where, args));
    // With no match, the page query is skipped and rows stays empty.
    if (out.count == 0) return out;
    TL_ASSIGN_OR_RETURN(out.rows, FindWhereIn<R>(c, where, args, order, std::max<int64_t>(page_size, 0),
                                                 PageOffset(page, page_size)));
    return out;
  });
}

// The one-row-per-hash save of certs, ca_certs and csrs.
template <class R>
base::Result<SaveResult> SaveByHash(R& rec, bool write_back) {
  return WithKeystore([&](Conn& c) -> base::Result<SaveResult> {
    const Table<R>& t = TableOf<R>();
    bool found = false;
    // Only the first row with this hash, in id order, is read.
    TL_RETURN_IF_ERROR(rows::Select(c, t.info, "\"hash\" = ?", {rec.hash}, kById, 1, 0, [&](Values&& v) {
      found = true;
      // The stored row is read into rec itself, so the returned id and status are the stored ones.
      // keep_on_null is passed for NULL columns.
      t.FromValues(v, rec, /*keep_on_null=*/true);
    }));
    if (!found) {
      TL_RETURN_IF_ERROR(CreateIn(c, rec));
      // The false flag marks a newly created row. true below means the hash was already stored.
      return SaveResult{rec.id, static_cast<int64_t>(rec.status), false};
    }
    // Only SaveCert writes rec back. CA certs and CSRs with a known hash leave the stored row as
    // it is.
    if (write_back) TL_RETURN_IF_ERROR(SaveIn(c, rec));
    return SaveResult{rec.id, static_cast<int64_t>(rec.status), true};
  });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower on a negative char value is undefined, so each byte goes through unsigned char
  // first.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

// ---- Paged lists -------------------------------------------------------------

int64_t PageOffset(int64_t page, int64_t page_size) {
  int64_t offset = 0;
  // Page 0, page 1 and negative pages all start at the first row, as does a page size of 0 or
  // less.
  if (page <= 1 || page_size <= 0) return 0;
  // page_size times (page - 1) is computed with an overflow check. On overflow, the largest int64
  // is used as the offset, so the page comes back with no rows.
  if (__builtin_mul_overflow(page_size, page - 1, &offset)) return std::numeric_limits<int64_t>::max();
  return offset;
}

std::string QueryListParams::SortSQLString(const TableInfo& table) const {
  // Exact match against the descriptor's column names.
  auto has = [&](std::string_view column) {
    return std::any_of(table.columns.begin(), table.columns.end(),
                       [&](const ColumnDef& c) { return c.name == column; });
  };
  std::string out;
  bool by_id = false;
  for (const SortPair& pair : sort) {
    std::string dir = Lower(pair.direction);
    // Pairs with an unknown column, or a direction other than asc or desc in any letter case, are
    // dropped. Sorting by expire DESC and by an unknown column keeps only the quoted expire column
    // with desc.
    if (!has(pair.column) || (dir != "asc" && dir != "desc")) continue;
    if (!out.empty()) out += ", ";
    out += Quote(pair.column) + " " + dir;
    // Remembers whether id already takes part in the order, so it is not appended a second time.
    by_id = by_id || pair.column == "id";
  }
  // The default, used when no pair survives, is newest first.
  if (out.empty()) out = "\"create_at\" desc";
  // Equal sort values (rows made in the same second, the same expiry...)
  // are ordered by id, newest first, so pages neither repeat nor skip rows.
  if (!by_id && has("id")) out += ", \"id\" desc";
  return out;
}

QueryListParams::Search QueryListParams::SearchSQLString(const std::vector<std::string_view>& columns) const {
  Search s;
  if (search.empty()) return s;
  // The search text is wrapped in % on both sides. Each column gets its own placeholder bound to
  // the same pattern.
  const std::string pattern = "%" + search + "%";
  for (std::string_view column : columns) {
    if (!s.condition.empty()) s.condition += " OR ";
    // Column names are spliced in unquoted. The callers here pass the fixed lists below.
    s.condition += std::string(column) + " LIKE ?";
    s.args.emplace_back(pattern);
  }
  return s;
}

const std::vector<std::string_view>& SearchColumnsForCertList() {
  // Cert and CA cert lists both search these columns.
  static const std::vector<std::string_view> columns = {"hash", "tags", "common_name", "sans", "issuer",
                                                        "brand_name"};
  return columns;
}

const std::vector<std::string_view>& SearchColumnsForCSRList() {
  static const std::vector<std::string_view> columns = {"hash", "common_name", "sans", "source_from", "comment"};
  return columns;
}

base::Result<std::vector<Cert>> GetCertList(const QueryListParams& p) {
  // Only cert lists add the usage-mask condition. CA cert and CSR lists pass false.
  return SearchList<Cert>(p, SearchColumnsForCertList(), true);
}
base::Result<int64_t> GetCertListCount(const QueryListParams& p) {
  return SearchCount<Cert>(p, SearchColumnsForCertList(), true);
}
base::Result<std::vector<CACert>> GetCACertList(const QueryListParams& p) {
  return SearchList<CACert>(p, SearchColumnsForCertList(), false);
}
base::Result<int64_t> GetCACertListCount(const QueryListParams& p) {
  return SearchCount<CACert>(p, SearchColumnsForCertList(), false);
}
base::Result<std::vector<CSR>> GetCSRList(const QueryListParams& p) {
  return SearchList<CSR>(p, SearchColumnsForCSRList(), false);
}
base::Result<int64_t> GetCSRListCount(const QueryListParams& p) {
  return SearchCount<CSR>(p, SearchColumnsForCSRList(), false);
}

constexpr std::string_view kKindAndStatus = "\"ext_type\" = ? AND \"status\" = ?";
constexpr std::string_view kStatus = "\"status\" = ?";

base::Result<std::vector<Key>> GetCertKeyList(const KeyListParams& p) {
  // Keys of one kind and status, newest first.
  return PageWhere<Key>(kKindAndStatus, {p.kind, p.status}, kNewestFirst, p.page, p.page_size);
}
base::Result<int64_t> GetKeyListCount(const KeyListParams& p) {
  return CountWhere<Key>(kKindAndStatus, {p.kind, p.status});
}
base::Result<std::vector<Key>> GetKeyTrashList(const KeyListParams& p) {
  return PageWhere<Key>(kStatus, {p.status}, kNewestFirst, p.page, p.page_size);
}
// Counts by status alone, matching GetKeyTrashList.
base::Result<int64_t> GetKeyTrashListCount(const KeyListParams& p) { return CountWhere<Key>(kStatus, {p.status}); }
base::Result<std::vector<Account>> GetAccountList(int64_t page, int64_t page_size, uint64_t status) {
  return PageWhere<Account>(kStatus, {status}, kNewestFirst, page, page_size);
}
base::Result<int64_t> GetAccountCount(uint64_t status) { return CountWhere<Account>(kStatus, {status}); }
base::Result<std::vector<Order>> GetOrderList(int64_t page, int64_t page_size, uint64_t status) {
  return PageWhere<Order>(kStatus, {status}, kNewestFirst, page, page_size);
}
base::Result<int64_t> GetOrderCount(uint64_t status) { return CountWhere<Order>(kStatus, {status}); }
base::Result<std::vector<Log>> GetLogList(int64_t page, int64_t page_size) {
  return PageWhere<Log>("", {}, kNewestFirst, page, page_size);
}
base::Result<int64_t> GetLogCount() { return CountWhere<Log>("", {}); }
base::Result<std::vector<SSH>> GetSSHInfoList(int64_t page, int64_t page_size) {
  return PageWhere<SSH>("", {}, kNewestFirst, page, page_size);
}
base::Result<int64_t> GetSSHInfoListCount() { return CountWhere<SSH>("", {}); }

base::Result<PageOf<Cert>> GetRelatedCertWithKey(int64_t key_id, int64_t page, int64_t page_size,
                                                 uint64_t status) {
  // Related rows in id order. The result carries the total count together with the requested page.
  return CountedPage<Cert>("\"key_id\" = ? AND \"status\" = ?", {key_id, status}, kById, page, page_size);
}
base::Result<PageOf<Cert>> GetRelatedCertWithCSR(int64_t csr_id, int64_t page, int64_t page_size,
                                                 uint64_t status) {
  return CountedPage<Cert>("\"csr_id\" = ? AND \"status\" = ?", {csr_id, status}, kById, page, page_size);
}
base::Result<PageOf<CSR>> GetRelatedCSRWithKey(int64_t key_id, int64_t page, int64_t page_size,
                                               uint64_t status) {
  return CountedPage<CSR>("\"key_id\" = ? AND \"status\" = ?", {key_id, status}, kById, page, page_size);
}

// ---- Updates and deletions ------------------------------------------------------

base::Status SetAccountStatus(int64_t id, uint64_t status) { return SetStatusOf<Account>(id, status); }
base::Status SetCACertStatus(int64_t id, uint64_t status) { return SetStatusOf<CACert>(id, status); }
base::Status SetCertStatus(int64_t id, uint64_t status) { return SetStatusOf<Cert>(id, status); }
base::Status SetCSRStatus(int64_t id, uint64_t status) { return SetStatusOf<CSR>(id, status); }
base::Status SetKeyStatus(int64_t id, uint64_t status) { return SetStatusOf<Key>(id, status); }
base::Status SetOrderStatus(int64_t id, uint64_t status) { return SetStatusOf<Order>(id, status); }

base::Status EmptyMarkedAccount(uint64_t status) { return EmptyMarked<Account>(status); }
base::Status EmptyMarkedCACert(uint64_t status) { return EmptyMarked<CACert>(status); }
base::Status EmptyMarkedCert(uint64_t status) { return EmptyMarked<Cert>(status); }
base::Status EmptyMarkedCSR(uint64_t status) { return EmptyMarked<CSR>(status); }
base::Status EmptyMarkedKey(uint64_t status) { return EmptyMarked<Key>(status); }
base::Status EmptyMarkedOrder(uint64_t status) { return EmptyMarked<Order>(status); }

template <class R>
base::Status CountAccessOf(int64_t id, const base::Time& now) {
  // access_count is incremented inside the UPDATE, so calls made one after another each add 1
  // without reading the row first.
  return Exec("UPDATE " + Q<R>() + " SET \"access_at\" = ?, \"access_count\" = \"access_count\" + 1 WHERE \"id\" = ?",
              {now, id});
}
base::Status CountCertAccess(int64_t id, const base::Time& now) { return CountAccessOf<Cert>(id, now); }
base::Status CountCSRAccess(int64_t id, const base::Time& now) { return CountAccessOf<CSR>(id, now); }
base::Status CountCACertAccess(int64_t id, const base::Time& now) { return CountAccessOf<CACert>(id, now); }
base::Status TouchKey(int64_t id, const base::Time& now) {
  // Keys get only a new access_at.
  return Exec("UPDATE " + Q<Key>() + " SET \"access_at\" = ? WHERE \"id\" = ?", {now, id});
}
base::Status SetCertKeyID(int64_t id, int64_t key_id) {
  return Exec("UPDATE " + Q<Cert>() + " SET \"key_id\" = ? WHERE \"id\" = ?", {key_id, id});
}
base::Status SetCACertKeyID(int64_t id, int64_t key_id) {
  return Exec("UPDATE " + Q<CACert>() + " SET \"key_id\" = ? WHERE \"id\" = ?", {key_id, id});
}
base::Status SetCSRIssued(int64_t id, int64_t cert_id, const std::string& issue_msg, int64_t issue_status) {
  return Exec("UPDATE " + Q<CSR>() + " SET \"cert_id\" = ?, \"issue_msg\" = ?, \"issue_status\" = ? WHERE \"id\" = ?",
              {cert_id, issue_msg, issue_status, id});
}

base::Status UpdateCACertTag(int64_t id, const std::string& tags) { return UpdateTag<CACert>(id, tags); }
base::Status UpdateCertTag(int64_t id, const std::string& tags) { return UpdateTag<Cert>(id, tags); }
base::Status UpdateKeyTag(int64_t id, const std::string& tags) { return UpdateTag<Key>(id, tags); }
base::Status UpdateSSHInfoTag(int64_t id, const std::string& tags) { return UpdateTag<SSH>(id, tags); }

base::Status UpdateSSHInfo(const SSH& row) {
  // The thirteen SET values come first and the id last, matching the order of the placeholders. A
  // missing id yields ErrRowNotFound.
  return UpdateInPlace(
      "UPDATE " + Q<SSH>() +
          " SET \"tags\" = ?, \"user_name\" = ?, \"host\" = ?, \"port\" = ?, \"server_type\" = ?, "
          "\"auth_type\" = ?, \"cert_path\" = ?, \"key_path\" = ?, \"reload\" = ?, \"ssh_key_id\" = ?, "
          "\"pass_id\" = ?, \"access_at\" = ?, \"status\" = ? WHERE \"id\" = ?",
      {row.tags, row.user_name, row.host, row.port, row.server_type, row.auth_type, row.cert_path, row.key_path,
       row.reload, row.ssh_key_id, row.pass_id, row.access_at, row.status, row.id});
}

base::Status SetAccountKeyID(int64_t id, int64_t key_id) {
  // A missing id yields ErrRowNotFound.
  return UpdateInPlace("UPDATE " + Q<Account>() + " SET \"key_id\" = ? WHERE \"id\" = ?", {key_id, id});
}

base::Status SetKeySecret(int64_t id, const std::string& private_key, const std::string& salt) {
  // The sealed secret and its salt change together in one statement. A missing id yields
  // ErrRowNotFound.
  return UpdateInPlace("UPDATE " + Q<Key>() + " SET \"private_key\" = ?, \"salt\" = ? WHERE \"id\" = ?",
                       {private_key, salt, id});
}

base::Status UpdateConfig(const Config& cfg) {
  // No WHERE clause: every configs row gets these values. uuid and theme are not touched here, and
  // theme has its own setter.
  return Exec(
      "UPDATE \"configs\" SET \"version\" = ?, \"encrypted_master_key\" = ?, \"encrypted_cycle_key\" = ?, "
      "\"salt\" = ?, \"password_tip\" = ?, \"encrypt_recover_key\" = ?, \"encrypt_recover_salt\" = ?, "
      "\"show_cert_apply_menu\" = ?",
      {cfg.version, cfg.encrypted_master_key, cfg.encrypted_cycle_key, cfg.salt, cfg.password_tip,
       cfg.encrypt_recover_key, cfg.encrypt_recover_salt, cfg.show_cert_apply_menu});
}

base::Status UpdateConfigTheme(const std::string& theme) {
  return Exec("UPDATE \"configs\" SET \"theme\" = ?", {theme});
}

base::Status UpdateAcmeConfig(const AcmeConfig& cfg) {
  return Exec(
      "UPDATE \"acme_configs\" SET \"version\" = ?, \"name\" = ?, \"provider\" = ?, \"brand_name\" = ?, "
      "\"dir_url\" = ?, \"authz\" = ?, \"build_in\" = ?, \"default\" = ? WHERE \"id\" = ?",
      {cfg.version, cfg.name, cfg.provider, cfg.brand_name, cfg.dir_url, cfg.authz, cfg.build_in,
       cfg.is_default, cfg.id});
}

// Clears the default flag on every acme_configs row.
base::Status SetAcmeConfigNoDefault() { return Exec("UPDATE \"acme_configs\" SET \"default\" = ?", {false}); }

base::Status DeleteAcmeConfig(int64_t id) { return Exec("DELETE FROM \"acme_configs\" WHERE \"id\" = ?", {id}); }

base::Status UpdateOrder(const std::string& order_id, int64_t order_status, int64_t cert_id) {
  // The order is found by its order_id text, not by its row id.
  return Exec("UPDATE \"orders\" SET \"order_status\" = ?, \"cert_id\" = ? WHERE \"order_id\" = ?",
              {order_status, cert_id, order_id});
}

// ---- Saves and lookups ----------------------------------------------------------

base::Result<SaveResult> SaveCert(Cert& rec) {
  base::log::Info("db.SAVECERT");
  // Writes back into an existing row found by hash.
  return SaveByHash(rec, /*write_back=*/true);
}
base::Result<SaveResult> SaveCACert(CACert& rec) { return SaveByHash(rec, false); }
base::Result<SaveResult> SaveCSR(CSR& rec) { return SaveByHash(rec, false); }

base::Status Loggingf(std::string_view line) {
  Log log;
  log.info = std::string(line);
  // Stores line unchanged as the info of a new log row.
  return Create(log);
}

base::Result<std::string> GetPasswordTip() {
  Config cfg;
  base::Status st = First(cfg);
  // A keystore without a configs row has an empty tip rather than an error.
  if (!st && base::Is(st.error(), ErrRowNotFound)) return std::string();
  if (!st) return base::Fail(st.error());
  return cfg.password_tip;
}

base::Result<std::optional<Key>> ExistKey(const std::string& fingerprint) {
  // An empty fingerprint means no key, and no query is run.
  if (fingerprint.empty()) return std::optional<Key>();
  auto key = FirstMatch<Key>("\"key_hash\" = ?", {fingerprint});
  if (!key && base::Is(key.error(), ErrRowNotFound)) return std::optional<Key>();
  if (!key) return base::Fail(key.error());
  return std::optional<Key>(std::move(*key));
}

base::Result<std::vector<Key>> GetKeyByType(const std::string& kind) {
  // Keys of that kind at every status.
  return FindWhere<Key>("\"ext_type\" = ?", {kind}, kById);
}

// key_id 0 marks a cert without a stored key.
base::Result<std::vector<Cert>> GetNoKeyCert() { return FindWhere<Cert>("\"key_id\" = 0", {}, kById); }

base::Result<std::vector<Cert>> GetSignCertList() {
  // Non-GM certs with a key at status 1, newest first.
  return FindWhere<Cert>("\"is_gm_cert\" = ? AND \"key_id\" != 0 AND \"status\" = 1", {false}, kNewestFirst);
}

base::Result<int64_t> GetCertKeyID(int64_t id) {
  TL_ASSIGN_OR_RETURN(Cert cert, FirstMatch<Cert>("\"id\" = ?", {id}));
  return cert.key_id;
}

base::Result<int64_t> GetCACertKeyID(int64_t id) {
  // A CA cert whose key_id is 0 reads as not found, the same as a missing id.
  TL_ASSIGN_OR_RETURN(CACert cert, FirstMatch<CACert>("\"id\" = ? AND \"key_id\" != 0", {id}));
  return cert.key_id;
}

base::Result<std::vector<CACert>> GetCACerts(uint64_t status) {
  return FindWhere<CACert>(kStatus, {status}, kById);
}

base::Result<std::vector<CACert>> GetNoKeyCACerts() { return FindWhere<CACert>("\"key_id\" = 0", {}, kById); }

base::Result<std::vector<CACert>> GetSignCACertList() {
  return FindWhere<CACert>("\"is_gm_cert\" = ? AND \"is_test\" = ? AND \"key_id\" != 0 AND \"status\" = 1",
                           {false, false}, kNewestFirst);
}

base::Result<CACert> GetIssuerCert(const std::string& subject_key_id, uint64_t status, bool sm2) {
  // sm2 selects on is_gm_cert.
  return FirstMatch<CACert>("\"subject_key_id\" = ? AND \"status\" = ? AND \"is_gm_cert\" = ?",
                            {subject_key_id, status, sm2});
}

base::Result<PageOf<CACert>> GetExistKeyCACert(uint64_t status, const std::string& algorithm) {
  // Page 1 with the largest page size gives offset 0, so every match comes back in one page along
  // with the count.
  return CountedPage<CACert>("\"status\" = ? AND \"key_id\" > 0 AND \"pub_algo\" = ?", {status, algorithm},
                             kNewestFirst, 1, std::numeric_limits<int64_t>::max());
}

base::Result<std::vector<CACert>> FindTestCACerts(const std::string& common_name, const std::string& algorithm,
                                                  bool root, bool sm2, uint64_t status) {
  return FindWhere<CACert>(
      "\"is_test\" = 1 AND \"is_common_use\" = 1 AND \"key_id\" > 0 AND \"status\" = ? AND \"is_root\" = ? "
      "AND \"common_name\" = ? AND \"is_gm_cert\" = ? AND \"pub_algo\" = ?",
      {status, root, common_name, sm2, algorithm}, kById);
}

base::Result<CSR> FindCSRWithKeyID(int64_t key_id) { return FirstMatch<CSR>("\"key_id\" = ?", {key_id}); }

base::Result<std::vector<CSR>> FindCSRListByStatus(const std::vector<int64_t>& issue_statuses) {
  // An empty list returns at once, so "IN ()" is never built.
  if (issue_statuses.empty()) return std::vector<CSR>();
  std::string where = "\"issue_status\" IN (";
  Values args;
  for (int64_t s : issue_statuses) {
    where += args.empty() ? "?" : ", ?";
    args.emplace_back(s);
  }
  where += ")";
  return FindWhere<CSR>(where, args, kById);
}

base::Result<std::optional<CSR>> ExistCSRCommentOrder(const std::string& comment, int64_t id) {
  return WithKeystore([&](Conn& c) -> base::Result<std::optional<CSR>> {
    constexpr std::string_view kWhere = "\"comment\" = ? AND \"id\" != ?";
    // The given id is excluded, so a CSR never matches its own comment.
    TL_ASSIGN_OR_RETURN(int64_t n, rows::Count(c, "csrs", kWhere, {comment, id}));
    if (n == 0) return std::optional<CSR>();
    CSR oldest;
    // Count and lookup share one hold of the connection. The oldest match is chosen by create_at,
    // with id breaking ties.
    TL_RETURN_IF_ERROR(FirstWhereIn(c, oldest, kWhere, {comment, id}, "\"create_at\" ASC, \"id\""));
    return std::optional<CSR>(std::move(oldest));
  });
}

base::Result<std::vector<Account>> SearchAccount(const std::string& info, uint64_t status) {
  return FindWhere<Account>("\"info\" = ? AND \"status\" = ?", {info, status}, kById);
}

base::Result<Account> GetSpecifiedAccount(const std::string& info, const std::string& account) {
  return FirstMatch<Account>("\"info\" = ? AND \"account\" = ?", {info, account});
}

base::Result<Order> GetOrderByOrderID(const std::string& order_id) {
  return FirstMatch<Order>("\"order_id\" = ?", {order_id});
}

base::Result<OrderAuthInfo> GetOrderAuthInfo(int64_t id) {
  return WithKeystore([&](Conn& c) -> base::Result<OrderAuthInfo> {
    std::optional<OrderAuthInfo> out;
    // LIMIT 1 means the callback runs at most once.
    TL_RETURN_IF_ERROR(c.Query(
        "SELECT \"auth_type\", \"auth_info\", \"is_acme\" FROM \"orders\" WHERE \"id\" = ? LIMIT 1", {id},
        [&](const Stmt& s) {
          // Any nonzero is_acme reads as true.
          out = OrderAuthInfo{s.Column(0, ReadAs::kText).AsBytes(), s.Column(1, ReadAs::kText).AsBytes(),
                              s.Column(2, ReadAs::kInt).AsInt() != 0};
        }));
    // No order with that id gives ErrRowNotFound.
    if (!out) return base::Fail(ErrRowNotFound);
    return *out;
  });
}

base::Result<SSH> GetSSHInfoByID(int64_t id) { return FirstMatch<SSH>("\"id\" = ?", {id}); }

base::Result<std::vector<SSH>> GetSSHInfoByKeyID(int64_t key_id) {
  return FindWhere<SSH>("\"ssh_key_id\" = ?", {key_id}, kById);
}

base::Result<TokenCert> GetTokenCert(const std::string& token) {
  return FirstMatch<TokenCert>("\"token\" = ?", {token});
}

}  // namespace model
