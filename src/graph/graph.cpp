#include "graph/graph.h"

#include <algorithm>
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
    g->slot_of_.reserve(3 * un);
    g->slots_.reserve(3 * un);
    g->edges_.reserve(3 * un);
    g->edge_target_.reserve(3 * un);
  }
  return g;
}

namespace {
// A slot with this many outgoing edges also keeps their keys in a set, so that a node with a huge
// number of links does not make adding each one cost the length of its list.
constexpr size_t kOutKeySetThreshold = 32;
}  // namespace

uint32_t Graph::SlotFor(std::string_view id) {
  if (auto it = slot_of_.find(id); it != slot_of_.end()) return it->second;
  const auto s = static_cast<uint32_t>(slots_.size());
  slots_.emplace_back();
  slot_of_.emplace(std::string(id), s);
  return s;
}

const Graph::Slot* Graph::FindSlot(std::string_view id) const {
  auto it = slot_of_.find(id);
  return it == slot_of_.end() ? nullptr : &slots_[it->second];
}

std::vector<Edge> Graph::EdgesAt(const std::vector<uint32_t>& positions) const {
  std::vector<Edge> out;
  out.reserve(positions.size());
  for (uint32_t p : positions) out.push_back(edges_[p]);
  return out;
}

void Graph::AddNode(NodePtr n) {
  if (!n) return;
  std::unique_lock lk(mu_);
  Slot& slot = slots_[SlotFor(n->ID)];
  if (!slot.node) {
    slot.node = std::move(n);
    node_count_++;
    return;
  }
  auto& stored = *slot.node;
  if (stored.NotePath.empty() && !n->NotePath.empty()) {
    stored.NotePath = n->NotePath;
    stored.NoteID = n->NoteID;
    stored.Label = n->Label;
  }
}

void Graph::AddEdge(Edge&& e) {
  std::unique_lock lk(mu_);
  // Edges come in runs from one source: the source of the last edge stored is looked up once.
  const uint32_t source = !edges_.empty() && edges_.back().Source == e.Source ? last_source_ : SlotFor(e.Source);
  const uint32_t target = SlotFor(e.Target);
  uint32_t relation;
  if (auto it = relation_no_.find(e.Relation); it != relation_no_.end()) {
    relation = it->second;
  } else {
    relation = static_cast<uint32_t>(relation_no_.size());
    relation_no_.emplace(e.Relation, relation);
  }
  const uint64_t key = (static_cast<uint64_t>(target) << 32) | relation;

  Slot& src = slots_[source];
  if (src.out_key_set) {
    if (!src.out_key_set->insert(key).second) return;
  } else {
    if (std::find(src.out_keys.begin(), src.out_keys.end(), key) != src.out_keys.end()) return;
    if (src.out_keys.size() + 1 >= kOutKeySetThreshold) {
      src.out_key_set = std::make_unique<std::unordered_set<uint64_t>>(src.out_keys.begin(), src.out_keys.end());
      src.out_key_set->insert(key);
    }
  }
  const auto pos = static_cast<uint32_t>(edges_.size());
  edges_.push_back(std::move(e));
  edge_target_.push_back(target);
  src.out.push_back(pos);
  src.out_keys.push_back(key);
  slots_[target].in.push_back(pos);
  last_source_ = source;
  if (src.node) src.node->Degree++;
  if (slots_[target].node) slots_[target].node->Degree++;
}

bool Graph::SetNodeAttr(std::string_view id, const std::string& key, AttrValue value) {
  std::unique_lock lk(mu_);
  const Slot* slot = FindSlot(id);
  if (!slot || !slot->node) return false;
  auto& attrs = slot->node->Attrs;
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

  std::vector<DegreeUpdate> updates;
  updates.reserve(static_cast<size_t>(node_count_));
  std::unordered_set<std::string_view> seen;
  for (const Slot& slot : slots_) {
    if (!slot.node) continue;
    QELT_TRY(watch.Check());
    const std::string& id = slot.node->ID;
    seen.clear();
    for (uint32_t p : slot.out) {
      QELT_TRY(watch.Check());
      const Edge& e = edges_[p];
      if (e.Relation == "references" && e.Target != id && IsNoteNodeID(e.Target)) seen.insert(e.Target);
    }
    for (uint32_t p : slot.in) {
      QELT_TRY(watch.Check());
      const Edge& e = edges_[p];
      if (e.Relation == "references" && e.Source != id && IsNoteNodeID(e.Source)) seen.insert(e.Source);
    }
    graph::Node* node = slot.node.get();
    updates.push_back({node, node->Degree, node->KnowledgeDegree,
                       static_cast<int64_t>(slot.out.size() + slot.in.size()), static_cast<int64_t>(seen.size())});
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
  const Slot* slot = FindSlot(id);
  return slot ? slot->node : nullptr;
}

int64_t Graph::NodeCount() const {
  std::shared_lock lk(mu_);
  return node_count_;
}

int64_t Graph::EdgeCount() const {
  std::shared_lock lk(mu_);
  return static_cast<int64_t>(edges_.size());
}

std::vector<Edge> Graph::Neighbors(std::string_view id) const {
  std::shared_lock lk(mu_);
  const Slot* slot = FindSlot(id);
  return slot ? EdgesAt(slot->out) : std::vector<Edge>{};
}

std::vector<Edge> Graph::RefsTo(std::string_view id) const {
  std::shared_lock lk(mu_);
  const Slot* slot = FindSlot(id);
  return slot ? EdgesAt(slot->in) : std::vector<Edge>{};
}

std::vector<NodePtr> Graph::Nodes() const {
  std::shared_lock lk(mu_);
  std::vector<NodePtr> out;
  out.reserve(static_cast<size_t>(node_count_));
  for (const Slot& slot : slots_) {
    if (slot.node) out.push_back(slot.node);
  }
  return out;
}

std::map<std::string, int64_t> Graph::CountByKind() const {
  std::shared_lock lk(mu_);
  std::map<std::string, int64_t> out;
  for (const Slot& slot : slots_) {
    if (slot.node) out[slot.node->Kind]++;
  }
  return out;
}

}  // namespace qelt::graph
