// The in-memory knowledge graph of one vault: nodes (notes, headings, tags), the directed edges
// between them, each node's degree and knowledge degree, and its community number.
//
// Ownership: a Graph and its nodes are always shared (std::shared_ptr). The graph stores the very
// Node object given to AddNode(NodePtr) and hands that same object back to readers; a node given by
// value (AddNode(Node&&)) lives in the graph's own node storage, which every NodePtr handed out
// keeps alive. Edges are values and every list of edges or nodes a reader gets is a fresh copy it
// may keep and change.
//
// Layout: ids, relation names and the edges' other texts are interned once; an edge is a small
// record of numbers threaded onto its source's list of outgoing edges, and the incoming lists are
// an index built from the records when first needed, so an edge costs a few dozen bytes and adding
// one a lookup per id.
//
// Thread safety: one reader-writer lock per graph (one that lets many readers of a published graph
// run without contending; see read_mostly_mutex.h). Writers (AddNode, AddEdge, SetNodeAttr,
// RecomputeDegreesContext, DetectCommunitiesContext) hold it exclusively for their whole run;
// readers (Node, NodeCount, EdgeCount, Neighbors, RefsTo, Nodes, CountByKind, NewRankerContext)
// hold it shared. Node fields are read by callers without the lock: that is sound because a graph
// is built completely, then published, and never changed afterwards.
//
// Errors: the only failures are cancellations; an operation ending in Context returns the
// context's recorded cause (or its own error) once the context has ended.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "graph/read_mostly_mutex.h"

namespace qelt::graph {

// One node attribute: any JSON value. Text, the common case, is held as is; every other JSON
// value (number, boolean, null, list, object) is held in its compact JSON encoding.
class AttrValue {
 public:
  AttrValue() = default;  // the empty text
  AttrValue(std::string text) : text_(std::move(text)) {}
  AttrValue(const char* text) : text_(text) {}
  AttrValue(std::string_view text) : text_(text) {}
  // A value that is not text, given as its compact JSON encoding (for example "3", "true", "[1]").
  static AttrValue FromJSON(std::string encoded);

  bool IsText() const { return !is_json_; }
  // The text of a text value; empty for any other value.
  const std::string& Text() const { return is_json_ ? empty_ : text_; }
  // The compact JSON encoding of a value that is not text; empty for text.
  const std::string& EncodedJSON() const { return is_json_ ? text_ : empty_; }

  bool operator==(const AttrValue& o) const { return is_json_ == o.is_json_ && text_ == o.text_; }

 private:
  static const std::string empty_;
  std::string text_;
  bool is_json_ = false;
};

// A node's attributes: each key once, iterated in byte order of the keys (as a std::map of
// strings would be). Held as one sorted array: a note carries a handful of attributes, and one
// allocation for all of them is much leaner than a tree node per attribute. Keys must not be
// changed through an iterator.
class AttrMap {
 public:
  using value_type = std::pair<std::string, AttrValue>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  AttrMap() = default;
  // Like a map built from the list: the first of repeated keys wins.
  AttrMap(std::initializer_list<value_type> init);

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void reserve(size_t n) { items_.reserve(n); }
  void clear() { items_.clear(); }

  const_iterator find(std::string_view key) const;
  iterator find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != end(); }
  size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // The value of key; throws std::out_of_range when absent, as a map would.
  const AttrValue& at(std::string_view key) const;
  AttrValue& at(std::string_view key);
  // The value of key, inserted empty when absent.
  AttrValue& operator[](std::string_view key) { return try_emplace(key).first->second; }
  // Inserts when key is absent; the bool says whether it did.
  template <class... A>
  std::pair<iterator, bool> try_emplace(std::string_view key, A&&... args) {
    auto it = lower_bound(key);
    if (it != items_.end() && it->first == key) return {it, false};
    it = items_.emplace(it, std::piecewise_construct, std::forward_as_tuple(key),
                        std::forward_as_tuple(std::forward<A>(args)...));
    return {it, true};
  }
  template <class V>
  std::pair<iterator, bool> emplace(std::string_view key, V&& value) {
    return try_emplace(key, std::forward<V>(value));
  }
  template <class V>
  std::pair<iterator, bool> insert_or_assign(std::string_view key, V&& value) {
    auto r = try_emplace(key, std::forward<V>(value));
    if (!r.second) r.first->second = std::forward<V>(value);
    return r;
  }
  size_t erase(std::string_view key);

