// The in-memory knowledge graph of one vault: nodes (notes, headings, tags), the directed edges
// between them, each node's degree and knowledge degree, and its community number.
//
// Ownership: a Graph and its nodes are always shared (std::shared_ptr). The graph stores the very
// Node object given to AddNode and hands that same object back to readers; edges are values and
// every list of edges or nodes a reader gets is a fresh copy it may keep and change.
//
// Thread safety: one reader-writer lock per graph. Writers (AddNode, AddEdge, SetNodeAttr,
// RecomputeDegreesContext, DetectCommunitiesContext) hold it exclusively for their whole run;
// readers (Node, NodeCount, EdgeCount, Neighbors, RefsTo, Nodes, CountByKind, NewRankerContext)
// hold it shared. Node fields are read by callers without the lock: that is sound because a graph
// is built completely, then published, and never changed afterwards.
//
// Errors: the only failures are cancellations; an operation ending in Context returns the
// context's recorded cause (or its own error) once the context has ended.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"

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

using AttrMap = std::map<std::string, AttrValue>;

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

struct Edge {
  std::string Source;
  std::string Target;
  std::string Relation;    // "contains", "references", "tagged", "supersedes" (any text is accepted)
  std::string Confidence;  // provenance label, "EXTRACTED" for edges built from the vault
  double ConfidenceScore = 0;
  double Weight = 0;  // read only by community detection; <= 0 counts as 1 there
  std::string SourceLoc;
};

class Ranker;

class Graph {
 public:
  // An empty graph (NewSized with 0).
  static std::shared_ptr<Graph> New();
  // An empty graph sized for a vault of n notes: room for 3n nodes and edge keys and 2n edge lists
  // each way. n <= 0 leaves the maps unsized.
  static std::shared_ptr<Graph> NewSized(int64_t n);

  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // ---- writing (exclusive lock) ----

  // Stores n under n->ID unless that id is taken. When it is, the stored node stays and n is
  // dropped, except that a stored node without NotePath takes n's NotePath, NoteID and Label when n
  // has a NotePath.
  void AddNode(NodePtr n);
  // Stores e once per (Source, Target, Relation); a repeat is ignored whatever its other fields.
  // Raises the Degree of each end that exists as a node (a self loop by 2).
  void AddEdge(const Edge& e) { AddEdge(Edge(e)); }
  void AddEdge(Edge&& e);
  // Sets one attribute of the node with that id, creating its attribute map when absent. False,
  // and no change, when no node has the id.
  bool SetNodeAttr(std::string_view id, const std::string& key, AttrValue value);
  // Recomputes Degree and KnowledgeDegree of every node, all or nothing: on cancellation every node
  // keeps the values it had before the call.
  Status RecomputeDegreesContext(const Context& ctx);
  void RecomputeDegrees() { (void)RecomputeDegreesContext(Context::Background()); }

  // Groups the non-heading nodes into communities (deterministic Louvain) and numbers every node;
  // headings follow their note. Returns the number of communities. maxRounds < 1 means 20. All or
  // nothing: on cancellation no node keeps a new number. Defined in community.cpp.
  Result<int64_t> DetectCommunitiesContext(const Context& ctx, int maxRounds);
  int64_t DetectCommunities(int maxRounds);

  // Builds a BM25 ranker over the note nodes (shared lock). Defined in ranker.cpp.
  Result<std::shared_ptr<const Ranker>> NewRankerContext(const Context& ctx) const;
  std::shared_ptr<const Ranker> NewRanker() const;

  // ---- reading (shared lock) ----

  // The stored node itself, or nullptr for an unknown id.
  NodePtr Node(std::string_view id) const;
  int64_t NodeCount() const;
  // Number of distinct edges.
  int64_t EdgeCount() const;
  // Copies of the outgoing (Neighbors) or incoming (RefsTo) edges of id, in the order added.
  std::vector<Edge> Neighbors(std::string_view id) const;
  std::vector<Edge> RefsTo(std::string_view id) const;
  // All stored nodes, in no fixed order.
  std::vector<NodePtr> Nodes() const;
  std::map<std::string, int64_t> CountByKind() const;

 private:
  Graph() = default;

  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // Everything the graph knows under one id: the node (absent when only edges name the id) and
  // the edges leaving and entering it (positions in edges_), in the order they were added.
  // out_keys holds, for each outgoing edge, its target's slot and its relation's number: the key
  // under which a repeated edge is recognised; a slot with many outgoing edges also keeps them in
  // a set.
  struct Slot {
    NodePtr node;
    std::vector<uint32_t> out;
    std::vector<uint32_t> in;
    std::vector<uint64_t> out_keys;
    std::unique_ptr<std::unordered_set<uint64_t>> out_key_set;
  };
  // The slot of id, created when absent.
  uint32_t SlotFor(std::string_view id);
  const Slot* FindSlot(std::string_view id) const;
  // Copies of the edges at the given positions.
  std::vector<Edge> EdgesAt(const std::vector<uint32_t>& positions) const;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> slot_of_;
  std::vector<Slot> slots_;  // in the order the ids first appeared
  int64_t node_count_ = 0;
  std::vector<Edge> edges_;              // every distinct edge, in the order added
  std::vector<uint32_t> edge_target_;    // the slot of each edge's target
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> relation_no_;
  uint32_t last_source_ = 0;             // the slot of the source of edges_.back()
};

}  // namespace qelt::graph
