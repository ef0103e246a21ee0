/*
 * Keeps a graph as numbered slots and small edge records, and turns them back into nodes and edges
 * with texts for readers. A write resolves ids to slots with SlotFor, looks for a repeat with
 * HasOutEdge and links a new record with PutNewEdge. A new slot or record marks the incoming index
 * stale, and EnsureIncoming rebuilds it when RefsTo or a degree recount next needs it. Public
 * operations lock mu_ and then work through private helpers that do not lock it, which is why
 * BulkWriter and GraphReader, holding a lock of their own, call those helpers directly.
 */
#include "graph/graph.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <stdexcept>

#include "graph/cancel_watch.h"
#include "graph/graph_store.h"
#include "graph/in_ranges.h"

namespace qelt::graph {

using detail::kNone;

// Text() and EncodedJSON() return references, so the case where the value is of the other kind
// needs a string that outlives the call.
const std::string AttrValue::empty_;

// The encoding is stored unchecked and compared as text, so "1" and "1.0" are different values.
// The flag keeps the JSON number 3 unequal to the text "3".
AttrValue AttrValue::FromJSON(std::string encoded) {
  AttrValue v;
  v.text_ = std::move(encoded);
  v.is_json_ = true;
  return v;
}

// ---- AttrMap ----

AttrMap::AttrMap(std::initializer_list<value_type> init) {
  items_.reserve(init.size());
  // try_emplace puts each key at its sorted place, so the list may come in any order: {b, a} is
  // held as a, b.
  for (const auto& kv : init) try_emplace(kv.first, kv.second);
}

// Gives the first entry whose key is not less than key, which is also where a new key must go to
// keep the array sorted. With keys a and c, searching for b gives c, so callers must still compare
// the key they land on.
AttrMap::iterator AttrMap::lower_bound(std::string_view key) {
  return std::lower_bound(items_.begin(), items_.end(), key,
                          [](const value_type& kv, std::string_view k) { return std::string_view(kv.first) < k; });
}

AttrMap::iterator AttrMap::find(std::string_view key) {
  auto it = lower_bound(key);
  return it != items_.end() && it->first == key ? it : items_.end();
}

AttrMap::const_iterator AttrMap::find(std::string_view key) const {
  // The cast selects the non-const overload, which only reads; without it this method would call
  // itself without end.
  return const_cast<AttrMap*>(this)->find(key);
}

const AttrValue& AttrMap::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("AttrMap::at");
  return it->second;
}

AttrValue& AttrMap::at(std::string_view key) {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("AttrMap::at");
  return it->second;
}

size_t AttrMap::erase(std::string_view key) {
  auto it = find(key);
  if (it == end()) return 0;
  // Later entries move down one place, so the order holds but iterators from this position on
  // become invalid.
  items_.erase(it);
  return 1;
}

// ---- Graph ----

Graph::Graph() : s_(std::make_unique<Store>()) {}
// Defined here because Store is incomplete in the header, and unique_ptr needs the complete type
// to delete it.
Graph::~Graph() = default;

std::shared_ptr<Graph> Graph::New() { return NewSized(0); }

std::shared_ptr<Graph> Graph::NewSized(int64_t n) { return NewSized(3 * n, 3 * n); }

std::shared_ptr<Graph> Graph::NewSized(int64_t ids, int64_t edges) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<Graph> g(new Graph());
  // The sign is tested before the cast, since a negative count would turn into a huge size_t.
  if (ids > 0) {
    g->s_->ids.Reserve(static_cast<size_t>(ids));
    g->s_->slots.reserve(static_cast<size_t>(ids));
  }
  if (edges > 0) g->s_->edges.reserve(static_cast<size_t>(edges));
  return g;
}

// For example, "note:a" passes, while "note:a#b" (a heading) and "tag:a" do not.
bool IsNoteNodeID(std::string_view id) { return id.starts_with("note:") && id.find('#') == std::string_view::npos; }

namespace {

// A source with this many outgoing edges keeps their keys in a set, so that a note with a huge
// number of links does not make adding each one cost the length of its list.
constexpr uint32_t kOutKeySetThreshold = 16;
}  // namespace

uint32_t Graph::FindSlot(std::string_view id) const { return s_->ids.Find(id); }

uint32_t Graph::SlotFor(std::string_view id) { return SlotFor(id, detail::HashBytes(id)); }