  bool operator==(const AttrMap& o) const { return items_ == o.items_; }

 private:
  iterator lower_bound(std::string_view key);
  std::vector<value_type> items_;  // sorted by key, byte-wise
};

struct Node {
  std::string ID;         // unique key in its graph: "note:<id>", "note:<id>#<anchor>", "tag:<key>"
  std::string Kind;       // "note", "heading" or "tag" (any text is accepted)
  std::string Label;      // display text
  std::string NoteID;     // id of the owning note; empty for a tag
  std::string NotePath;   // vault-relative path of the owning note; empty for a tag
  std::string Anchor;     // a heading's anchor
  std::string SourceLoc;  // where in the note the node was found ("L12"), may be empty
  int64_t Community = 0;
  std::optional<AttrMap> Attrs;  // absent until an attribute is set
  int64_t Degree = 0;            // edges touching the node (a self loop counts twice)
  int64_t KnowledgeDegree = 0;   // distinct other notes joined by "references" edges
};
using NodePtr = std::shared_ptr<Node>;

// A note node id other than a heading's ("note:" and no '#'): the ids that knowledge degrees count.
bool IsNoteNodeID(std::string_view id);

struct Edge {
  std::string Source;
  std::string Target;
  std::string Relation;    // "contains", "references", "tagged", "supersedes" (any text is accepted)
  std::string Confidence;  // provenance label, "EXTRACTED" for edges built from the vault
  double ConfidenceScore = 0;
  double Weight = 0;  // read only by community detection; <= 0 counts as 1 there
  std::string SourceLoc;
};

// The fields of an edge held elsewhere, for adding one without first copying its texts.
struct EdgeView {
  std::string_view Source;
  std::string_view Target;
  std::string_view Relation;
  std::string_view Confidence;
  double ConfidenceScore = 0;
  double Weight = 0;
  std::string_view SourceLoc;
};

class Ranker;
class RankerRun;
class CancelWatch;
class BulkWriter;

// The graph that community detection works on: every node but headings (the vertices, by id in
// byte order) and, from each vertex, in the order the graph holds them, its edges to other vertices
// with their weights (an edge's weight, or 1 when that is not positive); edges to headings or to
// ids without a node are left out, and a vertex's edges to itself add up in self.
struct CommunityInput {
  std::vector<std::string> ids;
  std::vector<double> self;
  std::vector<uint32_t> off;  // ids.size()+1: vertex u's edges are dst and w at [off[u], off[u+1])
  std::vector<int32_t> dst;
  std::vector<double> w;
  std::vector<uint32_t> slots;  // where each vertex lies in the graph it was read from, if any
  // Whether both describe the same vertices and edges (where they were read from aside).
  bool SameGraph(const CommunityInput& o) const {
    return ids == o.ids && self == o.self && off == o.off && dst == o.dst && w == o.w;
  }
};

class Graph {
 public:
  // An empty graph (NewSized with 0).
  static std::shared_ptr<Graph> New();
  // An empty graph sized for a vault of n notes: room for 3n ids (nodes, and ids only edges name)
  // and 3n edges before anything grows. n <= 0 leaves it unsized.
  static std::shared_ptr<Graph> NewSized(int64_t n);
  // An empty graph with room for about this many ids and edges: sized from the start, a large
  // graph never holds its old and its grown tables at once. Values <= 0 reserve nothing.
  static std::shared_ptr<Graph> NewSized(int64_t ids, int64_t edges);

  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;
  ~Graph();

  // ---- writing (exclusive lock) ----

  // Stores n under n->ID unless that id is taken. When it is, the stored node stays and n is
  // dropped, except that a stored node without NotePath takes n's NotePath, NoteID and Label when n
  // has a NotePath.
  void AddNode(NodePtr n);
  // The same for a node the graph is to hold itself: when its id is new, n is moved into the
  // graph's own compact storage and readers get that stored object (kept alive by every NodePtr
  // handed out, even past the graph).
  void AddNode(Node&& n);
  // Stores e once per (Source, Target, Relation); a repeat is ignored whatever its other fields.
  // Raises the Degree of each end that exists as a node (a self loop by 2).
  void AddEdge(const Edge& e);
  // The same from texts held elsewhere: nothing is copied unless the edge is new.
  void AddEdgeView(const EdgeView& e);
  // Sets one attribute of the node with that id, creating its attribute map when absent. False,
  // and no change, when no node has the id.
  bool SetNodeAttr(std::string_view id, const std::string& key, AttrValue value);
  // For a builder that adds its edges and then recomputes the degrees, as the graph builder and the
  // index loader do: until the next successful RecomputeDegreesContext, AddEdge leaves Degree
  // alone (the recomputation sets every degree anyway), which spares it two random memory accesses
  // per edge. Nodes read in between show stale degrees.
  void DeferDegreeUpdates();
  // Recomputes Degree and KnowledgeDegree of every node, all or nothing: on cancellation every node
  // keeps the values it had before the call.
  Status RecomputeDegreesContext(const Context& ctx);
  void RecomputeDegrees() { (void)RecomputeDegreesContext(Context::Background()); }

