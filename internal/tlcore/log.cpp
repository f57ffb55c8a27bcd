/*
 * Writes activity-log lines and reads them back page by page. Every writer hands a catalogue
 * message id and its placeholder values to AddLog, which renders the text once with Tr or TrW and
 * stores it through model::Loggingf. WithName and MobileLine only build the common placeholder
 * sets. GetLogList reads the total count and one page separately and hands both to
 * DBLogsToLogList, which formats the creation times.
 */
#include "internal/tlcore/log.h"

#include <string>

#include "model/queries.h"

namespace tlcore {
namespace {

base::Status Store(const std::string& text) { return model::Loggingf(text); }

// Fills only the CommonName placeholder; the key writers pass a key's tags here.
base::Status WithName(const char* id, std::string_view common_name) {
  return AddLog(id, {{"CommonName", common_name}});
}

base::Status MobileLine(const char* id, std::string_view client_ip, std::string_view common_name,
                        std::string_view product, std::string_view uid) {
  return AddLog(id, {{"CommonName", common_name}, {"Product", product}, {"UID", uid}, {"ClientIP", client_ip}});
}

}  // namespace

// The string literals passed by the writers below reach these overloads as codes::Message ids
// through implicit conversion.
base::Status AddLog(const codes::Message& id) { return Store(id.Tr()); }
base::Status AddLog(const codes::Message& id, const codes::Data& data) { return Store(id.TrW(data)); }

base::Status LoggingImportCert(std::string_view file_name, std::string_view common_name) {
  // An empty file name selects the manual-import message, which has no FileName placeholder.
  if (file_name.empty()) return WithName("手动导入证书({{.CommonName}})", common_name);
  return AddLog("从{{.FileName}}文件导入证书({{.CommonName}})",
                {{"FileName", file_name}, {"CommonName", common_name}});
}
base::Status LoggingSaveScanCert(std::string_view cn) { return WithName("保存来自扫描的证书({{.CommonName}})", cn); }
base::Status LoggingSaveOneClickCert(std::string_view cn) {
  return WithName("保存来自一键申请的证书({{.CommonName}})", cn);
}
base::Status LoggingSaveOneClickCertFailed(std::string_view cn) {
  return WithName("保存来自一键申请的证书({{.CommonName}})失败！", cn);
}
base::Status LoggingSaveImportCert(std::string_view cn) {
  return WithName("保存来自您导入的证书({{.CommonName}})", cn);
}
base::Status LoggingCertToTrash(std::string_view cn) { return WithName("证书({{.CommonName}})移入回收站", cn); }
base::Status LoggingCertOutTrash(std::string_view cn) { return WithName("证书({{.CommonName}})从回收站恢复", cn); }
base::Status LoggingDeleteCert(std::string_view cn) { return WithName("证书({{.CommonName}})从回收站删除", cn); }
base::Status LoggingEmptyCertTrash() { return AddLog("清空回收站(证书列表)"); }

base::Status LoggingExportCert(std::string_view common_name, std::string_view platform, std::string_view usage) {
  // Platform "none" selects the view-PEM message, which ignores the usage.
  if (platform == "none") return WithName("查看证书({{.CommonName}})PEM", common_name);
  return AddLog("导出证书({{.CommonName}}), 用于{{.PlatForm}}平台({{.Usage}})",
                {{"CommonName", common_name}, {"PlatForm", platform}, {"Usage", usage.empty() ? "--" : usage}});
}

base::Status LoggingSaveCertByOrder(std::string_view order_id, std::string_view cn) {
  return AddLog("保存来自订单({{.OrderID}})的CA证书（{{.CommonName}})", {{"OrderID", order_id}, {"CommonName", cn}});
}
base::Status LoggingOrderOutTrash(std::string_view order_id, std::string_view cn) {
  return AddLog("订单{{.OrderID}}从回收站恢复({{.CommonName}})", {{"OrderID", order_id}, {"CommonName", cn}});
}
base::Status LoggingDeleteOrder(std::string_view order_id, std::string_view cn) {
  return AddLog("订单{{.OrderID}}从回收站删除({{.CommonName}})", {{"OrderID", order_id}, {"CommonName", cn}});
}
base::Status LoggingEmptyOrderTrash() { return AddLog("清空回收站(订单列表)"); }
base::Status LoggingEmptyAccountTrash() { return AddLog("清空回收站(账号列表)"); }
base::Status LoggingCreateTestCert(std::string_view cn) { return WithName("创建测试证书({{.CommonName}})", cn); }
base::Status LoggingMoveCSROutTrash(std::string_view cn) { return WithName("CSR({{.CommonName}})移出回收站", cn); }
base::Status LoggingDeleteCSR(std::string_view cn) { return WithName("CSR({{.CommonName}})从回收站删除", cn); }
base::Status LoggingEmptyCSRTrash() { return AddLog("清空CSR回收站"); }
// Key lines put the key's tags into the CommonName placeholder, since keys have no common name.
base::Status LoggingMoveKey2Trash(std::string_view tags) { return WithName("({{.CommonName}})私钥移入回收站", tags); }
base::Status LoggingMoveKeyOutTrash(std::string_view tags) { return WithName("({{.CommonName}})私钥移出回收站", tags); }
base::Status LoggingDeleteKey(std::string_view tags) { return WithName("({{.CommonName}})私钥从回收站删除", tags); }
base::Status LoggingEmptyKeyTrash() { return AddLog("清空密钥回收站"); }

base::Status LoggingInstallCertToIOSMobile(std::string_view client_ip, std::string_view common_name,
                                           std::string_view product, std::string_view uid) {
  // Placeholders are filled by name, so the IP comes last in the text even though it is the first
  // argument.
  return MobileLine("扫码安装证书({{.CommonName}})到iOS设备({{.Product}})，用户ID:{{.UID}}，IP:{{.ClientIP}}", client_ip,
                    common_name, product, uid);
}
base::Status LoggingDownloadDeviceToIOSMobile(std::string_view client_ip, std::string_view common_name,
                                              std::string_view product, std::string_view uid) {
  return MobileLine("下载证书安装描述文件({{.CommonName}})到iOS设备({{.Product}})，用户ID:{{.UID}}，IP:{{.ClientIP}}",
                    client_ip, common_name, product, uid);
}
base::Status LoggingInstallCertToAndoidMobile(std::string_view cn) {
  return WithName("扫码安装证书({{.CommonName}})到安卓设备", cn);
}

base::Result<LogList> GetLogList(int64_t page, int64_t page_size) {
  // The count covers all lines, not just this page.
  TL_ASSIGN_OR_RETURN(int64_t count, model::GetLogCount());
  TL_ASSIGN_OR_RETURN(std::vector<model::Log> rows, model::GetLogList(page, page_size));
  return DBLogsToLogList(rows, count);
}

LogList DBLogsToLogList(const std::vector<model::Log>& logs, int64_t count) {
  LogList out;
  out.Count = count;
  out.Logs.reserve(logs.size());
  // The stored text is used unchanged; only the creation time is formatted for display.
  for (const model::Log& l : logs) out.Logs.push_back(Log{l.id, l.info, base::FormatDisplay(l.create_at)});
  return out;
}

}  // namespace tlcore
