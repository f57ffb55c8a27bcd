// Certificate orders: ACME applications and their completion, orders placed
// with the maker's service (recorded only), lists, validation records and
// the order trash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/tlcore/acme_conf.h"
#include "model/schema.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/third/acme/acme/acme.h"

namespace tlcore {

// One validation record; no key is left out.
struct AuthInfo {
  std::string AuthPath;    // "auth_path"
  std::string AuthKey;     // "auth_key": the domain
  std::string AuthValue;   // "auth_value"
  std::string AuthStatus;  // "status"
};
void to_json(nlohmann::ordered_json& j, const AuthInfo& a);
void from_json(const nlohmann::ordered_json& j, AuthInfo& a);

// The ACME state of an order, the JSON in order_info.
struct AcmeOrderInfo {
  acme::Order Order;       // "order"
  std::string AuthMethod;  // "auth_method"
  int64_t ClientID = 0;    // "client_id": accounts row id
  int64_t ConfigID = 0;    // "config_id"
};
void to_json(nlohmann::ordered_json& j, const AcmeOrderInfo& o);
void from_json(const nlohmann::ordered_json& j, AcmeOrderInfo& o);

struct ApplyCertOut {
  int64_t ID = 0;
  std::string AuthMethod;
  std::vector<AuthInfo> AuthInfos;
  std::string OrderID;
  int64_t CertID = 0;
  int64_t OrderStatus = 0;
  bool IsAcme = true;
};
void to_json(nlohmann::ordered_json& j, const ApplyCertOut& o);

struct AuthInfoOut {
  std::string AuthMethod;
  nlohmann::ordered_json AuthInfos;  // the stored list (null when none was recorded)
  bool IsAcme = false;
};
void to_json(nlohmann::ordered_json& j, const AuthInfoOut& o);

// An order as the interface sees it: a list row, and the form of an order
// placed with the maker's service.
struct Order {
  int64_t ID = 0;
  std::string OrderID;
  std::string Brand;
  std::string Domain;
  std::string CreateAt;
  std::string SANs;
  int64_t OrderStatus = 0;
  int64_t CertID = 0;
  int64_t KeyID = 0;
  bool IsAcme = false;
  std::string AuthMethod;
  nlohmann::ordered_json AuthInfo;  // null when absent
  std::string Email;
  std::string KeyType;
  std::string Domains;
  std::string ProductID;
  std::string CSR;
};
void to_json(nlohmann::ordered_json& j, const Order& o);
void from_json(const nlohmann::ordered_json& j, Order& o);

struct OrderList {
  int64_t Count = 0;
  std::vector<Order> Orders;
};
void to_json(nlohmann::ordered_json& j, const OrderList& l);

inline constexpr int64_t kOrderCreated = 0;
inline constexpr int64_t kOrderFailed = 1;
inline constexpr int64_t kOrderIssued = 4;
inline constexpr int64_t kOrderRetry = 5;

base::Result<ApplyCertOut> ApplyCert(const base::Context& ctx, const std::vector<std::string>& domains,
                                     const std::string& email, const std::string& authz_type,
                                     const std::string& key_type, int ocsp_must_staple, const AcmeConfig* cfg);

struct CompletedOrder {
  int64_t cert_id = 0;
  int64_t order_status = 0;
};
// On failure, *status_out (when given) holds the order status to report.
base::Result<CompletedOrder> CompleteOrder(const base::Context& ctx, const std::string& order_id,
                                           int64_t* status_out = nullptr);

base::Result<int64_t> SaveOrder(const Order* order);
base::Result<int64_t> SaveOrderCert(const std::string& order_id, const std::string& cert);
base::Result<OrderList> GetOrderList(int64_t page, int64_t page_size);
base::Result<OrderList> GetDeleteOrderList(int64_t page, int64_t page_size);
base::Result<AuthInfoOut> GetOrderAuthInfo(int64_t id);
base::Status DeleteOrder(int64_t id);
base::Status PutBackOrder(int64_t id);
base::Status DeleteOrderFromTrash(int64_t id);
base::Status EmptyOrderTrash();

OrderList DBOrders2OrderList(const std::vector<model::Order>& rows, int64_t count);

}  // namespace tlcore
