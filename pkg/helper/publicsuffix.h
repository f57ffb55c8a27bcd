// Registrable domains (public suffix plus one label) by the Public Suffix
// List that the system's libpsl package carries.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace helper {

// The registrable domain of a name ("_acme-challenge.www.example.co.uk" gives
// "example.co.uk"). A trailing "." is ignored. Fails for a name that is
// itself a public suffix, has an empty label or is empty.
base::Result<std::string> RegistrableDomain(std::string_view name);

}  // namespace helper
