// Encoding nlohmann::json trees through our Go-compatible encoder. nlohmann is the parser and the
// tree; its own dump() differs from Go (floats, escapes) and must not be used for output.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qelt::json {

// Compact encoding; object keys sorted by bytes (Go's map order). Integers stay integers; floats
// use Go's float form.
std::string Encode(const nlohmann::json& v, bool escape_html = true);
// Encoding with preserved key order (nlohmann::ordered_json): struct-like records.
std::string Encode(const nlohmann::ordered_json& v, bool escape_html = true);

// Parses JSON; on failure returns a discarded value and sets *err (when given) to a message.
// Like the standard library decoder, invalid UTF-8 and unpaired surrogate escapes inside strings
// read as U+FFFD instead of failing.
nlohmann::json Parse(std::string_view text, std::string* err = nullptr);

}  // namespace qelt::json