// The number the id table gives is also the index into slots, so both must grow together: a newly
// inserted id gets exactly one new Slot here. hash must be what detail::HashBytes gives for id, as
// the overload above computes it. Callers hold the exclusive lock, and must take references into
// slots only after this call, because push_back may move them.
uint32_t Graph::SlotFor(std::string_view id, uint64_t hash) {
  bool inserted = false;
  const uint32_t s = s_->ids.Insert(id, hash, &inserted);
  if (inserted) {
    Slot slot;
    slot.out_head = slot.out_tail = kNone;
    // Settled once from the id's form, so recounting degrees need not read id texts again.
    slot.note_id = IsNoteNodeID(id);
    s_->slots.push_back(slot);
    // The incoming index has one start per slot plus an end, so a new slot makes it too short even
    // when no edge was added. Relaxed order is enough because writers hold mu_ exclusively.
    s_->in_ready.store(false, std::memory_order_relaxed);
  }
  return s;
}

NodePtr Graph::Handle(uint32_t slot) const {
  const Slot& sl = s_->slots[slot];
  if (!sl.node) return nullptr;
  // This pointer shares ownership of the whole arena while pointing at one node, so a handle to a
  // single node keeps the arena alive without a control block per node.
  if (!sl.external) return NodePtr(s_->arena, sl.node);
  return s_->external.at(slot);
}

void Graph::AddNode(NodePtr n) {
  if (!n) return;
  std::unique_lock lk(mu_);
  const uint32_t s = SlotFor(n->ID);
  s_->last_node = s;
  Slot& slot = s_->slots[s];
  if (!slot.node) {
    // The raw pointer is read before n is moved into external, which then owns the node. The
    // external flag tells Handle to look there and not in the arena.
    slot.node = n.get();
    slot.external = true;
    s_->external.emplace(s, std::move(n));
    s_->node_count++;
    return;
  }
  auto& stored = *slot.node;
  // Only these three fields are filled in. Kind, Anchor, SourceLoc, Attrs and the degrees stay as
  // stored, even where n has others.
  if (stored.NotePath.empty() && !n->NotePath.empty()) {
    stored.NotePath = n->NotePath;
    stored.NoteID = n->NoteID;
    stored.Label = n->Label;
  }
}

// Inside Graph the name Node means the member function, so the type is written graph::Node.
void Graph::AddNode(graph::Node&& n) {
  std::unique_lock lk(mu_);
  PutNode(std::move(n));
}

uint32_t Graph::PutNode(graph::Node&& n) {
  const uint32_t s = SlotFor(n.ID);
  s_->last_node = s;
  Slot& slot = s_->slots[s];
  if (!slot.node) {
    // The slot keeps this raw pointer from now on, so a node must not move within the arena once
    // added.
    slot.node = s_->arena->Add(std::move(n));
    s_->node_count++;
    return s;
  }
  auto& stored = *slot.node;
  if (stored.NotePath.empty() && !n.NotePath.empty()) {
    stored.NotePath = std::move(n.NotePath);
    stored.NoteID = std::move(n.NoteID);
    stored.Label = std::move(n.Label);
  }
  return s;
}

void Graph::AddEdge(const Edge& e) {
  AddEdgeView(EdgeView{e.Source, e.Target, e.Relation, e.Confidence, e.ConfidenceScore, e.Weight, e.SourceLoc});
}

// Short lists are walked; from 16 edges on, a set of (target, relation) keys answers instead. The
// set is built from the list on the first query that finds 16 edges, and PutNewEdge keeps it
// complete afterwards. This is why each insertion must ask here first.
bool Graph::HasOutEdge(uint32_t source, uint32_t target, uint32_t relation) {
  Store& s = *s_;
  Slot& src = s.slots[source];
  if (src.out_count < kOutKeySetThreshold) {
    for (uint32_t e = src.out_head; e != kNone; e = s.edges[e].next_out) {
      if (s.edges[e].target == target && s.edges[e].relation == relation) return true;
    }
    return false;
  }
  auto [it, fresh] = s.out_keys.try_emplace(source);
  auto& keys = it->second;
  if (fresh) {
    for (uint32_t e = src.out_head; e != kNone; e = s.edges[e].next_out) {
      keys.Insert(TargetRelation(s.edges[e].target, s.edges[e].relation));
    }
  }
  return keys.Find(TargetRelation(target, relation)) != kNone;
}

