/*
 * Turns a request body into a JSON object and picks fields out of it. decodeBodyObject yields an
 * object or nothing, with JSON null turned into an empty object, and bodyField then looks up one
 * member in the result.
 */
#include "web/request_json.h"

#include <sstream>

#include "base/json_tree.h"
#include "base/utf8.h"

namespace qelt::web {

namespace {
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}
}  // namespace

std::optional<nlohmann::json> decodeBodyObject(std::string_view body, size_t limit) {
  if (body.size() > limit || utf8::TrimSpace(body).empty()) return std::nullopt;
  std::string err;
  nlohmann::json v = json::Parse(body, &err);
  if (!err.empty()) {
    // Text after the first value: read that value alone, as a streaming decoder does.
    try {
      std::istringstream in{std::string(body)};
      in >> v;
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;
    }
  }
  if (v.is_discarded() || !(v.is_object() || v.is_null())) return std::nullopt;
  if (v.is_null()) v = nlohmann::json::object();
  return v;
}

// An exact match ends the search even when its value is null, so {"id":null,"ID":5} gives nullptr
// for "id". The result points into obj and must not outlive it.
const nlohmann::json* bodyField(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const nlohmann::json* found = nullptr;
  if (auto it = obj.find(std::string(name)); it != obj.end()) {
    found = &*it;
  } else {
    for (auto it2 = obj.begin(); it2 != obj.end(); ++it2) {
      if (equalFoldASCII(it2.key(), name)) {
        found = &it2.value();
        break;
      }
    }
  }
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

}  // namespace qelt::web
