#include "index/graph_diff.h"

#include <algorithm>

#include "index/parallel_for.h"
#include "index/parse_files.h"
#include "index/pipeline.h"
#include "index/rows.h"

namespace qelt::index {

namespace {

// Whether two nodes' rows are equal but for the community column.
bool sameRowButCommunity(const graph::Node& a, const graph::Node& b) {
  return a.Kind == b.Kind && a.Label == b.Label && a.NoteID == b.NoteID && a.NotePath == b.NotePath &&
         a.Anchor == b.Anchor && a.SourceLoc == b.SourceLoc && a.Attrs == b.Attrs;
}

enum : uint8_t { kPutNode = 1, kReplaceEdges = 2, kGone = 4, kRenumber = 8 };

}  // namespace

GraphDiff diffGraphs(const graph::Graph& prev, const graph::Graph& next, int workers) {
  if (workers <= 0) workers = NumCPU();
  // Both graphs are read in place: the readers take each graph's lock once, and the worker
  // threads make no node handles (whose shared count every thread would fight over) and copy no
  // edges. The few rows that differ are looked up again once the readers are gone.
  std::vector<std::pair<std::string, uint8_t>> changed;
  GraphDiff d;
  {
    const graph::GraphReader nr(next);
    const graph::GraphReader pr(prev);
    std::vector<uint8_t> marks(nr.Positions(), 0);
    ParallelFor(nr.Positions(), workers, 4096, [&](size_t i) {
      const graph::Node* n = nr.NodeAt(i);
      if (!n) return;
      const size_t at = pr.Find(n->ID);
      const graph::Node* p = at == graph::GraphReader::npos ? nullptr : pr.NodeAt(at);
      uint8_t m = 0;
      if (!p || !sameRowButCommunity(*p, *n)) {
        m |= kPutNode;
      } else if (p->Community != n->Community) {
        m |= kRenumber;
      }
      if (p ? !nr.SameOutEdges(i, pr, at) : nr.HasOutEdges(i)) m |= kReplaceEdges;
      marks[i] = m;
    });
    std::vector<uint8_t> gone(pr.Positions(), 0);
    ParallelFor(pr.Positions(), workers, 4096, [&](size_t i) {
      const graph::Node* p = pr.NodeAt(i);
      if (!p) return;
      const size_t at = nr.Find(p->ID);
      gone[i] = at == graph::GraphReader::npos || !nr.NodeAt(at) ? kGone : 0;
    });
    for (size_t i = 0; i < marks.size(); i++) {
      if (marks[i]) changed.emplace_back(nr.NodeAt(i)->ID, marks[i]);
    }
    for (size_t i = 0; i < gone.size(); i++) {
      if (gone[i]) d.deleteNodes.push_back(pr.NodeAt(i)->ID);
    }
  }
  for (auto& [id, m] : changed) {
    graph::NodePtr n = next.Node(id);
    if (m & kPutNode) d.putNodes.push_back(n);
    if (m & kRenumber) d.renumberNodes.push_back(n);
    if (m & kReplaceEdges) d.replaceEdgesOf.push_back(std::move(id));
  }
  // Rows go in in key order, as the full write does.
  const auto byID = [](const graph::NodePtr& a, const graph::NodePtr& b) { return a->ID < b->ID; };
  std::sort(d.putNodes.begin(), d.putNodes.end(), byID);
  std::sort(d.renumberNodes.begin(), d.renumberNodes.end(), byID);
  std::sort(d.replaceEdgesOf.begin(), d.replaceEdgesOf.end());
  std::sort(d.deleteNodes.begin(), d.deleteNodes.end());
  return d;
}

Status writeGraphDiffContext(const Context& ctx, sql::Tx& tx, const GraphDiff& diff, const graph::Graph& next) {
  if (diff.empty()) return Ok();
  QELT_ASSIGN_OR_RETURN(sql::Stmt putNode, tx.Prepare(kNodeInsertSQL));
  QELT_ASSIGN_OR_RETURN(sql::Stmt delNode, tx.Prepare("DELETE FROM nodes WHERE id=?"));
  QELT_ASSIGN_OR_RETURN(sql::Stmt putEdge, tx.Prepare(kEdgeInsertSQL));
  QELT_ASSIGN_OR_RETURN(sql::Stmt delEdges, tx.Prepare("DELETE FROM edges WHERE source=?"));
  for (const std::string& id : diff.deleteNodes) {
    QELT_TRY(CheckContext(ctx));
    delNode.Reset();
    delNode.Bind(1, id);
    QELT_TRY(delNode.Exec());
    delEdges.Reset();
    delEdges.Bind(1, id);
    QELT_TRY(delEdges.Exec());
  }
  for (const graph::NodePtr& n : diff.putNodes) {
    QELT_TRY(CheckContext(ctx));
    putNode.Reset();
    putNode.BindAll(n->ID, n->Kind, n->Label, n->NoteID, n->NotePath, n->Anchor, n->SourceLoc, n->Community,
                    encodeAttrs(n->Attrs));
    QELT_TRY(putNode.Exec());
  }
  // A row whose community alone changed (communities are numbered anew whenever the graph changes,
  // so one edit can move thousands) is updated in place: a replaced row would go through every
  // index of the table twice.
  if (!diff.renumberNodes.empty()) {
    QELT_ASSIGN_OR_RETURN(sql::Stmt renumber, tx.Prepare("UPDATE nodes SET community=? WHERE id=?"));
    for (const graph::NodePtr& n : diff.renumberNodes) {
      QELT_TRY(CheckContext(ctx));
      renumber.Reset();
      renumber.BindAll(n->Community, n->ID);
      QELT_TRY(renumber.Exec());
    }
  }
  for (const std::string& id : diff.replaceEdgesOf) {
    QELT_TRY(CheckContext(ctx));
    delEdges.Reset();
    delEdges.Bind(1, id);
    QELT_TRY(delEdges.Exec());
    for (const graph::Edge& e : next.Neighbors(id)) {
      putEdge.Reset();
      putEdge.BindAll(e.Source, e.Target, e.Relation, e.Confidence, e.ConfidenceScore, e.Weight, e.SourceLoc);
      QELT_TRY(putEdge.Exec());
    }
  }
  return Ok();
}

Result<int64_t> IndexVaultIncrementalFrom(Store& s, const std::vector<vault::ParsedNotePtr>& upserts,
                                          const std::vector<std::string>& removedIDs, const graph::Graph& prev,
                                          const graph::Graph& next) {
  const Context ctx = Context::Background();
  const GraphDiff diff = diffGraphs(prev, next);
  QELT_TRY(s.WriteContext(ctx, [&](sql::Tx& tx) -> Status {
    QELT_TRY(writeNoteChangesContext(ctx, tx, upserts, removedIDs));
    QELT_TRY(writeGraphDiffContext(ctx, tx, diff, next));
    return pruneOrphanVectorsContext(ctx, tx);
  }));
  return static_cast<int64_t>(upserts.size());
}

Result<int64_t> IndexNoteChanges(Store& s, const std::vector<vault::ParsedNotePtr>& upserts,
                                 const std::vector<std::string>& removedIDs) {
  const Context ctx = Context::Background();
  QELT_TRY(s.WriteContext(ctx, [&](sql::Tx& tx) -> Status {
    QELT_TRY(writeNoteChangesContext(ctx, tx, upserts, removedIDs));
    return pruneOrphanVectorsContext(ctx, tx);
  }));
  return static_cast<int64_t>(upserts.size());
}

}  // namespace qelt::index