void Graph::AddEdgeView(const EdgeView& e) {
  std::unique_lock lk(mu_);
  Store& s = *s_;
  // Edges often come grouped by source, or point at the node just added, so the last slots are
  // tried with one text comparison before the id table is searched. Slot numbers stay valid when
  // slots grows, unlike references into it.
  const uint32_t source =
      s.last_source != kNone && s.ids.View(s.last_source) == e.Source ? s.last_source : SlotFor(e.Source);
  s.last_source = source;
  const uint32_t target =
      s.last_node != kNone && s.ids.View(s.last_node) == e.Target ? s.last_node : SlotFor(e.Target);
  const uint32_t relation = s.Text(e.Relation, s.last_relation);
  // Tested before the remaining texts are interned, so a repeat adds nothing to the tables: its
  // ids and relation are already there.
  if (HasOutEdge(source, target, relation)) return;
  // The scores are kept as bit patterns, which EdgeAt turns back into exactly the same doubles.
  const ExtraKey extra{s.Text(e.Confidence, s.last_confidence), s.Text(e.SourceLoc, s.last_loc),
                       std::bit_cast<uint64_t>(e.ConfidenceScore), std::bit_cast<uint64_t>(e.Weight)};
  PutNewEdge(source, target, relation, s.extras.Insert(extra));
}

// Needs the exclusive lock and a HasOutEdge call for the same three numbers that returned false
// just before; it does not look for repeats itself.
void Graph::PutNewEdge(uint32_t source, uint32_t target, uint32_t relation, uint32_t extra) {
  Store& s = *s_;
  const auto edge = static_cast<uint32_t>(s.edges.size());
  s.edges.push_back(EdgeRec{source, target, relation, extra, kNone});
  s.in_ready.store(false, std::memory_order_relaxed);
  Slot& src = s.slots[source];
  // Appending at the tail keeps the list in the order edges were added, which readers and
  // SameOutEdges depend on. An empty list has kNone as its tail.
  if (src.out_tail == kNone) {
    src.out_head = edge;
  } else {
    s.edges[src.out_tail].next_out = edge;
  }
  src.out_tail = edge;
  src.out_count++;
  // On the 17th edge the count becomes 17, and HasOutEdge, having just seen 16, has already built
  // the set that is fetched here. The 16th edge needs no insertion, since the set is later built
  // from the whole list.
  if (src.out_count > kOutKeySetThreshold) s.out_keys.at(source).Insert(TargetRelation(target, relation));
  if (s.defer_degrees) return;
  // A self loop passes both lines and so adds 2. An end without a node is skipped, and a node
  // added later does not pick up these edges until the degrees are recomputed.
  if (src.node) src.node->Degree++;
  if (graph::Node* dst = s.slots[target].node) dst->Degree++;
}

// ---- BulkWriter ----

BulkWriter::BulkWriter(Graph& g) : g_(g), lk_(g.mu_) {}

uint32_t BulkWriter::AddNode(graph::Node&& n) { return g_.PutNode(std::move(n)); }

// Stores a pointer to n without copying or taking ownership. The slot is not marked external, so n
// must lie in this graph's arena, which is what handles to it keep alive. If the id already has a
// node, n's useful fields are moved over and n is reset to an empty node, so the caller must go on
// with the returned slot and not with n.
uint32_t BulkWriter::AdoptNode(graph::Node* n, uint64_t id_hash) {
  Graph::Store& s = *g_.s_;
  const uint32_t slot_no = g_.SlotFor(n->ID, id_hash);
  s.last_node = slot_no;
  Graph::Slot& slot = s.slots[slot_no];
  if (!slot.node) {
    slot.node = n;
    s.node_count++;
    return slot_no;
  }
  auto& stored = *slot.node;
  if (stored.NotePath.empty() && !n->NotePath.empty()) {
    stored.NotePath = std::move(n->NotePath);
    stored.NoteID = std::move(n->NoteID);
    stored.Label = std::move(n->Label);
  }
  *n = graph::Node();
  return slot_no;
}

NodeArena& BulkWriter::Arena() { return *g_.s_->arena; }

uint32_t BulkWriter::Slot(std::string_view id) { return g_.SlotFor(id); }

uint32_t BulkWriter::Text(std::string_view t) { return g_.s_->texts.Insert(t); }

