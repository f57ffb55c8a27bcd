// The API document viewer, served outside production under "/swagger/".
#pragma once

#include <string>

#include "internal/server/context.h"

namespace services {

// The handler of GET "/swagger/*any": "/swagger/" and "/swagger/index.html"
// answer the viewer page, "/swagger/doc.json" the document; every other path
// answers 404.
server::HandlerFunc SwaggerHandler(std::string document);

}  // namespace services
