// The code refresh behind the reindex tool: an owning server brings the code tables up to date and
// relinks the notes; a follower only reports the current totals, since one writer owns the index.
#include <cstdlib>
#include <set>

#include "base/utf8.h"
#include "code/code_index.h"
#include "code/note_code_links.h"
#include "mcp/server.h"
#include "qeltcfg/config.h"

namespace qelt::mcp {

namespace {

// Comma-separated entries, each trimmed, empty ones dropped.
std::vector<std::string> splitCSV(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    const size_t c = s.find(',');
    std::string e(utf8::TrimSpace(s.substr(0, c)));
    if (!e.empty()) out.push_back(std::move(e));
    if (c == std::string_view::npos) return out;
    s.remove_prefix(c + 1);
  }
}

// The configured languages, trimmed and lower-cased; none (after dropping blanks) admits every one.
code::LangSet langSet(const std::vector<std::string>& list) {
  std::set<std::string> out;
  for (const auto& l : list) {
    std::string t = utf8::ToLower(utf8::TrimSpace(l));
    if (!t.empty()) out.insert(std::move(t));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

const char* const CodeRefreshFollowerNote =
    "these are the current index totals, not a refresh: the source-code index is written by the single owning "
    "writer. Refresh it with `qelt code reindex <vault>`.";

Result<CodeRefresh> Server::refreshCode(const Context& ctx) {
  QELT_ASSIGN_OR_RETURN(cfg::Config conf, cfg::LoadConfigContext(ctx, store_->QeltDir()));
  const char* indexEnv = std::getenv("QELT_CODE_INDEX");
  const bool on = conf.Code.Index || (indexEnv != nullptr && std::string_view(indexEnv) == "1");
  const char* rootsEnv = std::getenv("QELT_CODE_ROOTS");
  const bool envRoots = rootsEnv != nullptr && *rootsEnv != '\0';

  // Roots resolve as `qelt code reindex` resolves them: the variable's against the working
  // directory, the configuration's against the vault, so that a server started from any directory
  // indexes the tree the configuration means.
  std::vector<std::string> roots =
      envRoots ? index::AbsCodeRoots(splitCSV(rootsEnv), "") : index::AbsCodeRoots(conf.Code.Roots, vaultRoot_);

  CodeRefresh out;
  if (!(envRoots || on) || roots.empty()) return out;
  out.enabled = true;
  if (OwnsIndex()) {
    QELT_ASSIGN_OR_RETURN(out.stats, index::ReindexCode(*store_, roots, langSet(conf.Code.Languages)));
    // The links are derived and rebuilt by every index pass: a failed rebuild only leaves them stale.
    (void)index::LinkNotesToCodeContext(*store_, ctx, vaultRoot_);
    return out;
  }
  QELT_ASSIGN_OR_RETURN(out.stats, index::CodeIndexSize(*store_));
  out.note = CodeRefreshFollowerNote;
  return out;
}

}  // namespace qelt::mcp