  // Groups the non-heading nodes into communities (deterministic Louvain) and numbers every node;
  // headings follow their note. Returns the number of communities. maxRounds < 1 means 20. All or
  // nothing: on cancellation no node keeps a new number. Defined in community.cpp.
  Result<int64_t> DetectCommunitiesContext(const Context& ctx, int maxRounds);
  int64_t DetectCommunities(int maxRounds);
  // The same result, computed under the shared lock (readers go on reading meanwhile) and set under
  // the exclusive one. Only for a graph that nobody changes meanwhile, such as one a builder has not
  // handed out: the numbers describe the graph as it was when the computation began.
  Result<int64_t> DetectCommunitiesSharedContext(const Context& ctx, int maxRounds);
  // Community detection in parts, for a caller that can compute the labels before this graph
  // exists (from a forecast of its vertices and edges). CommunityInputContext reads this graph's
  // input (shared lock); CommunityLabelsContext runs the method on any input; and
  // SetCommunitiesContext numbers every node from labels computed on an input that describes the
  // same graph as own, which must be this graph's own input, as the detections above would
  // (planned under the shared lock, set under the exclusive one). Together they give exactly
  // the numbers of DetectCommunitiesContext.
  Result<CommunityInput> CommunityInputContext(const Context& ctx) const;
  static Result<std::vector<int32_t>> CommunityLabelsContext(const Context& ctx, const CommunityInput& in,
                                                             int maxRounds);
  Result<int64_t> SetCommunitiesContext(const Context& ctx, const CommunityInput& own,
                                        const std::vector<int32_t>& labels);

  // Builds a BM25 ranker over the note nodes (shared lock). Defined in ranker.cpp.
  Result<std::shared_ptr<const Ranker>> NewRankerContext(const Context& ctx) const;
  std::shared_ptr<const Ranker> NewRanker() const;
  // The same ranker from note nodes cut ahead (see RankerRun): runs, in order, must hold exactly the
  // graph's note nodes in slot order, else it is built from the graph as NewRankerContext builds it.
  // The runs are used up.
  Result<std::shared_ptr<const Ranker>> NewRankerFromRunsContext(const Context& ctx,
                                                                 std::vector<RankerRun>& runs) const;
  // The same ranker again, for a graph built anew after a few notes changed: every note whose
  // document (its label and text attributes) is the same as in prev, an earlier ranker built from
  // a graph (not a stored one), takes its terms from prev; only the others are cut. Without a
  // usable prev it is NewRankerContext.
  Result<std::shared_ptr<const Ranker>> NewRankerAfterContext(const Context& ctx, const Ranker* prev) const;

  // ---- reading (shared lock) ----

  // The stored node itself, or nullptr for an unknown id.
  NodePtr Node(std::string_view id) const;
  int64_t NodeCount() const;
  // Number of distinct edges.
  int64_t EdgeCount() const;
  // Copies of the outgoing (Neighbors) or incoming (RefsTo) edges of id, in the order added.
  std::vector<Edge> Neighbors(std::string_view id) const;
  // Calls f with a view of each outgoing edge of id, in the order added, without copying its
  // texts: they point into the graph's own storage, where texts never move, and stay good while
  // the graph lives. f runs under the graph's read lock and must not change the graph.
  void ForEachNeighbor(std::string_view id, const std::function<void(const EdgeView&)>& f) const;
  std::vector<Edge> RefsTo(std::string_view id) const;
  // All stored nodes, in no fixed order.
  std::vector<NodePtr> Nodes() const;
  std::map<std::string, int64_t> CountByKind() const;

 private:
  Graph();

