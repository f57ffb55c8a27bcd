/*
 * Flattens an OpenSSL X509_NAME into a Name that keeps one text per recognised attribute kind, and
 * writes a Name out as ordered JSON. GetName walks the entries in order and asks Text for each
 * value's string. It drops any value whose ASN.1 type is not a text type, and it ignores attribute
 * kinds that are not in its switch. Common name, serial number and email keep the last value seen;
 * the other kinds keep the first.
 */
#include "utils/upkix/name.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <optional>
#include <set>

namespace upkix {
namespace {

// The text of an attribute value, or nothing when its type is not a text
// type. BMP and universal strings are converted to UTF-8; the other text
// types are taken byte for byte.
std::optional<std::string> Text(const ASN1_STRING* value) {
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_VISIBLESTRING:
      return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                         static_cast<size_t>(ASN1_STRING_length(value)));
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING: {
      unsigned char* out = nullptr;
      // ASN1_STRING_to_UTF8 allocates out and returns its length; a negative n is a failed
      // conversion and yields no text.
      int n = ASN1_STRING_to_UTF8(&out, value);
      if (n < 0) return std::nullopt;
      // The bytes are copied into the string before OPENSSL_free releases the buffer.
      std::string s(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
      OPENSSL_free(out);
      return s;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

Name GetName(const X509_NAME* name) {
  Name n;
  if (name == nullptr) return n;
  // One set serves every first-value kind because each kind has its own nid; for example, two O
  // entries "A" then "B" give Organization "A".
  std::set<int> seen;  // kinds whose first value was taken
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    auto text = Text(X509_NAME_ENTRY_get_data(e));
    // A non-text value is skipped before its kind is marked seen, so a later text value of the
    // same kind can still be taken.
    if (!text) continue;
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    auto first = [&](std::string& field) {
      if (seen.insert(nid).second) field = *text;
    };
    switch (nid) {
      case NID_commonName: n.CommonName = *text; break;
      case NID_serialNumber: n.SerialNumber = *text; break;
      case NID_pkcs9_emailAddress: n.Email = *text; break;
      case NID_countryName: first(n.Country); break;
      case NID_organizationName: first(n.Organization); break;
      case NID_organizationalUnitName: first(n.OrganizationalUnit); break;
      case NID_localityName: first(n.Locality); break;
      case NID_stateOrProvinceName: first(n.Province); break;
      case NID_streetAddress: first(n.StreetAddress); break;
      case NID_postalCode: first(n.PostalCode); break;
      default: break;
    }
  }
  return n;
}

// ordered_json keeps the keys in the listed order; IP is written even when it is empty.
void to_json(nlohmann::ordered_json& j, const Name& n) {
  j = nlohmann::ordered_json{
      {"common_name", n.CommonName},
      {"country", n.Country},
      {"organization", n.Organization},
      {"organizational_unit", n.OrganizationalUnit},
      {"locality", n.Locality},
      {"province", n.Province},
      {"street_address", n.StreetAddress},
      {"postal_code", n.PostalCode},
      {"serial_number", n.SerialNumber},
      {"email", n.Email},
      {"ip", n.IP},
  };
}

}  // namespace upkix
