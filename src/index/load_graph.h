// Reading the stored knowledge graph back from the index: the rows of `nodes` and `edges`, which
// the indexing passes write in the same transaction as the notes, become a Graph with degrees
// recomputed. A load reads both tables in one read transaction, so it sees one whole pass or none
// of it. The communities are those stored; no detection runs.
//
// Loads run on the store's read pool and may run on any number of threads beside the writer. The
// returned graph is new and not shared with the store.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "graph/graph.h"
#include "index/sqlite.h"
#include "index/store.h"

namespace qelt::index {

using GraphPtr = std::shared_ptr<graph::Graph>;

// The graph of the index.
Result<GraphPtr> LoadGraphContext(Store& s, const Context& ctx);
Result<GraphPtr> LoadGraph(Store& s);

// The part of the graph that one ranked search reads, for a process that answers one query and
// ends: the note nodes (the graph signal ranks their labels and text attributes) and every
// "references" edge (the neighbour expansion follows them, and a node's knowledge degree counts
// them), with its ranker (NewRankerContext of that graph, built while the edges are still being
// read). Retrieval over it gives exactly the cards it gives over the whole graph, which also holds
// the heading and tag nodes and the other edges, at a fraction of the load. Other degrees, node
// counts and anything else read from it are the subgraph's, not the index's.
struct RetrievalGraph {
  GraphPtr graph;
  std::shared_ptr<const graph::Ranker> ranker;
  int64_t stamp = 0;  // the graph rows' stamp (readGraphStamp) in the state read
};
Result<RetrievalGraph> LoadRetrievalGraphContext(Store& s, const Context& ctx);

// Where a vault's ranker is stored for one-shot searches (graph::Ranker::Save): a file of its
// `.qelt` folder, tagged with the graph rows' stamp (readGraphStamp) of the state it was built
// from, and used only while the index carries that stamp.
std::string StoredRankerPath(std::string_view qeltDir);

// The graph, only when the index holds note noteID at expectedPath (both lexically cleaned) with
// retrieval hash expectedHash; the check and the load share one read transaction, so the graph is
// the one stored together with that version. Absent or different: matched is false, graph null.
struct VersionedGraph {
  GraphPtr graph;
  bool matched = false;
};
Result<VersionedGraph> LoadGraphAtNoteVersion(Store& s, std::string_view noteID, std::string_view expectedPath,
                                              std::string_view expectedHash);
// The same test alone, without loading.
Result<bool> NoteVersionMatches(Store& s, std::string_view noteID, std::string_view expectedPath,
                                std::string_view expectedHash);

// The loader itself, on a connection inside the caller's read transaction.
Result<GraphPtr> loadGraphContext(const Context& ctx, sql::DB& db);
Result<GraphPtr> loadGraph(sql::DB& db);

// A node's stored attribute text back into its map: nothing for "", "null" or anything that does
// not decode as a JSON object; text values stay text, numbers come back as 64-bit floats.
std::optional<graph::AttrMap> decodeAttrs(std::string_view text);

}  // namespace qelt::index
