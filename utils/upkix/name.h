// A distinguished name flattened to one text per attribute kind.
#pragma once

#include <openssl/x509.h>

#include <nlohmann/json.hpp>
#include <string>

namespace upkix {

struct Name {
  std::string CommonName;          // the last common-name value
  std::string Country;             // first value of each of these ...
  std::string Organization;
  std::string OrganizationalUnit;
  std::string Locality;
  std::string Province;
  std::string StreetAddress;
  std::string PostalCode;          // ... to here
  std::string SerialNumber;        // the last serial-number value
  std::string Email;               // the last emailAddress value that is text
  std::string IP;                  // never filled by GetName

  bool operator==(const Name&) const = default;
};

// Flattens name. Attribute values that are not text are passed over.
Name GetName(const X509_NAME* name);

// {"common_name", "country", "organization", "organizational_unit",
//  "locality", "province", "street_address", "postal_code",
//  "serial_number", "email", "ip"} in that order.
void to_json(nlohmann::ordered_json& j, const Name& n);

}  // namespace upkix
