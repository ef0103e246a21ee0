// Writing a changed graph without rewriting the graph tables: when `nodes` and `edges` hold the
// rows of a graph prev, only the rows in which next differs are deleted, replaced or added. After
// the write the tables hold exactly what a full rewrite from next would give.
//
// An incremental pass changes a few notes out of thousands, so almost every node row and edge list
// is unchanged. The comparison runs in memory before the write transaction, on several threads
// (graphs allow any number of readers); the transaction then touches only the rows that differ.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "graph/graph.h"
#include "index/sqlite.h"
#include "index/store.h"
#include "vault/parse_md.h"

namespace qelt::index {

// The rows in which two graphs differ.
struct GraphDiff {
  std::vector<graph::NodePtr> putNodes;       // new or changed node rows
  std::vector<graph::NodePtr> renumberNodes;  // rows that differ in their community alone
  std::vector<std::string> deleteNodes;       // ids of nodes that are gone (their edge rows go too)
  std::vector<std::string> replaceEdgesOf;    // sources whose outgoing edge rows differ
  bool empty() const {
    return putNodes.empty() && renumberNodes.empty() && deleteNodes.empty() && replaceEdgesOf.empty();
  }
};

// Compares next with prev (every edge row is written from its source's outgoing list, so a
// source's rows are equal exactly when that list is). workers <= 0: one per CPU.
GraphDiff diffGraphs(const graph::Graph& prev, const graph::Graph& next, int workers = 0);

// Applies the diff inside the caller's transaction (next supplies the replacing edge lists).
Status writeGraphDiffContext(const Context& ctx, sql::Tx& tx, const GraphDiff& diff, const graph::Graph& next);

// The incremental write (removed ids, upserted notes, graph, orphan vectors) in one write
// transaction, for graph tables known to hold prev's rows. Returns the number of upserts.
Result<int64_t> IndexVaultIncrementalFrom(Store& s, const std::vector<vault::ParsedNotePtr>& upserts,
                                          const std::vector<std::string>& removedIDs, const graph::Graph& prev,
                                          const graph::Graph& next);

// The same for a next graph whose communities are not numbered yet: numberCommunities (which must
// set them, as Graph::DetectCommunitiesSharedContext does, and change nothing else) runs on a thread
// of its own while the rows that do not depend on the numbers are compared and written; the node
// rows follow once it is done. Its failure fails the write, which then changes nothing.
Result<int64_t> IndexVaultIncrementalFrom(Store& s, const std::vector<vault::ParsedNotePtr>& upserts,
                                          const std::vector<std::string>& removedIDs, const graph::Graph& prev,
                                          const graph::Graph& next, const std::function<Status()>& numberCommunities);

// The incremental write of a change that leaves the graph as it is (removed ids, upserted notes,
// orphan vectors) in one write transaction; the graph tables are not touched. Returns the number
// of upserts.
Result<int64_t> IndexNoteChanges(Store& s, const std::vector<vault::ParsedNotePtr>& upserts,
                                 const std::vector<std::string>& removedIDs);

}  // namespace qelt::index
