// The OpenAPI document of the web app's main JSON routes, as a tree (written with sorted keys).
#pragma once

#include <nlohmann/json.hpp>

namespace qelt::web {

// The whole document, built afresh on every call.
nlohmann::json openAPISpec();
// The path-item fragment {"put": ...} of /api/config.
nlohmann::json putConfigOp();

}  // namespace qelt::web