// The number returned is what AddEdge takes as extra, while relation must come from Text. A caller
// can keep both and reuse them for many edges without looking up the texts again.
uint32_t BulkWriter::Extra(std::string_view confidence, std::string_view loc, double score, double weight) {
  return g_.s_->extras.Insert(ExtraKey{Text(confidence), Text(loc), std::bit_cast<uint64_t>(score),
                                       std::bit_cast<uint64_t>(weight)});
}

void BulkWriter::AddEdge(uint32_t source, uint32_t target, uint32_t relation, uint32_t extra) {
  if (g_.HasOutEdge(source, target, relation)) return;
  g_.PutNewEdge(source, target, relation, extra);
}

void Graph::DeferDegreeUpdates() {
  std::unique_lock lk(mu_);
  s_->defer_degrees = true;
}

// Built by a counting sort over targets. With two slots and edges to targets 1, 0, 1, in_start
// becomes 0, 1, 3 and in_edges becomes 1, 0, 2: slot 0 owns position 0 and slot 1 owns positions 1
// and 2. Edges are placed in rising number, so each slot's incoming edges keep the order they were
// added.
void Graph::EnsureIncoming() const {
  Store& s = *s_;
  if (s.in_ready.load(std::memory_order_acquire)) return;
  std::lock_guard g(s.in_mu);
  // Several readers may arrive together under the shared lock; in_mu lets one build while the
  // others wait, and this second test stops them from building again.
  if (s.in_ready.load(std::memory_order_relaxed)) return;
  const size_t n = s.slots.size();
  s.in_start.assign(n + 1, 0);
  // Counts go one place to the right, so that the running sum below turns them into start
  // positions.
  for (const EdgeRec& e : s.edges) s.in_start[e.target + 1]++;
  for (size_t i = 0; i < n; i++) s.in_start[i + 1] += s.in_start[i];
  s.in_edges.resize(s.edges.size());
  std::vector<uint32_t> pos(s.in_start.begin(), s.in_start.end() - 1);
  for (uint32_t e = 0; e < s.edges.size(); e++) s.in_edges[pos[s.edges[e].target]++] = e;
  // Release order pairs with the acquire load above: a reader that sees true without taking in_mu
  // also sees the finished vectors.
  s.in_ready.store(true, std::memory_order_release);
}

bool Graph::SetNodeAttr(std::string_view id, const std::string& key, AttrValue value) {
  std::unique_lock lk(mu_);
  const uint32_t slot = FindSlot(id);
  // An id that only edges name has a slot but no node, and so nothing to set an attribute on.
  if (slot == kNone || !s_->slots[slot].node) return false;
  auto& attrs = s_->slots[slot].node->Attrs;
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

}  // namespace

