// Object identifiers that the certificate utility looks for, in dotted form.
#pragma once

#include <string_view>

namespace uasn1 {

inline constexpr std::string_view OIDEmailAddress = "1.2.840.113549.1.9.1";
inline constexpr std::string_view OIDCertificatePolicies = "2.5.29.32";
inline constexpr std::string_view OIDDomainValidated = "2.23.140.1.2.1";
inline constexpr std::string_view OIDOrganizationValidated = "2.23.140.1.2.2";
inline constexpr std::string_view OIDExtendedValidation = "2.23.140.1.1";
inline constexpr std::string_view OIDCodeSigning = "2.23.140.1.4.1";
inline constexpr std::string_view OIDExtendedValidationCodeSigning = "2.23.140.1.3";
// A prefix: every policy below it is an S/MIME policy.
inline constexpr std::string_view OIDSMIMEPrefix = "2.23.140.1.5";

// True when the arcs of oid begin with all arcs of prefix ("1.2.3" begins
// with "1.2" but not with "1.23"). Equal identifiers count.
bool HasPrefix(std::string_view oid, std::string_view prefix);

}  // namespace uasn1
