// qelt_neighbors and qelt_community: walking the knowledge graph of the current snapshot, so that an
// agent follows a thread through links and tags instead of reading files.
#include <algorithm>
#include <map>
#include <unordered_set>

#include "base/json.h"
#include "base/utf8.h"
#include "mcp/graph_views.h"
#include "mcp/server.h"
#include "mcp/tool_args.h"

namespace qelt::mcp {

namespace {

// Answers two questions about one graph snapshot: what lies around a note, and which notes share
// its community. The neighbour tool clamps its arguments, looks up the centre, lets a
// breadth-first walk gather and sort records, and writes as many as the limit allows. The
// community tool either lists the members of one note's community or, without an id, summarises
// the largest communities. Both take the snapshot once per call, so the centre and everything
// reported around it come from the same graph. Lists are sorted before they are cut, so a limit
// drops the least relevant entries.
struct NeighborRef {
  std::string id, kind, title, path, relation, direction;
  int64_t depth = 0, community = 0, degree = 0;
};

// The path is left out when the node has none, so a reader must treat that key as optional.
void writeNeighbor(json::Writer& w, const NeighborRef& n) {
  w.BeginObject();
  w.Key("id").String(n.id);
  w.Key("kind").String(n.kind);
  w.Key("title").String(n.title);
  if (!n.path.empty()) w.Key("path").String(n.path);
  w.Key("relation").String(n.relation);
  w.Key("direction").String(n.direction);
  w.Key("depth").Int(n.depth);
  w.Key("community").Int(n.community);
  w.Key("degree").Int(n.degree);
  w.EndObject();
}

void writeMember(json::Writer& w, const graph::Node& n) {
  w.BeginObject();
  w.Key("id").String(n.NoteID);
  w.Key("title").String(n.Label);
  w.Key("path").String(n.NotePath);
  w.Key("degree").Int(n.KnowledgeDegree);
  w.EndObject();
}

// Higher degree first, with the note id breaking ties so that the order doesn't depend on how the
// graph lists its nodes. Notes b and a with degree 5 and c with degree 2 come out as a, b, c.
bool memberBefore(const graph::NodePtr& a, const graph::NodePtr& b) {
  if (a->KnowledgeDegree != b->KnowledgeDegree) return a->KnowledgeDegree > b->KnowledgeDegree;
  return a->NoteID < b->NoteID;
}

// The breadth-first walk: each node once, at the hop where it is first met, never through a heading.
struct Walk {
  std::vector<NeighborRef> gathered;
  // The last hop that added a node; it stays 0 when nothing was reached and can be below the
  // requested depth.
  int64_t deepest = 0;
  // Set once the gather cap is reached. The tool then reports a truncated answer, since unexpanded
  // nodes may have had more neighbours.
  bool capped = false;
};

// Expands one hop per round: the frontier holds graph ids met in the previous round, and visit
// fills the next one. The centre starts in the seen set, so a link back to it never lists it as
// its own neighbour.
Walk walkNeighbors(const graph::Graph& g, const std::string& centre, int64_t depth) {
  Walk out;
  std::unordered_set<std::string> seen{centre};
  std::vector<std::string> frontier{centre};
  for (int64_t d = 1; d <= depth && !out.capped; d++) {
    std::vector<std::string> next;
    auto visit = [&](const std::string& id, const std::string& relation, const char* direction) {
      // The id is marked before the node is looked up, so a missing node or a heading is rejected
      // once and not looked up again.
      if (!seen.insert(id).second) return;
      graph::NodePtr n = g.Node(id);
      if (!n || n->Kind == "heading") return;
      NeighborRef r;
      // Notes are reported by their note id, which is what the tools accept as input, while the
      // walk itself continues with the graph id.
      r.id = n->Kind == "note" ? n->NoteID : n->ID;
      r.kind = n->Kind;
      r.title = n->Label;
      r.path = n->NotePath;
      r.relation = relation;
      r.direction = direction;
      r.depth = d;
      r.community = n->Community;
      r.degree = n->Kind == "note" ? n->KnowledgeDegree : n->Degree;
      out.gathered.push_back(std::move(r));
      next.push_back(id);
      out.deepest = d;
    };
    for (const auto& id : frontier) {
      // Outgoing edges are visited before incoming ones. If two notes link to each other, the
      // first visit wins and the neighbour is reported as "out" with that edge's relation.
      for (const auto& e : g.Neighbors(id)) visit(e.Target, e.Relation, "out");
      for (const auto& e : g.RefsTo(id)) visit(e.Source, e.Relation, "in");
      // Checked only after a node's edges are all visited, so the result can exceed the cap.
      // Earlier hops are complete by then; only the current hop can be cut short.
      if (out.gathered.size() >= static_cast<size_t>(NeighborsGatherCap)) {
        out.capped = true;
        break;
      }
    }
    frontier = std::move(next);
  }
  // Nearest first, then best connected, then by id. The caller shows a prefix of this list, so a
  // distant hub never displaces a direct neighbour.
  std::stable_sort(out.gathered.begin(), out.gathered.end(), [](const NeighborRef& a, const NeighborRef& b) {
    if (a.depth != b.depth) return a.depth < b.depth;
    if (a.degree != b.degree) return a.degree > b.degree;
    return a.id < b.id;
  });
  return out;
}

}  // namespace

// Returns every member, uncapped, because the caller reports the full size as well as a shortened
// list.
std::vector<graph::NodePtr> communityMembers(const graph::Graph& g, int64_t community) {
  std::vector<graph::NodePtr> members;
  for (auto& n : g.Nodes()) {
    if (n->Kind == "note" && n->Community == community) members.push_back(std::move(n));
  }
  std::sort(members.begin(), members.end(), memberBefore);
  return members;
}

// Groups the notes by community, ranks the groups by size and keeps the first ones. A null graph
// gives an empty list, and a negative limit means no cap.
std::vector<CommunitySummary> communityOverview(const graph::Graph* g, int64_t limit) {
  std::map<int64_t, std::vector<graph::NodePtr>> groups;
  if (g != nullptr) {
    for (auto& n : g->Nodes()) {
      if (n->Kind == "note") groups[n->Community].push_back(std::move(n));
    }
  }
  std::vector<CommunitySummary> out;
  out.reserve(groups.size());
  for (auto& [c, members] : groups) {
    std::sort(members.begin(), members.end(), memberBefore);
    CommunitySummary s;
    s.community = c;
    // The size is taken before the member list is cut to its top entries, so it counts the whole
    // community.
    s.size = static_cast<int64_t>(members.size());
    if (members.size() > static_cast<size_t>(CommunityTopMembers)) members.resize(CommunityTopMembers);
    s.top = std::move(members);
    out.push_back(std::move(s));
  }
  // groups come in ascending community order: a stable sort by size keeps that order for ties
  std::stable_sort(out.begin(), out.end(),
                   [](const CommunitySummary& a, const CommunitySummary& b) { return a.size > b.size; });
  if (limit >= 0 && out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

void writeCommunities(json::Writer& w, const std::vector<CommunitySummary>& list) {
  w.BeginArray();
  for (const auto& s : list) {
    w.BeginObject();
    w.Key("community").Int(s.community);
    w.Key("size").Int(s.size);
    // The members are already sorted, so the front one is the best-connected note and stands for
    // the community.
    w.Key("exemplar").String(s.top.empty() ? std::string() : s.top.front()->Label);
    w.Key("exemplar_id").String(s.top.empty() ? std::string() : s.top.front()->NoteID);
    if (!s.top.empty()) {
      w.Key("top").BeginArray();
      for (const auto& m : s.top) writeMember(w, *m);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
}

Reply Server::toolNeighbors(const CallContext&, std::string_view rawArgs) {
  ToolArgs args(rawArgs);
  const std::string id = args.String("id");
  if (utf8::TrimSpace(id).empty()) return Reply::Err(invalidParams("id is required"));
  int64_t depth = args.Int("depth");
  // Zero and negative values select the default and larger ones are lowered to the maximum, so the
  // walk always makes at least one hop.
  if (depth <= 0) depth = 1;
  if (depth > NeighborsDepthMax) depth = NeighborsDepthMax;
  int64_t limit = args.Int("limit");
  if (limit <= 0) limit = NeighborsLimitDefault;
  if (limit > NeighborsLimitMax) limit = NeighborsLimitMax;

  Snapshot snap = snapshot();
  const std::string centreID = "note:" + id;
  graph::NodePtr centre = snap.graph ? snap.graph->Node(centreID) : nullptr;
  // A graph that isn't there and an id that isn't in it give the same error. Past this line the
  // graph pointer can be dereferenced.
  if (!centre) return Reply::Err(invalidParams("unknown note id", json::Quote(id)));

  Walk walk = walkNeighbors(*snap.graph, centreID, depth);
  const size_t total = walk.gathered.size();
  const size_t shown = std::min(total, static_cast<size_t>(limit));

  json::Writer w;
  w.BeginObject();
  w.Key("center").BeginObject();
  w.Key("community").Int(centre->Community);
  w.Key("degree").Int(centre->KnowledgeDegree);
  w.Key("id").String(centre->NoteID);
  w.Key("path").String(centre->NotePath);
  w.Key("title").String(centre->Label);
  w.EndObject();
  w.Key("count").Int(static_cast<int64_t>(shown));
  w.Key("depth").Int(depth);
  w.Key("depth_reached").Int(walk.deepest);
  w.Key("neighbors");
  // An empty result is written as null, not as an empty array.
  if (shown == 0) {
    w.Null();
  } else {
    w.BeginArray();
    for (size_t i = 0; i < shown; i++) writeNeighbor(w, walk.gathered[i]);
    w.EndArray();
  }
  w.Key("total").Int(static_cast<int64_t>(total));
  // With 30 gathered and a limit of 20, count is 20, total is 30 and this is true. A capped walk
  // sets it even if all gathered nodes fit.
  w.Key("truncated").Bool(total > static_cast<size_t>(limit) || walk.capped);
  w.EndObject();
  return Reply::Ok(textResult(w.str()));
}

Reply Server::toolCommunity(const CallContext&, std::string_view rawArgs) {
  ToolArgs args(rawArgs);
  const std::string id = args.String("id");
  int64_t limit = args.Int("limit");
  Snapshot snap = snapshot();

  // A blank id selects the overview. The limit is resolved separately in each mode because each
  // has its own default and maximum.
  if (utf8::TrimSpace(id).empty()) {
    if (limit <= 0) limit = CommunityOverviewLimitDefault;
    if (limit > CommunityOverviewLimitMax) limit = CommunityOverviewLimitMax;
    const std::vector<CommunitySummary> list = communityOverview(snap.graph.get(), limit);
    json::Writer w;
    w.BeginObject();
    w.Key("communities");
    writeCommunities(w, list);
    w.Key("count").Int(static_cast<int64_t>(list.size()));
    w.EndObject();
    return Reply::Ok(textResult(w.str()));
  }

  if (limit <= 0) limit = CommunityLimitDefault;
  if (limit > CommunityLimitMax) limit = CommunityLimitMax;
  graph::NodePtr centre = snap.graph ? snap.graph->Node("note:" + id) : nullptr;
  if (!centre) return Reply::Err(invalidParams("unknown note id", json::Quote(id)));
  std::vector<graph::NodePtr> members = communityMembers(*snap.graph, centre->Community);

  json::Writer w;
  w.BeginObject();
  w.Key("community").Int(centre->Community);
  w.Key("members").BeginArray();
  for (size_t i = 0; i < members.size() && i < static_cast<size_t>(limit); i++) writeMember(w, *members[i]);
  w.EndArray();
  // The full member count, which can be larger than the number of members written above.
  w.Key("size").Int(static_cast<int64_t>(members.size()));
  w.EndObject();
  return Reply::Ok(textResult(w.str()));
}

}  // namespace qelt::mcp
