#include "index/load_graph.h"

#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json_tree.h"
#include "base/path.h"

namespace qelt::index {

namespace {

// Stored numbers come back as 64-bit floats, however they were written, so that a value reads the
// same after a round trip through the index.
void numbersToFloat(nlohmann::json& v) {
  if (v.is_number()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& e : v) numbersToFloat(e);
  }
}

Error nullScanError(sql::Stmt& q, int col, std::string_view to) {
  return Errorf("sql: Scan error on column index {}, name {}: converting NULL to {} is unsupported", col,
                fmtx::Quote(q.ColumnName(col)), to);
}

Status requireText(sql::Stmt& q, std::initializer_list<int> cols) {
  for (int c : cols) {
    if (q.IsNull(c)) return Fail(nullScanError(q, c, "string"));
  }
  return Ok();
}

// Reads the note's stored path and hash and compares them with the expected version.
Result<bool> versionMatches(sql::DB& db, std::string_view noteID, std::string_view expectedPath,
                            std::string_view expectedHash) {
  QELT_ASSIGN_OR_RETURN(sql::Stmt q, db.Query("SELECT path, retrieval_hash FROM notes WHERE id = ?", noteID));
  QELT_ASSIGN_OR_RETURN(bool row, q.Step());
  if (!row) return false;
  return path::Clean(q.Text(0)) == path::Clean(expectedPath) && q.Text(1) == expectedHash;
}

}  // namespace

std::optional<graph::AttrMap> decodeAttrs(std::string_view text) {
  if (text.empty() || text == "null") return std::nullopt;
  std::string err;
  nlohmann::json v = json::Parse(text, &err);
  if (!err.empty() || !v.is_object()) return std::nullopt;
  graph::AttrMap out;
  for (auto& [k, val] : v.items()) {
    if (val.is_string()) {
      out.emplace(k, graph::AttrValue(val.get<std::string>()));
    } else {
      numbersToFloat(val);
      out.emplace(k, graph::AttrValue::FromJSON(json::Encode(val)));
    }
  }
  return out;
}

Result<GraphPtr> loadGraphContext(const Context& ctx, sql::DB& db) {
  QELT_TRY(CheckContext(ctx));
  GraphPtr g = graph::Graph::New();
  {
    QELT_ASSIGN_OR_RETURN(
        sql::Stmt q,
        db.Query("SELECT id, kind, label, note_id, note_path, anchor, source_loc, community, attrs FROM nodes"));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) break;
      QELT_TRY(CheckContext(ctx));
      QELT_TRY(requireText(q, {0, 1, 2}));
      auto n = std::make_shared<graph::Node>();
      n->ID = q.Text(0);
      n->Kind = q.Text(1);
      n->Label = q.Text(2);
      n->NoteID = q.Text(3);
      n->NotePath = q.Text(4);
      n->Anchor = q.Text(5);
      n->SourceLoc = q.Text(6);
      n->Community = q.Int64(7);
      n->Attrs = decodeAttrs(q.Text(8));
      g->AddNode(std::move(n));
    }
  }
  QELT_TRY(CheckContext(ctx));
  {
    QELT_ASSIGN_OR_RETURN(
        sql::Stmt q,
        db.Query("SELECT source, target, relation, confidence, confidence_score, weight, source_loc FROM edges"));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) break;
      QELT_TRY(CheckContext(ctx));
      QELT_TRY(requireText(q, {0, 1, 2, 3}));
      for (int c : {4, 5}) {
        if (q.IsNull(c)) return Fail(nullScanError(q, c, "float64"));
      }
      graph::Edge e;
      e.Source = q.Text(0);
      e.Target = q.Text(1);
      e.Relation = q.Text(2);
      e.Confidence = q.Text(3);
      e.ConfidenceScore = q.Double(4);
      e.Weight = q.Double(5);
      e.SourceLoc = q.Text(6);
      g->AddEdge(e);
    }
  }
  QELT_TRY(g->RecomputeDegreesContext(ctx));
  return g;
}

Result<GraphPtr> loadGraph(sql::DB& db) { return loadGraphContext(Context::Background(), db); }

Result<GraphPtr> LoadGraphContext(Store& s, const Context& ctx) {
  GraphPtr g;
  QELT_TRY(s.ReadTxContext(ctx, [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(g, loadGraphContext(ctx, db));
    return Ok();
  }));
  return g;
}

Result<GraphPtr> LoadGraph(Store& s) { return LoadGraphContext(s, Context::Background()); }

Result<VersionedGraph> LoadGraphAtNoteVersion(Store& s, std::string_view noteID, std::string_view expectedPath,
                                              std::string_view expectedHash) {
  VersionedGraph out;
  QELT_TRY(s.ReadTxContext(Context::Background(), [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(bool matched, versionMatches(db, noteID, expectedPath, expectedHash));
    if (!matched) return Ok();
    QELT_ASSIGN_OR_RETURN(out.graph, loadGraph(db));
    out.matched = true;
    return Ok();
  }));
  return out;
}

Result<bool> NoteVersionMatches(Store& s, std::string_view noteID, std::string_view expectedPath,
                                std::string_view expectedHash) {
  bool matched = false;
  QELT_TRY(s.ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(matched, versionMatches(db, noteID, expectedPath, expectedHash));
    return Ok();
  }));
  return matched;
}

}  // namespace qelt::index
