// qelt_god_nodes: the most-connected notes of the current graph, the entry points to orient by.
#include <algorithm>

#include "base/json.h"
#include "mcp/note_tools.h"
#include "mcp/server.h"
#include "mcp/tool_args.h"

namespace qelt::mcp {

// Ranks the notes of the current snapshot by knowledge degree and returns the top ones as JSON.
// Other node kinds are skipped, the limit is clamped first, and the cut comes after the sort so
// that the best-connected notes survive it.
Reply Server::toolGodNodes(const CallContext&, std::string_view rawArgs) {
  ToolArgs args(rawArgs);
  int64_t limit = args.Int("limit");
  if (limit <= 0) limit = GodNodesLimitDefault;
  if (limit > GodNodesLimitMax) limit = GodNodesLimitMax;

  Snapshot snap = snapshot();
  std::vector<graph::NodePtr> hubs;
  // Without a graph the list stays empty, and the call succeeds with "hubs" set to null.
  if (snap.graph) {
    for (auto& n : snap.graph->Nodes()) {
      if (n->Kind == "note") hubs.push_back(std::move(n));
    }
  }
  std::sort(hubs.begin(), hubs.end(), [](const graph::NodePtr& a, const graph::NodePtr& b) {
    if (a->KnowledgeDegree != b->KnowledgeDegree) return a->KnowledgeDegree > b->KnowledgeDegree;
    // Equal degrees fall back to the note id, which keeps the order and the cut repeatable.
    return a->NoteID < b->NoteID;
  });
  if (hubs.size() > static_cast<size_t>(limit)) hubs.resize(static_cast<size_t>(limit));

  json::Writer w;
  w.BeginObject();
  w.Key("hubs");
  if (hubs.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& n : hubs) {
      w.BeginObject();
      w.Key("id").String(n->NoteID);
      w.Key("title").String(n->Label);
      w.Key("path").String(n->NotePath);
      w.Key("degree").Int(n->KnowledgeDegree);
      w.Key("community").Int(n->Community);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return Reply::Ok(textResult(w.str()));
}

}  // namespace qelt::mcp
