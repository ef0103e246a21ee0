// Reading the JSON bodies of the web app's write routes the way a lenient record decoder does: the
// first JSON value of the body is read and whatever follows it is not looked at; members match a
// field by exact name, else without regard to ASCII case; unknown members are passed over.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qelt::web {

// The body's first JSON value when it is an object or null; nothing when the body is longer than
// limit bytes, empty, not JSON, or another kind of value.
std::optional<nlohmann::json> decodeBodyObject(std::string_view body, size_t limit);

// The member that fills a field named name, or null when there is none or it is JSON null.
const nlohmann::json* bodyField(const nlohmann::json& obj, std::string_view name);

}  // namespace qelt::web
