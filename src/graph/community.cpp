// Deterministic Louvain community detection.
//
// The numbers depend only on the graph: vertices are taken in sorted id order, candidate
// communities in ascending order, a vertex leaves its community only for a gain larger by more
// than 1e-12, and communities are numbered by their smallest member id. This file is compiled with
// floating-point contraction off so that every gain is computed as the plain sequence of rounded
// operations it is written as, on every target.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph/cancel_watch.h"
#include "graph/graph.h"

namespace qelt::graph {

namespace {

constexpr int kDefaultMaxRounds = 20;
constexpr double kMinGain = 1e-12;

// One level of the method. Rows are symmetric, hold only distinct vertices and are sorted by
// neighbour; the weight of a vertex's own loops (at higher levels: of the edges inside the community
// it stands for) is in self.
struct Level {
  int32_t n = 0;
  std::vector<size_t> off;  // n+1 row offsets into nbr/wt
  std::vector<int32_t> nbr;
  std::vector<double> wt;
  std::vector<double> self;
  std::vector<double> k;  // 2*self + row sum
  double twoM = 0;        // sum of k; the same at every level
};

struct Triple {
  int32_t row, col;
  double w;
};

// Builds the rows of a level from (row, col, weight) contributions. Contributions to one entry are
// added in the order they were made (the sort is stable).
Status FillRows(Level& lv, std::vector<Triple>& t, const CancelWatch& watch) {
  std::stable_sort(t.begin(), t.end(), [](const Triple& a, const Triple& b) {
    return a.row != b.row ? a.row < b.row : a.col < b.col;
  });
  lv.off.assign(static_cast<size_t>(lv.n) + 1, 0);
  lv.nbr.clear();
  lv.wt.clear();
  size_t i = 0;
  for (int32_t r = 0; r < lv.n; r++) {
    lv.off[static_cast<size_t>(r)] = lv.nbr.size();
    while (i < t.size() && t[i].row == r) {
      QELT_TRY(watch.Check());
      if (!lv.nbr.empty() && lv.nbr.size() > lv.off[static_cast<size_t>(r)] && lv.nbr.back() == t[i].col) {
        lv.wt.back() += t[i].w;
      } else {
        lv.nbr.push_back(t[i].col);
        lv.wt.push_back(t[i].w);
      }
      i++;
    }
  }
  lv.off[static_cast<size_t>(lv.n)] = lv.nbr.size();
  return Ok();
}

void ComputeDegrees(Level& lv) {
  lv.k.assign(static_cast<size_t>(lv.n), 0);
  for (int32_t i = 0; i < lv.n; i++) {
    double k = 2 * lv.self[static_cast<size_t>(i)];
    for (size_t e = lv.off[static_cast<size_t>(i)]; e < lv.off[static_cast<size_t>(i) + 1]; e++) k += lv.wt[e];
    lv.k[static_cast<size_t>(i)] = k;
  }
}

struct MoveResult {
  std::vector<int32_t> comm;
  bool moved = false;
};

// Local moving over one level: each vertex in turn joins the neighbouring community with the best
// modularity gain, sweep after sweep, until a sweep moves nothing or maxRounds sweeps have run.
Result<MoveResult> LocalMoving(const Level& lv, int maxRounds, const CancelWatch& watch) {
  const size_t n = static_cast<size_t>(lv.n);
  MoveResult res;
  res.comm.resize(n);
  std::vector<double> tot(lv.k);
  for (size_t i = 0; i < n; i++) res.comm[i] = static_cast<int32_t>(i);
  auto& comm = res.comm;

  // Scratch for the weights from one vertex into each neighbouring community.
  std::vector<double> w(n, 0);
  std::vector<char> touched_mark(n, 0);
  std::vector<int32_t> touched;

  for (int round = 0; round < maxRounds; round++) {
    bool moved = false;
    for (size_t i = 0; i < n; i++) {
      QELT_TRY(watch.Check());
      const int32_t c = comm[i];
      const double ki = lv.k[i];
      tot[static_cast<size_t>(c)] -= ki;
      touched.clear();
      for (size_t e = lv.off[i]; e < lv.off[i + 1]; e++) {
        QELT_TRY(watch.Check());
        const int32_t d = comm[static_cast<size_t>(lv.nbr[e])];
        if (!touched_mark[static_cast<size_t>(d)]) {
          touched_mark[static_cast<size_t>(d)] = 1;
          touched.push_back(d);
        }
        w[static_cast<size_t>(d)] += lv.wt[e];
      }
      int32_t best = c;
      double best_gain = w[static_cast<size_t>(c)] - tot[static_cast<size_t>(c)] * ki / lv.twoM;
      std::sort(touched.begin(), touched.end());
      for (int32_t d : touched) {
        const double gain = w[static_cast<size_t>(d)] - tot[static_cast<size_t>(d)] * ki / lv.twoM;
        if (gain > best_gain + kMinGain) {
          best = d;
          best_gain = gain;
        }
      }
      for (int32_t d : touched) {
        w[static_cast<size_t>(d)] = 0;
        touched_mark[static_cast<size_t>(d)] = 0;
      }
      comm[i] = best;
      tot[static_cast<size_t>(best)] += ki;
      if (best != c) moved = true;
    }
    if (!moved) break;
    res.moved = true;
  }
  return res;
}

// The next level: one vertex per community (cc maps each vertex to its dense community number).
Result<Level> Aggregate(const Level& lv, const std::vector<int32_t>& cc, int32_t count, const CancelWatch& watch) {
  Level next;
  next.n = count;
  next.twoM = lv.twoM;
  next.self.assign(static_cast<size_t>(count), 0);
  std::vector<Triple> t;
  t.reserve(lv.nbr.size());
  for (int32_t i = 0; i < lv.n; i++) {
    QELT_TRY(watch.Check());
    const int32_t ci = cc[static_cast<size_t>(i)];
    next.self[static_cast<size_t>(ci)] += lv.self[static_cast<size_t>(i)];
    for (size_t e = lv.off[static_cast<size_t>(i)]; e < lv.off[static_cast<size_t>(i) + 1]; e++) {
      QELT_TRY(watch.Check());
      const int32_t cj = cc[static_cast<size_t>(lv.nbr[e])];
      if (cj == ci) {
        // Each internal edge is stored in both directions, so half from each side counts it once.
        next.self[static_cast<size_t>(ci)] += lv.wt[e] / 2;
      } else {
        t.push_back({ci, cj, lv.wt[e]});
      }
    }
  }
  QELT_TRY(FillRows(next, t, watch));
  ComputeDegrees(next);
  return next;
}

// Runs the levels and returns a community label for every first-level vertex.
Result<std::vector<int32_t>> Louvain(Level level, int maxRounds, const CancelWatch& watch) {
  std::vector<int32_t> labels(static_cast<size_t>(level.n));
  for (int32_t v = 0; v < level.n; v++) labels[static_cast<size_t>(v)] = v;
  for (;;) {
    QELT_TRY(watch.Check());
    if (level.twoM == 0) break;
    QELT_ASSIGN_OR_RETURN(MoveResult mv, LocalMoving(level, maxRounds, watch));
    if (!mv.moved) break;
    // Dense numbers in order of first appearance over the level's vertices.
    std::vector<int32_t> relabel(static_cast<size_t>(level.n), -1);
    int32_t count = 0;
    std::vector<int32_t> cc(static_cast<size_t>(level.n));
    for (int32_t i = 0; i < level.n; i++) {
      QELT_TRY(watch.Check());
      int32_t& r = relabel[static_cast<size_t>(mv.comm[static_cast<size_t>(i)])];
      if (r < 0) r = count++;
      cc[static_cast<size_t>(i)] = r;
    }
    for (auto& l : labels) {
      QELT_TRY(watch.Check());
      l = cc[static_cast<size_t>(l)];
    }
    if (count == level.n) break;
    QELT_ASSIGN_OR_RETURN(level, Aggregate(level, cc, count, watch));
  }
  return labels;
}

struct CommunityUpdate {
  Node* node;
  int64_t old_community;
  int64_t new_community;
};

}  // namespace

Result<int64_t> Graph::DetectCommunitiesContext(const Context& ctx, int maxRounds) {
  QELT_TRY(ContextCause(ctx));
  CancelWatch watch(ctx);
  std::unique_lock lk(mu_);
  if (maxRounds < 1) maxRounds = kDefaultMaxRounds;

  std::vector<graph::Node*> vertices;
  std::vector<graph::Node*> headings;
  for (const auto& [id, node] : nodes_) {
    QELT_TRY(watch.Check());
    (node->Kind == "heading" ? headings : vertices).push_back(node.get());
  }
  auto by_id = [](const graph::Node* a, const graph::Node* b) { return a->ID < b->ID; };
  std::sort(vertices.begin(), vertices.end(), by_id);
  std::sort(headings.begin(), headings.end(), by_id);
  if (vertices.empty()) return 0;

  std::unordered_map<std::string_view, int32_t> index;
  index.reserve(vertices.size());
  for (size_t i = 0; i < vertices.size(); i++) index.emplace(vertices[i]->ID, static_cast<int32_t>(i));

  // First level: the edges among vertices; both directions between two vertices add up, and edges
  // to headings or to ids without a node are ignored.
  Level first;
  first.n = static_cast<int32_t>(vertices.size());
  first.self.assign(vertices.size(), 0);
  std::vector<Triple> t;
  for (size_t u = 0; u < vertices.size(); u++) {
    QELT_TRY(watch.Check());
    auto it = adj_.find(vertices[u]->ID);
    if (it == adj_.end()) continue;
    for (const Edge& e : it->second) {
      QELT_TRY(watch.Check());
      auto vt = index.find(e.Target);
      if (vt == index.end()) continue;
      const double w = e.Weight <= 0 ? 1 : e.Weight;
      const auto v = static_cast<size_t>(vt->second);
      if (v == u) {
        first.self[u] += w;
      } else {
        t.push_back({static_cast<int32_t>(u), static_cast<int32_t>(v), w});
        t.push_back({static_cast<int32_t>(v), static_cast<int32_t>(u), w});
      }
    }
  }
  QELT_TRY(FillRows(first, t, watch));
  t = {};
  ComputeDegrees(first);
  for (double k : first.k) first.twoM += k;

  QELT_ASSIGN_OR_RETURN(std::vector<int32_t> labels, Louvain(std::move(first), maxRounds, watch));

  // Number the communities by their smallest member id.
  std::vector<int64_t> number(vertices.size(), -1);
  int64_t count = 0;
  std::vector<CommunityUpdate> updates;
  updates.reserve(vertices.size() + headings.size());
  for (size_t i = 0; i < vertices.size(); i++) {
    QELT_TRY(watch.Check());
    int64_t& num = number[static_cast<size_t>(labels[i])];
    if (num < 0) num = count++;
    updates.push_back({vertices[i], vertices[i]->Community, num});
  }
  // Headings follow their note; a heading whose note node is missing gets a number of its own.
  for (graph::Node* h : headings) {
    QELT_TRY(watch.Check());
    const std::string note_id = "note:" + h->NoteID;
    int64_t num;
    if (auto vi = index.find(note_id); vi != index.end()) {
      num = updates[static_cast<size_t>(vi->second)].new_community;
    } else if (auto ni = nodes_.find(note_id); ni != nodes_.end()) {
      num = ni->second->Community;
    } else {
      num = count++;
    }
    updates.push_back({h, h->Community, num});
  }

  size_t applied = 0;
  auto roll_back = [&] {
    for (size_t i = 0; i < applied; i++) updates[i].node->Community = updates[i].old_community;
  };
  for (auto& u : updates) {
    if (auto st = watch.Check(); !st) {
      roll_back();
      return std::unexpected(st.error());
    }
    u.node->Community = u.new_community;
    applied++;
  }
  if (auto st = watch.Check(); !st) {
    roll_back();
    return std::unexpected(st.error());
  }
  return count;
}

int64_t Graph::DetectCommunities(int maxRounds) {
  auto r = DetectCommunitiesContext(Context::Background(), maxRounds);
  return r ? *r : 0;
}

}  // namespace qelt::graph
