#include "index/reconcile_written.h"

#include <chrono>

#include "base/path.h"
#include "index/drift.h"
#include "index/retrieval_hash.h"
#include "vault/parse_md.h"

namespace qelt::index {

namespace {

// What the index holds of a path and an id: the rows whose path is path or whose id is id.
struct HeldRow {
  std::string path, id, hash;
};

Result<std::vector<HeldRow>> heldRows(Store& s, std::string_view path, std::string_view id) {
  std::vector<HeldRow> out;
  QELT_TRY(s.ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(sql::Stmt q,
                          db.Query("SELECT path, id, retrieval_hash FROM notes WHERE path = ? OR id = ?", path, id));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Ok();
      out.push_back({q.Text(0), q.Text(1), q.Text(2)});
    }
  }));
  return out;
}

}  // namespace

Result<std::optional<Reconciliation>> ReconcileWritten(Store& s, std::string_view root, NoteCache& cache,
                                                       std::string_view rel,
                                                       const std::function<void(const graph::Graph&)>& graphBuilt) {
  const auto start = std::chrono::steady_clock::now();
  // The cache and the record of left-out files must be those of an earlier pass.
  if (cache.Size() == 0 || !s.droppedList().published()) return std::nullopt;
  std::vector<FileError> dropped = s.droppedList().snapshot();
  for (const auto& fe : dropped) {
    if (fe.Path == rel) return std::nullopt;
  }

  auto parsed = vault::ParseFileContext(Context::Background(), path::Join({std::string(root), std::string(rel)}));
  if (!parsed) return std::nullopt;
  vault::ParsedNotePtr note = *parsed;
  note->Path = std::string(rel);
  const std::string& id = note->EffectiveID();
  if (id.empty()) return std::nullopt;

  QELT_ASSIGN_OR_RETURN(std::vector<HeldRow> held, heldRows(s, rel, id));
  DriftDelta delta;
  if (held.empty()) {
    delta.Drift.Added.push_back(std::string(rel));
  } else if (held.size() == 1 && held[0].path == rel && held[0].id == id) {
    if (held[0].hash == RetrievalHash(*note)) {
      Reconciliation r;  // the index holds this very version
      r.Dropped = static_cast<int>(dropped.size());
      r.Dur = std::chrono::steady_clock::now() - start;
      return r;
    }
    delta.Drift.Changed.push_back(std::string(rel));
  } else {
    return std::nullopt;  // the id or the path is held otherwise: a question for the whole vault
  }
  delta.Upserts.push_back(std::move(note));
  delta.Dropped = std::move(dropped);  // unchanged: this file is not among them
  QELT_ASSIGN_OR_RETURN(Reconciliation r, ApplyDriftDelta(s, root, cache, delta, start, graphBuilt));
  return r;
}

}  // namespace qelt::index
