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

bool sameEdges(const std::vector<graph::Edge>& a, const std::vector<graph::Edge>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.Target != y.Target || x.Relation != y.Relation || x.Confidence != y.Confidence ||
        x.ConfidenceScore != y.ConfidenceScore || x.Weight != y.Weight || x.SourceLoc != y.SourceLoc ||
        x.Source != y.Source) {
      return false;
    }
  }
  return true;
}

enum : uint8_t { kPutNode = 1, kReplaceEdges = 2, kGone = 4, kRenumber = 8 };

}  // namespace

GraphDiff diffGraphs(const graph::Graph& prev, const graph::Graph& next, int workers) {
  if (workers <= 0) workers = NumCPU();
  const std::vector<graph::NodePtr> nodes = next.Nodes();
  std::vector<uint8_t> marks(nodes.size(), 0);
  ParallelFor(nodes.size(), workers, 4096, [&](size_t i) {
    const graph::NodePtr& n = nodes[i];
    const graph::NodePtr p = prev.Node(n->ID);
    uint8_t m = 0;
    if (!p || !sameRowButCommunity(*p, *n)) {
      m |= kPutNode;
    } else if (p->Community != n->Community) {
      m |= kRenumber;
    }
    std::vector<graph::Edge> out = next.Neighbors(n->ID);
    if (p ? !sameEdges(prev.Neighbors(n->ID), out) : !out.empty()) m |= kReplaceEdges;
    marks[i] = m;
  });
  const std::vector<graph::NodePtr> old = prev.Nodes();
  std::vector<uint8_t> gone(old.size(), 0);
  ParallelFor(old.size(), workers, 4096, [&](size_t i) { gone[i] = next.Node(old[i]->ID) ? 0 : kGone; });

  GraphDiff d;
  for (size_t i = 0; i < nodes.size(); i++) {
    if (marks[i] & kPutNode) d.putNodes.push_back(nodes[i]);
    if (marks[i] & kRenumber) d.renumberNodes.push_back(nodes[i]);
    if (marks[i] & kReplaceEdges) d.replaceEdgesOf.push_back(nodes[i]->ID);
  }
  for (size_t i = 0; i < old.size(); i++) {
    if (gone[i]) d.deleteNodes.push_back(old[i]->ID);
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
