#include "index/graph_diff.h"

#include <algorithm>
#include <climits>
#include <future>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <sqlite3.h>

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

enum : uint8_t { kPutNode = 1, kReplaceEdges = 2, kGone = 4 };

// The differences that do not depend on next's communities, found while those may still be being
// numbered: put rows are known by id only, and every row of next that is otherwise unchanged keeps
// prev's community for the comparison once next's are set.
struct StructuralDiff {
  GraphDiff diff;  // deleteNodes and replaceEdgesOf
  std::vector<std::string> putIDs;
  std::vector<size_t> samePos;       // positions in next of rows equal but for the community
  std::vector<int64_t> prevNumber;   // prev's community of each
};

StructuralDiff diffStructure(const graph::Graph& prev, const graph::Graph& next, int workers) {
  if (workers <= 0) workers = NumCPU();
  // Both graphs are read in place: the readers take each graph's lock once, and the worker
  // threads make no node handles (whose shared count every thread would fight over) and copy no
  // edges. The few rows that differ are looked up again once the readers are gone.
  StructuralDiff sd;
  const graph::GraphReader nr(next);
  const graph::GraphReader pr(prev);
  constexpr int64_t kNoRow = INT64_MIN;
  std::vector<uint8_t> marks(nr.Positions(), 0);
  std::vector<int64_t> prevNumber(nr.Positions(), kNoRow);
  ParallelFor(nr.Positions(), workers, 4096, [&](size_t i) {
    const graph::Node* n = nr.NodeAt(i);
    if (!n) return;
    const size_t at = pr.Find(n->ID);
    const graph::Node* p = at == graph::GraphReader::npos ? nullptr : pr.NodeAt(at);
    uint8_t m = 0;
    if (!p || !sameRowButCommunity(*p, *n)) {
      m |= kPutNode;
    } else {
      prevNumber[i] = p->Community;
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
    if (marks[i] & kPutNode) sd.putIDs.push_back(nr.NodeAt(i)->ID);
    if (marks[i] & kReplaceEdges) sd.diff.replaceEdgesOf.push_back(nr.NodeAt(i)->ID);
    if (prevNumber[i] != kNoRow) {
      sd.samePos.push_back(i);
      sd.prevNumber.push_back(prevNumber[i]);
    }
  }
  for (size_t i = 0; i < gone.size(); i++) {
    if (gone[i]) sd.diff.deleteNodes.push_back(pr.NodeAt(i)->ID);
  }
  // Rows go in in key order, as the full write does.
  std::sort(sd.putIDs.begin(), sd.putIDs.end());
  std::sort(sd.diff.replaceEdgesOf.begin(), sd.diff.replaceEdgesOf.end());
  std::sort(sd.diff.deleteNodes.begin(), sd.diff.deleteNodes.end());
  return sd;
}

// Completes the diff with next's communities as they now stand.
GraphDiff finishDiff(StructuralDiff&& sd, const graph::Graph& next) {
  GraphDiff d = std::move(sd.diff);
  std::vector<std::string> renumbered;
  {
    const graph::GraphReader nr(next);
    for (size_t k = 0; k < sd.samePos.size(); k++) {
      const graph::Node* n = nr.NodeAt(sd.samePos[k]);
      if (n->Community != sd.prevNumber[k]) renumbered.push_back(n->ID);
    }
  }
  std::sort(renumbered.begin(), renumbered.end());
  for (const std::string& id : sd.putIDs) d.putNodes.push_back(next.Node(id));
  for (const std::string& id : renumbered) d.renumberNodes.push_back(next.Node(id));
  return d;
}

// The edge rows of a diff, and the rows of nodes that are gone: none depends on communities.
Status writeEdgeChangesContext(const Context& ctx, sql::Tx& tx, const GraphDiff& diff, const graph::Graph& next) {
  if (diff.deleteNodes.empty() && diff.replaceEdgesOf.empty()) return Ok();
  QELT_TRY(renewGraphStamp(tx.Conn()));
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

// From this many renumbered rows on, the community index is rebuilt rather than updated, and the
// rows are renumbered in one scan of the table.
constexpr size_t kRebuildCommunityIndexFrom = 4096;

// The new numbers of many rows in one pass over the table in storage order, instead of a lookup by
// id per row: an SQL function of this connection gives each row's new number (only for the
// statement's run; it is removed again before returning).
Status renumberInOneScan(const Context& ctx, sql::Tx& tx, const std::vector<graph::NodePtr>& rows) {
  struct Numbers {
    std::unordered_map<std::string_view, int64_t> byID;
  } numbers;
  numbers.byID.reserve(rows.size());
  for (const graph::NodePtr& n : rows) numbers.byID.emplace(n->ID, n->Community);
  // renumbered(id, community): the row's new number, or its current one when it keeps it.
  const auto fn = [](sqlite3_context* c, int, sqlite3_value** argv) {
    const auto* nums = static_cast<const Numbers*>(sqlite3_user_data(c));
    const auto* id = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    if (id) {
      const auto it = nums->byID.find(std::string_view(id, static_cast<size_t>(sqlite3_value_bytes(argv[0]))));
      if (it != nums->byID.end()) return sqlite3_result_int64(c, it->second);
    }
    sqlite3_result_value(c, argv[1]);
  };
  sqlite3* db = tx.Conn().raw();
  if (sqlite3_create_function_v2(db, "qelt_renumbered", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, &numbers, fn, nullptr,
                                 nullptr, nullptr) != SQLITE_OK) {
    return Fail(tx.Conn().LastError(sqlite3_errcode(db)));
  }
  QELT_TRY(CheckContext(ctx));
  const Status st = tx.ExecScript(
      "UPDATE nodes SET community = qelt_renumbered(id, community) "
      "WHERE community IS NOT qelt_renumbered(id, community)");
  sqlite3_create_function_v2(db, "qelt_renumbered", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, nullptr, nullptr,
                             nullptr, nullptr);
  return st;
}

// The new and changed node rows of a diff.
Status writeNodeChangesContext(const Context& ctx, sql::Tx& tx, const GraphDiff& diff) {
  if (!diff.putNodes.empty() || !diff.renumberNodes.empty()) QELT_TRY(renewGraphStamp(tx.Conn()));
  if (!diff.putNodes.empty()) {
    QELT_ASSIGN_OR_RETURN(sql::Stmt putNode, tx.Prepare(kNodeInsertSQL));
    for (const graph::NodePtr& n : diff.putNodes) {
      QELT_TRY(CheckContext(ctx));
      putNode.Reset();
      putNode.BindAll(n->ID, n->Kind, n->Label, n->NoteID, n->NotePath, n->Anchor, n->SourceLoc, n->Community,
                      encodeAttrs(n->Attrs));
      QELT_TRY(putNode.Exec());
    }
  }
  // A row whose community alone changed (communities are numbered anew whenever the graph changes,
  // so one edit can move thousands) is updated in place: a replaced row would go through every
  // index of the table twice.
  if (diff.renumberNodes.empty()) return Ok();
  // Communities are numbered in the order of their smallest members, so a merge or split near the
  // front renumbers nearly every row after it. Then the community index costs less built afresh
  // than kept up row by row: it is dropped and made again from its own stored definition, within
  // this transaction.
  std::string rebuild;
  if (diff.renumberNodes.size() >= kRebuildCommunityIndexFrom) {
    auto def = tx.QueryText("SELECT sql FROM sqlite_master WHERE type='index' AND name='idx_nodes_community'");
    if (def && !def->empty()) {
      rebuild = std::move(*def);
      QELT_TRY(tx.ExecScript("DROP INDEX idx_nodes_community"));
    }
    QELT_TRY(renumberInOneScan(ctx, tx, diff.renumberNodes));
  } else {
    QELT_ASSIGN_OR_RETURN(sql::Stmt renumber, tx.Prepare("UPDATE nodes SET community=? WHERE id=?"));
    for (const graph::NodePtr& n : diff.renumberNodes) {
      QELT_TRY(CheckContext(ctx));
      renumber.Reset();
      renumber.BindAll(n->Community, n->ID);
      QELT_TRY(renumber.Exec());
    }
  }
  if (!rebuild.empty()) QELT_TRY(tx.ExecScript(rebuild));
  return Ok();
}

}  // namespace

GraphDiff diffGraphs(const graph::Graph& prev, const graph::Graph& next, int workers) {
  return finishDiff(diffStructure(prev, next, workers), next);
}

Status writeGraphDiffContext(const Context& ctx, sql::Tx& tx, const GraphDiff& diff, const graph::Graph& next) {
  QELT_TRY(writeEdgeChangesContext(ctx, tx, diff, next));
  return writeNodeChangesContext(ctx, tx, diff);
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

Result<int64_t> IndexVaultIncrementalFrom(Store& s, const std::vector<vault::ParsedNotePtr>& upserts,
                                          const std::vector<std::string>& removedIDs, const graph::Graph& prev,
                                          const graph::Graph& next, const std::function<Status()>& numberCommunities) {
  const Context ctx = Context::Background();
  // Numbering the communities takes as long as everything else here together, and only the node
  // rows depend on it: the rest is compared and written meanwhile.
  std::future<Status> numbering = std::async(std::launch::async, numberCommunities);
  std::optional<Status> numbered;
  const auto waitNumbers = [&]() -> Status {
    if (!numbered) numbered = numbering.get();
    return *numbered;
  };
  StructuralDiff sd = diffStructure(prev, next, 0);
  const Status written = s.WriteContext(ctx, [&](sql::Tx& tx) -> Status {
    QELT_TRY(writeNoteChangesContext(ctx, tx, upserts, removedIDs));
    QELT_TRY(writeEdgeChangesContext(ctx, tx, sd.diff, next));
    QELT_TRY(waitNumbers());
    QELT_TRY(writeNodeChangesContext(ctx, tx, finishDiff(std::move(sd), next)));
    return pruneOrphanVectorsContext(ctx, tx);
  });
  QELT_TRY(waitNumbers());
  QELT_TRY(written);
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
