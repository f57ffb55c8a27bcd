#include "internal/tlcore/ca_cert.h"

#include "internal/tlcore/log.h"
#include "internal/tlcore/tlchain.h"
#include "model/model.h"
#include "pkg/base/log.h"
#include "utils/ubrand/ubrand.h"

namespace tlcore {

namespace {

constexpr uint64_t kActive = 1;
constexpr uint64_t kTrash = 2;
constexpr int64_t kAllUsages = 63;


}  // namespace

base::Result<SavedCert> SaveCACert(model::CACert& row) {
  TL_ASSIGN_OR_WRAP(model::SaveResult saved, model::SaveCACert(row), "save ca cert to db");
  SavedCert out{saved.id, saved.existed};
  if (saved.existed && saved.status == static_cast<int64_t>(kTrash)) {
    if (auto s = model::SetCACertStatus(saved.id, kActive); !s) return base::Fail("set ca cert status", s.error());
    out.existed = false;
  }
  TL_ASSIGN_OR_WRAP(ubrand::CABrand brand, toUbrand(row), "parse ca cert");
  ubrand::GetStore()->SetBrands({std::move(brand)});
  return out;
}

base::Result<SavedCert> InsertCACertToDB(const certutil::Certificate& cert) {
  if (!cert.IsCA) return base::Fail("failed to save, cert is not CA, please use InsertCertToDB");
  model::CACert row = Cert2DBCACert(cert);
  row.key_id = findCertKey(cert, "InsertCertToDB");
  return tlcore::SaveCACert(row);
}

base::Result<CertList> GetCACertList(int64_t page, int64_t page_size, int64_t usage, std::string_view search,
                                     std::string_view sort_column, std::string_view sort_direction) {
  return ListCertRows(true, page, page_size, usage, search, sort_column, sort_direction, kActive);
}

base::Result<CertList> GetTrashCACertList(int64_t page, int64_t page_size) {
  return ListCertRows(true, page, page_size, kAllUsages, "", "create_at", "desc", kTrash);
}

base::Result<CertList> GetExistKeyCACert(std::string_view algorithm) {
  TL_ASSIGN_OR_RETURN(auto page, model::GetExistKeyCACert(kActive, std::string(algorithm)));
  return DBCACerts2CertList(page.rows, page.count);
}

base::Status DeleteCACert(int64_t id) {
  TL_ASSIGN_OR_RETURN(model::CACert row, model::FindByID<model::CACert>(id));
  TL_RETURN_IF_ERROR(model::SetCACertStatus(id, kTrash));
  (void)LoggingCertToTrash(row.common_name);
  return {};
}

base::Status PutBackCACert(int64_t id) {
  TL_ASSIGN_OR_RETURN(model::CACert row, model::FindByID<model::CACert>(id));
  TL_RETURN_IF_ERROR(model::SetCACertStatus(id, kActive));
  (void)LoggingCertOutTrash(row.common_name);
  return {};
}

base::Status DeleteCACertFromTrash(int64_t id) {
  auto row = model::FindByID<model::CACert>(id);
  if (!row) {
    base::log::Warning("tlcore.DeleteCACertFromTrash: {}", row.error().message());
    if (base::Is(row.error(), model::ErrRowNotFound)) return {};
    return base::Fail(row.error());
  }
  TL_RETURN_IF_ERROR(model::Delete(*row));
  (void)LoggingDeleteCert(row->common_name);
  return {};
}

base::Status EmptyCACertTrash() {
  TL_RETURN_IF_ERROR(model::EmptyMarkedCACert(kTrash));
  (void)LoggingEmptyCertTrash();
  return {};
}

}  // namespace tlcore
