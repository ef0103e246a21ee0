// The compact storage behind a Graph, shared by the files of the graph module (graph.cpp,
// community.cpp, ranker.cpp); nothing outside the module sees it.
//
// Ids are interned into slot numbers; an edge is a record of its source and target slots, its
// interned relation and other values, and the link of its source's outgoing list. Nodes the graph holds itself
// live in chunks of a node arena that every NodePtr handed out keeps alive.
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

// Nodes the graph holds itself, in chunks that never move.
class NodeArena {
 public:
  graph::Node* Add(graph::Node&& n) {
    if (used_ == kChunk) {
      chunks_.push_back(std::make_unique<graph::Node[]>(kChunk));
      used_ = 0;
    }
    graph::Node* p = &chunks_.back()[used_++];
    *p = std::move(n);
    return p;
  }

 private:
  static constexpr size_t kChunk = 512;
  std::vector<std::unique_ptr<graph::Node[]>> chunks_;
  size_t used_ = kChunk;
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
  // Edges come in runs from one source: the last source's slot saves a lookup.
  uint32_t last_source = detail::kNone;
  bool defer_degrees = false;

  // Incoming edges: for slot s, in_edges[in_start[s] .. in_start[s+1]) in the order added. Valid
  // while in_ready; any new edge or slot clears it. Built under in_mu by the first reader that
  // needs it (readers hold the graph's lock shared, so no writer runs meanwhile).
  mutable std::mutex in_mu;
  mutable std::atomic<bool> in_ready{false};
  mutable std::vector<uint32_t> in_start, in_edges;

  double Weight(uint32_t e) const { return std::bit_cast<double>(extras.KeyAt(edges[e].extra).weight_bits); }
};

}  // namespace qelt::graph
