// Texts of ASN.1 values, shared by the certificate and request readers.
#pragma once

#include <openssl/asn1.h>

#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace certutil {

// The bytes of an ASN.1 string (empty for nullptr).
std::string_view ASN1Bytes(const ASN1_STRING* s);

// The UTF-8 text of an ASN.1 string of any string type; nullopt when it does
// not convert.
std::optional<std::string> ASN1StringUTF8(const ASN1_STRING* s);

// The value of an IA5String field (names, URLs), which must be ASCII;
// otherwise the error "x509: <what> is malformed".
base::Result<std::string> IA5Text(std::string_view value, std::string_view what);

// The text form of a 4- or 16-byte IP address; an IPv4-mapped IPv6 address
// is shown as IPv4. Any other length is an error.
base::Result<std::string> IPText(std::string_view value);

}  // namespace certutil
