// The keystore's activity log: one line per user-visible change.
//
// A line is a catalogue message id rendered once, in the current language,
// with its placeholders filled from texts; it is stored exactly as rendered
// and never translated or formatted again. Each writer returns the insert's
// error, which callers may ignore.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "codes/codes.h"
#include "internal/tlcore/model.h"
#include "model/schema.h"
#include "pkg/base/result.h"

namespace tlcore {

// Appends the message id rendered without data (Tr) or with data (TrW).
base::Status AddLog(const codes::Message& id);
base::Status AddLog(const codes::Message& id, const codes::Data& data);

base::Status LoggingImportCert(std::string_view file_name, std::string_view common_name);
base::Status LoggingSaveScanCert(std::string_view common_name);
base::Status LoggingSaveOneClickCert(std::string_view common_name);
base::Status LoggingSaveOneClickCertFailed(std::string_view common_name);
base::Status LoggingSaveImportCert(std::string_view common_name);
base::Status LoggingCertToTrash(std::string_view common_name);
base::Status LoggingCertOutTrash(std::string_view common_name);
base::Status LoggingDeleteCert(std::string_view common_name);
base::Status LoggingEmptyCertTrash();
// Platform "none" is viewing the PEM; an empty usage shows as "--".
base::Status LoggingExportCert(std::string_view common_name, std::string_view platform, std::string_view usage);
base::Status LoggingSaveCertByOrder(std::string_view order_id, std::string_view common_name);
base::Status LoggingOrderOutTrash(std::string_view order_id, std::string_view common_name);
base::Status LoggingDeleteOrder(std::string_view order_id, std::string_view common_name);
base::Status LoggingEmptyOrderTrash();
base::Status LoggingEmptyAccountTrash();
base::Status LoggingCreateTestCert(std::string_view common_name);
base::Status LoggingMoveCSROutTrash(std::string_view common_name);
base::Status LoggingDeleteCSR(std::string_view common_name);
base::Status LoggingEmptyCSRTrash();
base::Status LoggingMoveKey2Trash(std::string_view tags);
base::Status LoggingMoveKeyOutTrash(std::string_view tags);
base::Status LoggingDeleteKey(std::string_view tags);
base::Status LoggingEmptyKeyTrash();
base::Status LoggingInstallCertToIOSMobile(std::string_view client_ip, std::string_view common_name,
                                           std::string_view product, std::string_view uid);
base::Status LoggingDownloadDeviceToIOSMobile(std::string_view client_ip, std::string_view common_name,
                                              std::string_view product, std::string_view uid);
base::Status LoggingInstallCertToAndoidMobile(std::string_view common_name);

// One page of the log, newest first, with the number of all lines.
base::Result<LogList> GetLogList(int64_t page, int64_t page_size);

// The view of stored lines, in their order, with the total count.
LogList DBLogsToLogList(const std::vector<model::Log>& logs, int64_t count);

}  // namespace tlcore
