#include "index/pipeline.h"

#include <unordered_set>
#include <utility>

#include "base/json.h"
#include "base/path.h"
#include "base/utf8.h"
#include "graph/build_graph.h"
#include "index/dropped.h"
#include "index/note_code_links.h"
#include "index/rows.h"
#include "vault/walk.h"

namespace qelt::index {

// ---- lookups ----

Result<IDOwnerMap> IDOwnersContext(Store& s, const Context& ctx) {
  IDOwnerMap out;
  QELT_TRY(s.ReadContext(ctx, [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(sql::Stmt q, db.Query("SELECT id, path FROM notes"));
    for (;;) {
      QELT_TRY(CheckContext(ctx));
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Ok();
      out.insert_or_assign(q.Text(0), q.Text(1));
    }
  }));
  return out;
}

Result<IDOwnerMap> IDOwners(Store& s) { return IDOwnersContext(s, Context::Background()); }

std::string NoteRef::JSON() const {
  json::Writer w;
  w.BeginObject();
  w.Key("id").String(ID);
  w.Key("path").String(Path);
  w.Key("type").String(Type);
  w.Key("mtime").Int(Mtime);
  w.EndObject();
  return w.Take();
}

Result<std::vector<NoteRef>> ChangedSince(Store& s, int64_t unixSeconds) {
  std::vector<NoteRef> out;
  QELT_TRY(s.ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(sql::Stmt q,
                          db.Query("SELECT id, path, type, mtime FROM notes WHERE mtime > ? ORDER BY mtime DESC",
                                   unixSeconds));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Ok();
      out.push_back(NoteRef{q.Text(0), q.Text(1), q.Text(2), q.Int64(3)});
    }
  }));
  return out;
}

Result<std::string> NotePathContext(Store& s, const Context& ctx, std::string_view id) {
  std::string p;
  QELT_TRY(s.ReadContext(ctx, [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(p, db.QueryText("SELECT path FROM notes WHERE id = ?", id));
    return Ok();
  }));
  return p;
}

Result<std::string> NotePath(Store& s, std::string_view id) { return NotePathContext(s, Context::Background(), id); }