// Counts first and writes afterwards: the new values are gathered in updates while the nodes stay
// untouched, so a cancellation during counting needs no undoing, and one during writing is rolled
// back from the old values recorded beside the new.
Status Graph::RecomputeDegreesContext(const Context& ctx) {
  // Tested before locking, so a call whose context has already ended does not wait for the graph.
  QELT_TRY(ContextCause(ctx));
  CancelWatch watch(ctx);
  std::unique_lock lk(mu_);
  // Must come before the threads start, as they read in_start and in_edges without further
  // locking.
  EnsureIncoming();
  Store& s = *s_;

  // One entry per slot (none for a slot without a node), counted on several threads for a
  // large graph: each slot's counts read only the edges.
  const uint32_t references = s.texts.Find("references");
  const size_t slots = s.slots.size();
  // Indexed by slot number, so each thread writes only entries of its own range and needs no lock.
  std::vector<DegreeUpdate> updates(slots, DegreeUpdate{nullptr, 0, 0, 0, 0});
  auto countRange = [&](uint32_t begin, uint32_t end) -> Status {
    std::vector<uint32_t> others;  // the notes joined to the slot being counted, repeats included
    for (uint32_t n = begin; n < end; n++) {
      const Slot& slot = s.slots[n];
      if (!slot.node) continue;
      QELT_TRY(watch.Check());
      int64_t degree = 0;
      others.clear();
      auto count = [&](uint32_t other, uint32_t relation) {
        degree++;
        // Only the other end's id form is tested, so an id without a node counts too. Self loops
        // are left out here but still raise degree, once as an outgoing and once as an incoming
        // edge.
        if (relation == references && other != n && s.slots[other].note_id) others.push_back(other);
      };
      for (uint32_t e = slot.out_head; e != kNone; e = s.edges[e].next_out) {
        QELT_TRY(watch.Check());
        count(s.edges[e].target, s.edges[e].relation);
      }
      for (uint32_t i = s.in_start[n], end_in = s.in_start[n + 1]; i < end_in; i++) {
        QELT_TRY(watch.Check());
        const EdgeRec& e = s.edges[s.in_edges[i]];
        count(e.source, e.relation);
      }
      // Notes joined more than once, or in both directions, count once: others holding 7, 3, 7
      // gives a knowledge degree of 2.
      std::sort(others.begin(), others.end());
      const auto knowledge = static_cast<int64_t>(std::unique(others.begin(), others.end()) - others.begin());
      graph::Node* node = slot.node;
      updates[n] = {node, node->Degree, node->KnowledgeDegree, degree, knowledge};
    }
    return Ok();
  };
  // Below this many slots the threads cost more than they save.
  constexpr size_t kParallelFrom = 16384;
  const size_t ranges = slots < kParallelFrom ? 1 : detail::RangeCount(slots, 1);
  std::vector<Status> results(ranges, Ok());
  detail::InRanges(ranges, slots, [&](size_t t, size_t lo, size_t hi) {
    results[t] = countRange(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi));
  });
  for (Status& st : results) QELT_TRY(std::move(st));
  // Entries without a node can go only now, because counting addressed updates by slot number.
  std::erase_if(updates, [](const DegreeUpdate& u) { return u.node == nullptr; });

  size_t applied = 0;
  // Undoes just the first applied entries, the ones already written.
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
  // A cancellation seen after the last write still undoes everything, so an error never comes with
  // changed degrees.
  if (auto st = watch.Check(); !st) {
    roll_back();
    return st;
  }
  // Cleared on success only: after a cancelled run the degrees may still be stale, so updates per
  // edge stay off until a later run succeeds.
  s.defer_degrees = false;
  return Ok();
}

Edge Graph::EdgeAt(uint32_t e) const {
  const Store& s = *s_;
  const EdgeRec& r = s.edges[e];
  const ExtraKey& x = s.extras.KeyAt(r.extra);
  return Edge{std::string(s.ids.View(r.source)),
              std::string(s.ids.View(r.target)),
              std::string(s.texts.View(r.relation)),
              std::string(s.texts.View(x.confidence)),
              std::bit_cast<double>(x.score_bits),
              std::bit_cast<double>(x.weight_bits),
              std::string(s.texts.View(x.loc))};
}

std::vector<Edge> Graph::OutEdges(uint32_t slot) const {
  std::vector<Edge> out;
  out.reserve(s_->slots[slot].out_count);
  for (uint32_t e = s_->slots[slot].out_head; e != kNone; e = s_->edges[e].next_out) out.push_back(EdgeAt(e));
  return out;
}

std::vector<Edge> Graph::InEdges(uint32_t slot) const {
  // The caller may hold only the shared lock; the build inside is guarded by its own mutex. It
  // must precede the reads of in_start, which may be stale or too short.
  EnsureIncoming();
  std::vector<Edge> out;
  const uint32_t begin = s_->in_start[slot], end = s_->in_start[slot + 1];
  out.reserve(end - begin);
  for (uint32_t i = begin; i < end; i++) out.push_back(EdgeAt(s_->in_edges[i]));
  return out;
}

NodePtr Graph::Node(std::string_view id) const {
  detail::ReadMostlyMutex::ReadLock lk(mu_);
  const uint32_t slot = FindSlot(id);
  return slot == kNone ? nullptr : Handle(slot);
}

int64_t Graph::NodeCount() const {
  detail::ReadMostlyMutex::ReadLock lk(mu_);
  return s_->node_count;
}

int64_t Graph::EdgeCount() const {
  detail::ReadMostlyMutex::ReadLock lk(mu_);
  return static_cast<int64_t>(s_->edges.size());
}

std::vector<Edge> Graph::Neighbors(std::string_view id) const {
  detail::ReadMostlyMutex::ReadLock lk(mu_);
  const uint32_t slot = FindSlot(id);
  return slot == kNone ? std::vector<Edge>{} : OutEdges(slot);
}

