#include "graph/graph.h"

#include <mutex>

#include "graph/cancel_watch.h"

namespace qelt::graph {

const std::string AttrValue::empty_;

AttrValue AttrValue::FromJSON(std::string encoded) {
  AttrValue v;
  v.text_ = std::move(encoded);
  v.is_json_ = true;
  return v;
}

std::shared_ptr<Graph> Graph::New() { return NewSized(0); }

std::shared_ptr<Graph> Graph::NewSized(int64_t n) {
  std::shared_ptr<Graph> g(new Graph());
  if (n > 0) {
    const auto un = static_cast<size_t>(n);
    g->nodes_.reserve(3 * un);
    g->adj_.reserve(2 * un);
    g->rev_.reserve(2 * un);
    g->edge_set_.reserve(3 * un);
  }
  return g;
}

namespace {

std::string EdgeKey(const Edge& e) {
  std::string k;
  k.reserve(e.Source.size() + e.Target.size() + e.Relation.size() + 2);
  k += e.Source;
  k += '\0';
  k += e.Target;
  k += '\0';
  k += e.Relation;
  return k;
}

}  // namespace

void Graph::AddNode(NodePtr n) {
  if (!n) return;
  std::unique_lock lk(mu_);
  auto it = nodes_.find(n->ID);
  if (it == nodes_.end()) {
    std::string id = n->ID;
    nodes_.emplace(std::move(id), std::move(n));
    return;
  }
  auto& stored = *it->second;
  if (stored.NotePath.empty() && !n->NotePath.empty()) {
    stored.NotePath = n->NotePath;
    stored.NoteID = n->NoteID;
    stored.Label = n->Label;
  }
}

void Graph::AddEdge(const Edge& e) {
  std::unique_lock lk(mu_);
  if (!edge_set_.insert(EdgeKey(e)).second) return;
  adj_[e.Source].push_back(e);
  rev_[e.Target].push_back(e);
  if (auto it = nodes_.find(e.Source); it != nodes_.end()) it->second->Degree++;
  if (auto it = nodes_.find(e.Target); it != nodes_.end()) it->second->Degree++;
}

bool Graph::SetNodeAttr(std::string_view id, const std::string& key, AttrValue value) {
  std::unique_lock lk(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return false;
  auto& attrs = it->second->Attrs;
  if (!attrs) attrs.emplace();
  (*attrs)[key] = std::move(value);
  return true;
}

namespace {

struct DegreeUpdate {
  Node* node;
  int64_t old_degree, old_knowledge;
  int64_t new_degree, new_knowledge;
};

// A note node id other than a heading's: "note:" and no '#'.
bool IsNoteNodeID(std::string_view id) {
  return id.starts_with("note:") && id.find('#') == std::string_view::npos;
}

}  // namespace

Status Graph::RecomputeDegreesContext(const Context& ctx) {
  QELT_TRY(ContextCause(ctx));
  CancelWatch watch(ctx);
  std::unique_lock lk(mu_);

  static const std::vector<Edge> kNoEdges;
  auto edges_of = [](const StrMap<std::vector<Edge>>& m, const std::string& id) -> const std::vector<Edge>& {
    auto it = m.find(id);
    return it == m.end() ? kNoEdges : it->second;
  };

  std::vector<DegreeUpdate> updates;
  updates.reserve(nodes_.size());
  std::unordered_set<std::string_view> seen;
  for (auto& [id, node] : nodes_) {
    QELT_TRY(watch.Check());
    const auto& out = edges_of(adj_, id);
    const auto& in = edges_of(rev_, id);
    seen.clear();
    for (const auto& e : out) {
      QELT_TRY(watch.Check());
      if (e.Relation == "references" && e.Target != id && IsNoteNodeID(e.Target)) seen.insert(e.Target);
    }
    for (const auto& e : in) {
      QELT_TRY(watch.Check());
      if (e.Relation == "references" && e.Source != id && IsNoteNodeID(e.Source)) seen.insert(e.Source);
    }
    updates.push_back({node.get(), node->Degree, node->KnowledgeDegree,
                       static_cast<int64_t>(out.size() + in.size()), static_cast<int64_t>(seen.size())});
  }

  size_t applied = 0;
  auto roll_back = [&] {
    for (size_t i = 0; i < applied; i++) {
      updates[i].node->Degree = updates[i].old_degree;
      updates[i].node->KnowledgeDegree = updates[i].old_knowledge;
    }
  };
  QELT_TRY(watch.Check());
  for (auto& u : updates) {
    if (auto st = watch.Check(); !st) {
      roll_back();
      return st;
    }
    u.node->Degree = u.new_degree;
    u.node->KnowledgeDegree = u.new_knowledge;
    applied++;
  }
  if (auto st = watch.Check(); !st) {
    roll_back();
    return st;
  }
  return Ok();
}

NodePtr Graph::Node(std::string_view id) const {
  std::shared_lock lk(mu_);
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second;
}

int64_t Graph::NodeCount() const {
  std::shared_lock lk(mu_);
  return static_cast<int64_t>(nodes_.size());
}

int64_t Graph::EdgeCount() const {
  std::shared_lock lk(mu_);
  return static_cast<int64_t>(edge_set_.size());
}

std::vector<Edge> Graph::Neighbors(std::string_view id) const {
  std::shared_lock lk(mu_);
  auto it = adj_.find(id);
  return it == adj_.end() ? std::vector<Edge>{} : it->second;
}

std::vector<Edge> Graph::RefsTo(std::string_view id) const {
  std::shared_lock lk(mu_);
  auto it = rev_.find(id);
  return it == rev_.end() ? std::vector<Edge>{} : it->second;
}

std::vector<NodePtr> Graph::Nodes() const {
  std::shared_lock lk(mu_);
  std::vector<NodePtr> out;
  out.reserve(nodes_.size());
  for (const auto& [id, n] : nodes_) out.push_back(n);
  return out;
}

std::map<std::string, int64_t> Graph::CountByKind() const {
  std::shared_lock lk(mu_);
  std::map<std::string, int64_t> out;
  for (const auto& [id, n] : nodes_) out[n->Kind]++;
  return out;
}

}  // namespace qelt::graph
