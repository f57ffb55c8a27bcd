// The test-certificate route: issues a certificate the user describes,
// signed by a CA certificate of the keystore or by the keystore's own test
// CA hierarchy, stores it with its new key and answers its detail view.
//
//   POST /cert/create_test   HandleCreateTestCert   the test-certificate form
//
// Behind the login check; answers the JSON envelope. Every field is checked,
// in a fixed order, before anything is issued: the first bad field answers
// its code (1114-1117, 1141-1152) and nothing is stored. An issuing failure
// answers 1153 with the failure's text; test CAs made on the way stay stored.
#pragma once

#include <string>
#include <string_view>

#include "internal/response.h"
#include "internal/server/context.h"

namespace services {

void HandleCreateTestCert(server::Context& c, internal::ServiceResponse& resp);

// Whether a text reads as a URL reference: no control characters, "%"
// followed by two hexadecimal digits, a scheme (when there is one) of a
// letter and letters, digits, "+", "-" or ".", no ":" in a first path
// segment without scheme, and a port of digits only.
bool ValidURL(std::string_view text);

}  // namespace services
