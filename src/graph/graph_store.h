// The compact storage behind a Graph, shared by the files of the graph module (graph.cpp,
// community.cpp, ranker.cpp); nothing outside the module sees it.
//
// Ids are interned into slot numbers; an edge is a record of its source and target slots, its
// interned relation and other values, and the link of its source's outgoing list. Nodes the graph
// holds itself live in chunks of a node arena that every NodePtr handed out keeps alive.
#pragma once

#include <atomic>
#include <bit>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "graph/dense_index.h"
#include "graph/graph.h"

namespace qelt::graph {

// Nodes the graph holds itself, in chunks that never move. Besides the graph's own way in (Add,
// under the graph's lock), any number of lanes may hand out fresh nodes at the same time, one
// lane per thread, so that a builder can make its nodes in place on several threads.
class NodeArena {
 public:
  class Lane {
   public:
    explicit Lane(NodeArena& arena) : arena_(arena) {}
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    // A new empty node that the arena owns.
    graph::Node* New() {
      if (used_ == kChunk) {
        chunk_ = arena_.NewChunk();
        used_ = 0;
      }
      return &chunk_[used_++];
    }

   private:
    NodeArena& arena_;
    graph::Node* chunk_ = nullptr;
    size_t used_ = kChunk;
  };

  graph::Node* Add(graph::Node&& n) {
    graph::Node* p = own_.New();
    *p = std::move(n);
    return p;
  }

 private:
  // Small chunks (about 2 KB) on purpose: a cold index lets the notes' bodies go, one by one,
  // before it builds the graph, and chunks of this size can take the room they leave; large
  // chunks would all come from fresh memory while those holes stayed in the process.
  static constexpr size_t kChunk = 8;

  graph::Node* NewChunk() {
    auto chunk = std::make_unique<graph::Node[]>(kChunk);
    graph::Node* p = chunk.get();
    std::lock_guard g(mu_);
    chunks_.push_back(std::move(chunk));
    return p;
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<graph::Node[]>> chunks_;
  Lane own_{*this};
};

// The key of an edge for the duplicate test of a source with many outgoing edges.
inline uint64_t TargetRelation(uint32_t target, uint32_t relation) {
  return (static_cast<uint64_t>(target) << 32) | relation;
}
struct WordHash {
  uint64_t operator()(uint64_t k) const { return detail::HashWords(k, 0x9e3779b97f4a7c15ull); }
};

struct ExtraKey {
  uint32_t confidence, loc;  // interned texts
  uint64_t score_bits, weight_bits;
  bool operator==(const ExtraKey&) const = default;
};
struct ExtraKeyHash {
  uint64_t operator()(const ExtraKey& k) const {
    return detail::HashWords(detail::HashWords((static_cast<uint64_t>(k.confidence) << 32) | k.loc, k.score_bits),
                             k.weight_bits);
  }
};

struct Graph::Store {
  detail::StringIndex ids;  // slot number -> id
  std::vector<Slot> slots;
  int64_t node_count = 0;
  std::shared_ptr<NodeArena> arena = std::make_shared<NodeArena>();
  std::unordered_map<uint32_t, NodePtr> external;  // slot -> node given by reference

  std::vector<EdgeRec> edges;  // every distinct edge, in the order added
  detail::StringIndex texts;   // relations, confidences, locations
  detail::DenseIndex<ExtraKey, ExtraKeyHash> extras;
  // The (target, relation) keys of each source with many outgoing edges; a short list is scanned.
  std::unordered_map<uint32_t, detail::DenseIndex<uint64_t, WordHash>> out_keys;
  // Edges come in runs from one source, often right after their target node was added, and with
  // the same relation, confidence and location as the edge before: remembering the last of each
  // saves most lookups.
  uint32_t last_source = detail::kNone;
  uint32_t last_node = detail::kNone;
  uint32_t last_relation = detail::kNone, last_confidence = detail::kNone, last_loc = detail::kNone;

  // The number of text t, reusing last when it holds the same text.
  uint32_t Text(std::string_view t, uint32_t& last) {
    if (last != detail::kNone && texts.View(last) == t) return last;
    last = texts.Insert(t);
    return last;
  }
  bool defer_degrees = false;

  // Incoming edges: for slot s, in_edges[in_start[s] .. in_start[s+1]) in the order added. Valid
  // while in_ready; any new edge or slot clears it. Built under in_mu by the first reader that
  // needs it (readers hold the graph's lock shared, so no writer runs meanwhile).
  mutable std::mutex in_mu;
  mutable std::atomic<bool> in_ready{false};
  mutable std::vector<uint32_t> in_start, in_edges;

  double Weight(uint32_t e) const { return std::bit_cast<double>(extras.KeyAt(edges[e].extra).weight_bits); }
};

// Slot-level writing for the graph builder of this module: it holds the graph's lock for its whole
// life and adds nodes and edges by slot and text numbers, so a builder that keeps the numbers it
// has seen skips the per-call locking and id lookups of the public operations. Each operation has
// the effect of the public one it stands for (AddNode by value, AddEdge).
class BulkWriter {
 public:
  explicit BulkWriter(Graph& g);
  BulkWriter(const BulkWriter&) = delete;
  BulkWriter& operator=(const BulkWriter&) = delete;

  // AddNode(Node&&); the slot of the node's id.
  uint32_t AddNode(graph::Node&& n);
  // The same for a node made in place through a lane of Arena(), given the hash of its id
  // (detail::HashBytes): when the id is taken, the node's texts are used or freed and the node
  // object is left empty in the arena.
  uint32_t AdoptNode(graph::Node* n, uint64_t id_hash);
  // The graph's node arena, for lanes of threads that make nodes for AdoptNode. It lives as long
  // as the graph (or longer).
  NodeArena& Arena();
  // The slot of id, made when the id is new (as naming it as an edge's end does).
  uint32_t Slot(std::string_view id);
  // The number of an interned text, and of an edge's other values.
  uint32_t Text(std::string_view t);
  uint32_t Extra(std::string_view confidence, std::string_view loc, double score, double weight);
  // AddEdge of the edge from slot source to slot target with that relation and those other values.
  void AddEdge(uint32_t source, uint32_t target, uint32_t relation, uint32_t extra);

 private:
  Graph& g_;
  std::unique_lock<detail::ReadMostlyMutex> lk_;
};

}  // namespace qelt::graph