  // The compact form. Every id (of a node, or only named by an edge) has a slot, numbered in the
  // order the ids first appeared; the ids themselves, the relation names and the edges' other
  // values are interned, and each edge is a record of numbers. A slot's outgoing edges are a list
  // threaded through the edge records in the order they were added; the incoming lists are an
  // index built from the records when first needed after a change.
  struct Store;
  struct Slot {
    graph::Node* node = nullptr;  // absent when only edges name the id
    uint32_t out_head, out_tail;  // first and last outgoing edge
    uint32_t out_count = 0;
    bool note_id = false;   // "note:" and no '#': counts towards knowledge degrees
    bool external = false;  // node given by reference (kept in Store::external), not held in the arena
  };
  struct EdgeRec {
    uint32_t source, target, relation;  // slots, and the interned relation
    uint32_t extra;                     // the interned (confidence, scores, location)
    uint32_t next_out;                  // the source's next outgoing edge
  };

  friend class BulkWriter;
  friend class GraphReader;

  // Community detection in two steps: the numbers planned from the graph, then set.
  struct CommunityUpdate {
    graph::Node* node;
    int64_t old_community;
    int64_t new_community;
  };
  struct CommunityPlan {
    std::vector<CommunityUpdate> updates;
    int64_t count = 0;
  };
  Result<CommunityPlan> PlanCommunities(const CancelWatch& watch, int maxRounds) const;
  // The parts of PlanCommunities; the caller holds the graph's lock (shared is enough).
  Result<CommunityInput> ReadCommunityInput(const CancelWatch& watch) const;
  Result<CommunityPlan> PlanFromLabels(const CancelWatch& watch, const CommunityInput& own,
                                       const std::vector<int32_t>& labels) const;
  Result<int64_t> ApplyCommunities(const CancelWatch& watch, CommunityPlan& plan);

  uint32_t FindSlot(std::string_view id) const;
  uint32_t SlotFor(std::string_view id);
  uint32_t SlotFor(std::string_view id, uint64_t hash);
  // AddNode(Node&&) and the storing of a new edge, under the caller's exclusive lock.
  uint32_t PutNode(graph::Node&& n);
  void PutNewEdge(uint32_t source, uint32_t target, uint32_t relation, uint32_t extra);
  NodePtr Handle(uint32_t slot) const;
  // Views of the outgoing edges of slot, in the order added; the caller holds mu_.
  static void ForEachOut(const Store& s, uint32_t slot, const std::function<void(const EdgeView&)>& f);
  Edge EdgeAt(uint32_t e) const;
  std::vector<Edge> OutEdges(uint32_t slot) const;
  std::vector<Edge> InEdges(uint32_t slot) const;
  // Whether source already has an edge to target with that relation.
  bool HasOutEdge(uint32_t source, uint32_t target, uint32_t relation);
  // Brings the incoming index up to date (it is built from the edge records when first needed
  // after a change); callers hold mu_, shared or exclusive.
  void EnsureIncoming() const;

  mutable detail::ReadMostlyMutex mu_;
  std::unique_ptr<Store> s_;
};

// Bulk reading of a graph for comparing it with another: nodes by position and by id, and
// outgoing edges compared in place, with no node handles made and no edges copied, so that many
// threads can share one reader. Holds the graph's read lock for its life (take it on one thread and
// share the reader; nothing it gives out outlives the graph).
class GraphReader {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);
  explicit GraphReader(const Graph& g);
  GraphReader(const GraphReader&) = delete;
  GraphReader& operator=(const GraphReader&) = delete;

  // Positions run from 0 to Positions()-1; a position may hold no node (an id only edges name).
  size_t Positions() const;
  const Node* NodeAt(size_t pos) const;
  // The position of id, npos when the graph does not know it.
  size_t Find(std::string_view id) const;
  bool HasOutEdges(size_t pos) const;
  // Calls f with a view of each outgoing edge at pos, in the order added (as ForEachNeighbor).
  void ForEachOutEdge(size_t pos, const std::function<void(const EdgeView&)>& f) const;
  // Whether the outgoing edges at pos equal those at otherPos of other: same count, and pairwise,
  // in order, the same source, target, relation, confidence, scores and location.
  bool SameOutEdges(size_t pos, const GraphReader& other, size_t otherPos) const;

 private:
  const Graph& g_;
  detail::ReadMostlyMutex::ReadLock lk_;
};

}  // namespace qelt::graph
