/*
 * Saves a list of roots as newline-separated text in one meta row and splits it again on reading.
 */
#include "index/code_roots.h"

#include <string_view>

#include "base/utf8.h"

namespace qelt::index {

Status setCodeRoots(Store& s, const std::vector<std::string>& roots) {
  std::string joined;
  for (size_t i = 0; i < roots.size(); i++) {
    // No newline follows the last root, and an empty list is stored as an empty string.
    if (i > 0) joined += '\n';
    joined += roots[i];
  }
  return s.Write([&](sql::Tx& tx) -> Status {
    return tx.Exec("INSERT OR REPLACE INTO meta(key, value) VALUES ('code_roots', ?)", joined);
  });
}

std::vector<std::string> codeRoots(Store& s) {
  std::string value;
  auto st = s.ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(value, db.QueryText("SELECT value FROM meta WHERE key = 'code_roots'"));
    return Ok();
  });
  std::vector<std::string> out;
  if (!st) return out;
  std::string_view rest = value;
  for (;;) {
    const size_t nl = rest.find('\n');
    // The view points into value, so each line is copied into the result.
    const std::string_view line = utf8::TrimSpace(rest.substr(0, nl));
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace qelt::index