void Graph::ForEachOut(const Store& s, uint32_t slot, const std::function<void(const EdgeView&)>& f) {
  for (uint32_t e = s.slots[slot].out_head; e != kNone; e = s.edges[e].next_out) {
    const EdgeRec& r = s.edges[e];
    const ExtraKey& x = s.extras.KeyAt(r.extra);
    // The views point at interned texts, so no strings are copied; the two scores are passed by
    // value.
    f(EdgeView{s.ids.View(r.source), s.ids.View(r.target), s.texts.View(r.relation), s.texts.View(x.confidence),
               std::bit_cast<double>(x.score_bits), std::bit_cast<double>(x.weight_bits), s.texts.View(x.loc)});
  }
}

void Graph::ForEachNeighbor(std::string_view id, const std::function<void(const EdgeView&)>& f) const {
  detail::ReadMostlyMutex::ReadLock lk(mu_);
  const uint32_t slot = FindSlot(id);
  if (slot != kNone) ForEachOut(*s_, slot, f);
}

std::vector<Edge> Graph::RefsTo(std::string_view id) const {
  detail::ReadMostlyMutex::ReadLock lk(mu_);
  const uint32_t slot = FindSlot(id);
  return slot == kNone ? std::vector<Edge>{} : InEdges(slot);
}

std::vector<NodePtr> Graph::Nodes() const {
  detail::ReadMostlyMutex::ReadLock lk(mu_);
  std::vector<NodePtr> out;
  out.reserve(static_cast<size_t>(s_->node_count));
  for (uint32_t s = 0; s < s_->slots.size(); s++) {
    if (s_->slots[s].node) out.push_back(Handle(s));
  }
  return out;
}

std::map<std::string, int64_t> Graph::CountByKind() const {
  detail::ReadMostlyMutex::ReadLock lk(mu_);
  std::map<std::string, int64_t> out;
  for (const Slot& slot : s_->slots) {
    // Slots that only edges name are skipped, and a kind without nodes has no entry.
    if (slot.node) out[slot.node->Kind]++;
  }
  return out;
}

// Keeps a reference to g, which must outlive the reader.
GraphReader::GraphReader(const Graph& g) : g_(g), lk_(g.mu_) {}

size_t GraphReader::Positions() const { return g_.s_->slots.size(); }

const Node* GraphReader::NodeAt(size_t pos) const { return g_.s_->slots[pos].node; }

size_t GraphReader::Find(std::string_view id) const {
  const uint32_t slot = g_.FindSlot(id);
  // kNone is a 32-bit marker, so it is translated to npos. Callers must test for npos first, as
  // the methods taking a position do not check it.
  return slot == kNone ? npos : slot;
}

bool GraphReader::HasOutEdges(size_t pos) const { return g_.s_->slots[pos].out_count > 0; }

void GraphReader::ForEachOutEdge(size_t pos, const std::function<void(const EdgeView&)>& f) const {
  Graph::ForEachOut(*g_.s_, static_cast<uint32_t>(pos), f);
}

// Slot and text numbers differ between graphs, so the texts behind them are compared. The same
// edges added in another order count as different. Scores are compared as doubles, so 0.0 equals
// -0.0 and a NaN equals nothing, not even itself.
bool GraphReader::SameOutEdges(size_t pos, const GraphReader& other, size_t otherPos) const {
  const Graph::Store& a = *g_.s_;
  const Graph::Store& b = *other.g_.s_;
  if (a.slots[pos].out_count != b.slots[otherPos].out_count) return false;
  uint32_t e = a.slots[pos].out_head, f = b.slots[otherPos].out_head;
  for (; e != kNone && f != kNone; e = a.edges[e].next_out, f = b.edges[f].next_out) {
    const Graph::EdgeRec& x = a.edges[e];
    const Graph::EdgeRec& y = b.edges[f];
    const ExtraKey& xe = a.extras.KeyAt(x.extra);
    const ExtraKey& ye = b.extras.KeyAt(y.extra);
    if (a.ids.View(x.source) != b.ids.View(y.source) || a.ids.View(x.target) != b.ids.View(y.target) ||
        a.texts.View(x.relation) != b.texts.View(y.relation) ||
        a.texts.View(xe.confidence) != b.texts.View(ye.confidence) ||
        std::bit_cast<double>(xe.score_bits) != std::bit_cast<double>(ye.score_bits) ||
        std::bit_cast<double>(xe.weight_bits) != std::bit_cast<double>(ye.weight_bits) ||
        a.texts.View(xe.loc) != b.texts.View(ye.loc)) {
      return false;
    }
  }
  return e == kNone && f == kNone;
}

}  // namespace qelt::graph