Result<std::vector<std::string>> NoteScopeContext(Store& s, const Context& ctx, std::string_view id) {
  std::string csv;
  QELT_TRY(s.ReadContext(ctx, [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(csv, db.QueryText("SELECT scope FROM notes WHERE id = ?", id));
    return Ok();
  }));
  std::vector<std::string> out;
  std::string_view rest = csv;
  for (;;) {
    const size_t comma = rest.find(',');
    std::string_view part = utf8::TrimSpace(rest.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (out.empty()) out.emplace_back("dev");
  return out;
}

Result<std::vector<std::string>> NoteScope(Store& s, std::string_view id) {
  return NoteScopeContext(s, Context::Background(), id);
}

// ---- writes ----

Status pruneOrphanVectorsContext(const Context& ctx, sql::Tx& tx) {
  QELT_TRY(CheckContext(ctx));
  return tx.ExecScript("DELETE FROM vectors WHERE node_id NOT IN (SELECT 'note:' || id FROM notes)");
}

Result<int64_t> indexVaultContext(Store& s, const Context& ctx, const std::vector<vault::ParsedNotePtr>& notes,
                                  const graph::Graph& g, const std::vector<FileError>* dropped) {
  int64_t written = 0;
  const int64_t now = unixNow();
  QELT_TRY(s.WriteContext(ctx, [&](sql::Tx& tx) -> Status {
    written = 0;
    for (std::string_view table : {"notes", "search_index"}) {
      QELT_TRY(CheckContext(ctx));
      QELT_TRY(tx.ExecScript("DELETE FROM " + std::string(table)));
    }
    QELT_ASSIGN_OR_RETURN(NoteRowWriter w, NoteRowWriter::Prepare(tx));
    std::unordered_set<std::string> seen;
    seen.reserve(notes.size());
    for (const auto& n : notes) {
      QELT_TRY(CheckContext(ctx));
      const bool repeat = seen.contains(effectiveID(*n));
      QELT_TRY(w.Write(*n, repeat));
      if (!repeat) {
        seen.insert(effectiveID(*n));
        written++;
      }
    }
    QELT_TRY(writeGraphTablesContext(ctx, tx, g));
    QELT_TRY(pruneOrphanVectorsContext(ctx, tx));
    if (dropped) QELT_TRY(writeDroppedTableContext(ctx, tx, *dropped, now));
    return Ok();
  }));
  return written;
}

Result<int64_t> IndexVaultContext(Store& s, const Context& ctx, const std::vector<vault::ParsedNotePtr>& notes,
                                  const graph::Graph& g) {
  return indexVaultContext(s, ctx, notes, g, nullptr);
}

Result<int64_t> IndexVault(Store& s, const std::vector<vault::ParsedNotePtr>& notes, const graph::Graph& g) {
  return IndexVaultContext(s, Context::Background(), notes, g);
}

Result<int64_t> IndexVaultIncremental(Store& s, const std::vector<vault::ParsedNotePtr>& upserts,
                                      const std::vector<std::string>& removedIDs, const graph::Graph& g) {
  const Context ctx = Context::Background();
  QELT_TRY(s.WriteContext(ctx, [&](sql::Tx& tx) -> Status {
    {
      QELT_ASSIGN_OR_RETURN(sql::Stmt delNote, tx.Prepare("DELETE FROM notes WHERE id=?"));
      QELT_ASSIGN_OR_RETURN(sql::Stmt delSearch, tx.Prepare("DELETE FROM search_index WHERE node_id=?"));
      for (const auto& id : removedIDs) {
        delNote.Reset();
        delNote.Bind(1, id);
        QELT_TRY(delNote.Exec());
        delSearch.Reset();
        delSearch.Bind(1, noteNodeID(id));
        QELT_TRY(delSearch.Exec());
      }
    }
    QELT_ASSIGN_OR_RETURN(NoteRowWriter w, NoteRowWriter::Prepare(tx));
    for (const auto& n : upserts) QELT_TRY(w.Write(*n, true));
    QELT_TRY(writeGraphTablesContext(ctx, tx, g));
    return pruneOrphanVectorsContext(ctx, tx);
  }));
  return static_cast<int64_t>(upserts.size());
}

// ---- passes ----

Result<FullPassResult> ReindexFullContext(Store& s, const Context& ctx, std::string_view rootV) {
  QELT_TRY(CheckContext(ctx));
  const std::string root(rootV);
  QELT_ASSIGN_OR_RETURN(std::vector<std::string> paths, vault::WalkContext(ctx, root));
  QELT_ASSIGN_OR_RETURN(ParsedFiles parsed, ParseFilesContext(ctx, paths, NumCPU()));
  paths.clear();
  paths.shrink_to_fit();
  for (auto& n : parsed.notes) {
    QELT_TRY(CheckContext(ctx));
    if (auto rel = path::Rel(root, n->Path)) n->Path = std::move(*rel);
  }

  std::optional<IDOwnerMap> incumbent;
  if (auto owners = IDOwnersContext(s, ctx)) {
    incumbent = std::move(*owners);
  } else {
    QELT_TRY(CheckContext(ctx));  // otherwise settle the ids by walk order alone
  }
  ClaimedNotes claimed = ClaimUniqueIDs(parsed.notes, incumbent ? &*incumbent : nullptr);
  parsed.notes.clear();
  QELT_TRY(CheckContext(ctx));

  // Parse failures carry the paths as walked; the duplicates are vault-relative already and must
  // not be made relative a second time (a vault "notes" holding a folder "notes" would lose it).
  std::vector<FileError> dropped = std::move(parsed.errors);
  QELT_TRY(relativeDroppedContext(ctx, root, dropped));
  for (auto& fe : claimed.dropped) dropped.push_back(std::move(fe));

  QELT_ASSIGN_OR_RETURN(graph::BuildResult built, graph::BuildGraphContext(ctx, claimed.kept));
  QELT_TRY(built.graph->DetectCommunitiesContext(ctx, 0));

  QELT_TRY(indexVaultContext(s, ctx, claimed.kept, *built.graph, &dropped));
  (void)s.droppedList().publish(std::move(dropped), root);  // the transaction rewrote the table already

  if (!ctx.Done()) (void)LinkNotesToCodeContext(s, ctx, root);
  return FullPassResult{std::move(built.graph), std::move(claimed.kept)};
}

Result<FullPassResult> ReindexFull(Store& s, std::string_view root) {
  return ReindexFullContext(s, Context::Background(), root);
}

Result<GraphPtr> ReindexContext(Store& s, const Context& ctx, std::string_view root) {
  QELT_ASSIGN_OR_RETURN(FullPassResult pass, ReindexFullContext(s, ctx, root));
  auto loaded = LoadGraphContext(s, ctx);
  if (loaded) return std::move(*loaded);
  if (ctx.Done()) return pass.graph;
  return Fail(loaded.error());
}

Result<GraphPtr> Reindex(Store& s, std::string_view root) { return ReindexContext(s, Context::Background(), root); }

}  // namespace qelt::index
