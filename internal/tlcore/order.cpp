#include "internal/tlcore/order.h"

#include <algorithm>

#include "codes/codes.h"
#include "internal/tlcore/acme_account.h"
#include "internal/tlcore/cert.h"
#include "internal/tlcore/csr.h"
#include "internal/tlcore/log.h"
#include "internal/tlcore/model.h"
#include "model/db.h"
#include "model/fixed.h"
#include "model/queries.h"
#include "pkg/base/log.h"
#include "pkg/helper/certutil/algo.h"
#include "pkg/helper/certutil/cert.h"
#include "pkg/helper/certutil/csr.h"
#include "pkg/helper/certutil/pem.h"
#include "pkg/helper/crypto.h"

namespace tlcore {
namespace {

constexpr uint64_t kRowActive = 1;
constexpr uint64_t kRowTrashed = 2;

base::Error Localised(const char* id) { return base::Error(codes::Message(id).Tr()); }

std::string Join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = text.find(sep, start);
    out.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

std::string BrandOfProduct(const std::string& product_id) {
  const auto& table = model::ProductID2Brand();
  auto it = table.find(product_id);
  return it == table.end() ? "" : it->second;
}

// Stores one certificate of an issued chain. A CA certificate is stored
// without key (a failure only logged) and gives 0; the end-entity
// certificate is stored with the order's key and completes the order.
base::Result<int64_t> saveOrderCert(std::string_view bytes, int64_t key_id, const std::string& order_id,
                                    const std::string& brand) {
  std::string der(bytes);
  if (bytes.size() > 9 && bytes.starts_with("-----BEGIN")) {
    auto decoded = certutil::pem::Decode(bytes);
    if (!decoded || decoded->block.type != "CERTIFICATE") return base::Fail(Localised("不支持的证书类型"));
    der = decoded->block.bytes;
  }
  TL_ASSIGN_OR_RETURN(certutil::Certificate cert, certutil::ParseCertificate(der));
  if (cert.BrandName.empty()) cert.BrandName = brand;
  if (cert.IsCA) {
    auto saved = saveCert(cert, 0);
    if (!saved) {
      base::log::Warning("saveOrderCert.saveCert(SaveCACert): {}", saved.error().message());
    } else if (!saved->existed) {
      (void)LoggingSaveCertByOrder(order_id, cert.Subject.CommonName);
    }
    return int64_t{0};
  }
  TL_ASSIGN_OR_RETURN(SavedCert saved, saveCert(cert, key_id));
  (void)LoggingSaveCertByOrder(order_id, cert.Subject.CommonName);
  TL_RETURN_IF_ERROR(model::UpdateOrder(order_id, kOrderIssued, saved.id));
  (void)AddLog("订单{{.OrderID}}完成", {{"OrderID", order_id}});
  return saved.id;
}

base::Result<int64_t> storeChain(const std::vector<std::string>& chain, int64_t key_id, const std::string& order_id,
                                 const std::string& brand) {
  int64_t cert_id = 0;
  for (const std::string& der : chain) {
    TL_ASSIGN_OR_RETURN(int64_t id, saveOrderCert(der, key_id, order_id, brand));
    if (id != 0) cert_id = id;
  }
  return cert_id;
}

base::Result<int64_t> getCert(const base::Context& ctx, acme::Client& client, const std::string& csr_pem,
                              const std::string& order_id, const std::string& brand, int64_t key_id,
                              acme::Order order) {
  TL_ASSIGN_OR_RETURN(acme::Order accepted, client.Accept(ctx, std::move(order)));
  auto block = certutil::pem::Decode(csr_pem);
  if (!block) return base::Fail("order " + order_id + ": the stored CSR is not PEM");
  TL_ASSIGN_OR_RETURN(acme::CertResult issued, client.CreateCert(ctx, block->block.bytes, accepted));
  return storeChain(issued.Chain, key_id, order_id, brand);
}

base::Result<model::Order> ReadOrder(int64_t id) {
  model::Order row;
  row.id = id;
  if (id == 0) return base::Fail(model::ErrRowNotFound);
  TL_RETURN_IF_ERROR(model::Find(row));
  return row;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const AuthInfo& a) {
  j = nlohmann::ordered_json{
      {"auth_path", a.AuthPath}, {"auth_key", a.AuthKey}, {"auth_value", a.AuthValue}, {"status", a.AuthStatus}};
}
void from_json(const nlohmann::ordered_json& j, AuthInfo& a) {
  a = AuthInfo{};
  const auto get = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
  };
  get("auth_path", a.AuthPath);
  get("auth_key", a.AuthKey);
  get("auth_value", a.AuthValue);
  get("status", a.AuthStatus);
}

void to_json(nlohmann::ordered_json& j, const AcmeOrderInfo& o) {
  j = nlohmann::ordered_json{
      {"order", o.Order}, {"auth_method", o.AuthMethod}, {"client_id", o.ClientID}, {"config_id", o.ConfigID}};
}
void from_json(const nlohmann::ordered_json& j, AcmeOrderInfo& o) {
  o = AcmeOrderInfo{};
  o.Order = j.at("order").get<acme::Order>();
  o.AuthMethod = j.at("auth_method").get<std::string>();
  o.ClientID = j.at("client_id").get<int64_t>();
  o.ConfigID = j.at("config_id").get<int64_t>();
}

void to_json(nlohmann::ordered_json& j, const ApplyCertOut& o) {
  j = nlohmann::ordered_json{{"id", o.ID},           {"auth_method", o.AuthMethod},
                             {"auth_info", o.AuthInfos}, {"order_id", o.OrderID},
                             {"cert_id", o.CertID},   {"order_status", o.OrderStatus},
                             {"is_acme", o.IsAcme}};
}

void to_json(nlohmann::ordered_json& j, const AuthInfoOut& o) {
  j = nlohmann::ordered_json{{"auth_method", o.AuthMethod}, {"auth_infos", o.AuthInfos}, {"is_acme", o.IsAcme}};
}

void to_json(nlohmann::ordered_json& j, const Order& o) {
  j = nlohmann::ordered_json{{"id", o.ID},
                             {"order_id", o.OrderID},
                             {"brand", o.Brand},
                             {"domain", o.Domain},
                             {"create_at", o.CreateAt},
                             {"sans", o.SANs},
                             {"order_status", o.OrderStatus},
                             {"cert_id", o.CertID},
                             {"key_id", o.KeyID},
                             {"is_acme", o.IsAcme}};
  if (!o.AuthMethod.empty()) j["authmethod"] = o.AuthMethod;
  if (!o.AuthInfo.is_null() && !o.AuthInfo.empty()) j["auth_info"] = o.AuthInfo;
  if (!o.Email.empty()) j["email"] = o.Email;
  if (!o.KeyType.empty()) j["keytype"] = o.KeyType;
  if (!o.Domains.empty()) j["domains"] = o.Domains;
  if (!o.ProductID.empty()) j["productid"] = o.ProductID;
  if (!o.CSR.empty()) j["csrpem"] = o.CSR;
}

void from_json(const nlohmann::ordered_json& j, Order& o) {
  o = Order{};
  const auto get = [&](const char* key, auto& out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
  };
  get("order_id", o.OrderID);
  get("order_status", o.OrderStatus);
  get("cert_id", o.CertID);
  get("key_id", o.KeyID);
  get("authmethod", o.AuthMethod);
  if (auto it = j.find("auth_info"); it != j.end() && !it->is_null()) {
    o.AuthInfo = nlohmann::ordered_json(it->get<std::vector<AuthInfo>>());
  }
  get("domains", o.Domains);
  get("productid", o.ProductID);
  get("csrpem", o.CSR);
}

void to_json(nlohmann::ordered_json& j, const OrderList& l) {
  j = nlohmann::ordered_json{{"count", l.Count}, {"orders", l.Orders}};
}

OrderList DBOrders2OrderList(const std::vector<model::Order>& rows, int64_t count) {
  OrderList out;
  out.Count = count;
  for (const model::Order& r : rows) {
    Order o;
    o.ID = r.id;
    o.OrderID = r.order_id;
    o.Brand = r.brand;
    o.Domain = r.common_name;
    o.CreateAt = base::FormatDisplay(r.create_at);
    o.SANs = r.sans;
    o.OrderStatus = r.order_status;
    o.CertID = r.cert_id;
    o.KeyID = r.key_id;
    o.IsAcme = r.is_acme;
    o.ProductID = r.product_id;
    out.Orders.push_back(std::move(o));
  }
  return out;
}

base::Result<ApplyCertOut> ApplyCert(const base::Context& ctx, const std::vector<std::string>& domains,
                                     const std::string& email, const std::string& authz_type,
                                     const std::string& key_type, int ocsp_must_staple, const AcmeConfig* cfg) {
  if (domains.empty() || authz_type.empty() || key_type.empty() || cfg == nullptr) {
    return base::Fail(Localised("无效的参数"));
  }
  if (cfg->Version != acme::kV2) {
    for (const std::string& d : domains) {
      if (d.starts_with("*.")) return base::Fail(ErrUnsupportWildCardDomain);
    }
  }
  certutil::CsrRequest req;
  if (key_type == "ECC") {
    req.KeyAlgo = certutil::AlgoECDSA;
    req.KeyStrength = 256;
  } else if (key_type == "RSA") {
    req.KeyAlgo = certutil::AlgoRSA;
    req.KeyStrength = 2048;
  } else {
    return base::Fail(Localised("不支持的加密算法"));
  }
  req.CommonName = domains.front();
  req.Country = "CN";
  req.SANs = domains;
  req.SignHash = 256;
  req.OCSPMustStaple = ocsp_must_staple;
  TL_ASSIGN_OR_RETURN(CreatedCSR created, CreateCSR(req, 0));
  const std::string csr_pem =
      certutil::pem::EncodeToMemory({.type = "CERTIFICATE REQUEST", .headers = {}, .bytes = created.Request.RawBytes});
  SaveCSRParams params;
  params.Request = created.Request;
  params.Key = created.Key;
  params.SaveKey = true;
  params.Source = codes::Message("免费证书申请").Tr();
  TL_ASSIGN_OR_RETURN(SavedCSR saved, SaveCSR(std::move(params)));

  auto client = GetAcmeClient(ctx, authz_type, email, *cfg);
  if (!client) {
    base::log::Error("get acme client : {}", client.error().message());
    return base::Fail(client.error());
  }
  auto order = client->client->Authorize(ctx, domains);
  if (!order) {
    base::log::Error("authorize: {}", order.error().message());
    return base::Fail(order.error());
  }
  ApplyCertOut out;
  out.AuthMethod = authz_type;
  bool all_valid = true;
  for (const acme::ChallengeDetail& d : order->Challenges) {
    out.AuthInfos.push_back(
        {.AuthPath = d.Path, .AuthKey = d.Domain, .AuthValue = d.Value, .AuthStatus = d.Chal.Status});
    if (d.Chal.Status != "valid") all_valid = false;
  }
  AcmeOrderInfo info{.Order = *order, .AuthMethod = authz_type, .ClientID = client->account_id, .ConfigID = cfg->ID};

  std::string brand = cfg->BrandName;
  if (brand.empty()) brand = BrandOfProduct(cfg->Provider);
  if (brand.empty()) brand = cfg->Provider;
  model::Order row;
  row.order_id = helper::UUID();
  row.brand = brand;
  row.common_name = domains.front();
  row.sans = Join(domains, ",");
  row.order_status = kOrderCreated;
  row.csr = csr_pem;
  row.key_id = saved.KeyID;
  row.auth_info = nlohmann::ordered_json(out.AuthInfos).dump();
  row.auth_type = authz_type;
  row.csr_id = saved.ID;
  row.status = kRowActive;
  row.product_id = cfg->Provider;
  row.order_info = nlohmann::ordered_json(info).dump();
  row.is_acme = true;
  if (auto st = model::Create(row); !st) {
    base::log::Error("save order err : {}", st.error().message());
    return base::Fail(st.error());
  }
  (void)AddLog("提交ACME证书申请({{.OrderID}}),域名:{{.CommonName}},品牌:{{.Brand}}",
               {{"OrderID", row.order_id}, {"CommonName", row.common_name}, {"Brand", brand}});
  out.ID = row.id;
  out.OrderID = row.order_id;
  out.IsAcme = true;
  if (all_valid) {
    TL_ASSIGN_OR_RETURN(out.CertID, getCert(ctx, *client->client, csr_pem, row.order_id, brand, row.key_id, *order));
    out.OrderStatus = kOrderIssued;
  }
  return out;
}

base::Result<CompletedOrder> CompleteOrder(const base::Context& ctx, const std::string& order_id,
                                           int64_t* status_out) {
  int64_t dummy = 0;
  int64_t& status = status_out ? *status_out : dummy;
  status = 0;
  TL_ASSIGN_OR_RETURN(model::Order row, model::GetOrderByOrderID(order_id));
  status = row.order_status;
  if (row.order_status != kOrderCreated && row.order_status != kOrderRetry) {
    return base::Fail(ErrCannotCompleteOrderStatus);
  }
  AcmeOrderInfo info;
  try {
    info = nlohmann::ordered_json::parse(row.order_info).get<AcmeOrderInfo>();
  } catch (const nlohmann::ordered_json::exception& e) {
    return base::Fail(std::string("order info: ") + e.what());
  }
  TL_ASSIGN_OR_RETURN(auto client, GetOrderAcmeClient(ctx, info.AuthMethod, info.ConfigID, info.ClientID));
  auto accepted = client->Accept(ctx, info.Order);
  if (!accepted) {
    base::log::Warning("order.CompleteOrder.Accept: {}, {}", accepted.error().message(), row.id);
    (void)model::UpdateOrder(row.order_id, kOrderFailed, 0);
    status = kOrderFailed;
    return base::Fail(accepted.error());
  }
  auto block = certutil::pem::Decode(row.csr);
  if (!block) return base::Fail("order " + order_id + ": the stored CSR is not PEM");
  TL_ASSIGN_OR_RETURN(acme::CertResult issued, client->CreateCert(ctx, block->block.bytes, info.Order));
  auto cert_id = storeChain(issued.Chain, row.key_id, row.order_id, row.brand);
  if (!cert_id) {
    status = 0;
    return base::Fail(cert_id.error());
  }
  status = kOrderIssued;
  return CompletedOrder{*cert_id, kOrderIssued};
}

base::Result<int64_t> SaveOrderCert(const std::string& order_id, const std::string& cert) {
  TL_ASSIGN_OR_RETURN(model::Order row, model::GetOrderByOrderID(order_id));
  return saveOrderCert(cert, row.key_id, row.order_id, row.brand);
}

base::Result<int64_t> SaveOrder(const Order* order) {
  if (order == nullptr) return base::Fail(ErrWrongOrderInfo);
  std::vector<std::string> domains = Split(order->Domains, ',');
  const std::string brand = BrandOfProduct(order->ProductID);
  model::Order row;
  row.order_id = order->OrderID;
  row.brand = brand;
  row.common_name = domains.front();
  row.sans = order->Domains;
  row.order_status = order->OrderStatus;
  row.csr = order->CSR;
  row.key_id = order->KeyID;
  row.auth_info = order->AuthInfo.dump();
  row.auth_type = order->AuthMethod;
  row.cert_id = order->CertID;
  row.status = kRowActive;
  row.product_id = order->ProductID;
  row.is_acme = false;
  TL_RETURN_IF_ERROR(model::Create(row));
  (void)AddLog("提交orvinta订单({{.OrderID}}),域名:{{.Domain}},品牌:{{.Brand}}",
               {{"OrderID", row.order_id}, {"Domain", row.common_name}, {"Brand", brand}});
  return row.id;
}

base::Result<OrderList> GetOrderList(int64_t page, int64_t page_size) {
  TL_ASSIGN_OR_RETURN(int64_t count, model::GetOrderCount(kRowActive));
  TL_ASSIGN_OR_RETURN(auto rows, model::GetOrderList(page, page_size, kRowActive));
  return DBOrders2OrderList(rows, count);
}

base::Result<OrderList> GetDeleteOrderList(int64_t page, int64_t page_size) {
  TL_ASSIGN_OR_RETURN(int64_t count, model::GetOrderCount(kRowTrashed));
  TL_ASSIGN_OR_RETURN(auto rows, model::GetOrderList(page, page_size, kRowTrashed));
  return DBOrders2OrderList(rows, count);
}

base::Result<AuthInfoOut> GetOrderAuthInfo(int64_t id) {
  TL_ASSIGN_OR_RETURN(model::OrderAuthInfo row, model::GetOrderAuthInfo(id));
  AuthInfoOut out;
  out.AuthMethod = row.auth_type;
  out.IsAcme = row.is_acme;
  try {
    auto parsed = nlohmann::ordered_json::parse(row.auth_info);
    if (!parsed.is_null()) parsed = nlohmann::ordered_json(parsed.get<std::vector<AuthInfo>>());
    out.AuthInfos = std::move(parsed);
  } catch (const nlohmann::ordered_json::exception& e) {
    return base::Fail(std::string("order auth info: ") + e.what());
  }
  return out;
}

base::Status DeleteOrder(int64_t id) {
  TL_ASSIGN_OR_RETURN(model::Order row, ReadOrder(id));
  TL_RETURN_IF_ERROR(model::SetOrderStatus(id, kRowTrashed));
  (void)AddLog("订单{{.OrderID}}移入回收站({{.CommonName}})",
               {{"OrderID", row.order_id}, {"CommonName", row.common_name}});
  return {};
}

base::Status PutBackOrder(int64_t id) {
  TL_ASSIGN_OR_RETURN(model::Order row, ReadOrder(id));
  TL_RETURN_IF_ERROR(model::SetOrderStatus(id, kRowActive));
  (void)LoggingOrderOutTrash(row.order_id, row.common_name);
  return {};
}

base::Status DeleteOrderFromTrash(int64_t id) {
  TL_ASSIGN_OR_RETURN(model::Order row, ReadOrder(id));
  TL_RETURN_IF_ERROR(model::Delete(row));
  (void)LoggingDeleteOrder(row.order_id, row.common_name);
  return {};
}

base::Status EmptyOrderTrash() {
  TL_RETURN_IF_ERROR(model::EmptyMarkedOrder(kRowTrashed));
  (void)LoggingEmptyOrderTrash();
  return {};
}

}  // namespace tlcore
