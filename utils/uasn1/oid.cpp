/*
 * Matches dotted object identifiers by whole arcs, and an empty prefix never matches.
 */
#include "utils/uasn1/oid.h"

namespace uasn1 {

bool HasPrefix(std::string_view oid, std::string_view prefix) {
  if (prefix.empty() || !oid.starts_with(prefix)) return false;
  return oid.size() == prefix.size() || oid[prefix.size()] == '.';
}

}  // namespace uasn1
