// Deterministic Louvain community detection.
//
// The numbers depend only on the graph: vertices are taken in sorted id order, candidate
// communities in ascending order, a vertex leaves its community only for a gain larger by more
// than 1e-12, and communities are numbered by their smallest member id. This file is compiled with
// floating-point contraction off so that every gain is computed as the plain sequence of rounded
// operations it is written as, on every target.
//
// Layout: each level keeps its symmetric adjacency as compact rows sorted by neighbour, and the
// weights from one vertex into its neighbouring communities go to a dense scratch array.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "graph/cancel_watch.h"
#include "graph/graph.h"
#include "graph/graph_store.h"

namespace qelt::graph {

namespace {

constexpr int kDefaultMaxRounds = 20;
constexpr double kMinGain = 1e-12;

// The cancellation test of the hot loops: a relaxed load, and the error only once it has ended.
#define QELT_CHECK_WATCH(watch)                                        \
  do {                                                                 \
    if ((watch).Ended()) return ::std::unexpected((watch).Cause());    \
  } while (0)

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

// Builds the rows of a level from (row, column, weight) contributions, which each(emit, final)
// makes in a fixed order by calling emit. It is called twice: once to size the rows, once (final
// true) to fill them; only the final call may do anything besides emitting, such as summing the
// self weights. Each row is then sorted by column, keeping the order the contributions were made
// among equal columns, and the contributions to one entry are added in that order.
template <class Each>
Status RowsFrom(Level& lv, Each&& each, const CancelWatch& watch) {
  const size_t n = static_cast<size_t>(lv.n);
  std::vector<size_t>& off = lv.off;
  off.assign(n + 1, 0);
  QELT_TRY(each([&](int32_t row, int32_t, double) { off[static_cast<size_t>(row) + 1]++; }, false));
  for (size_t r = 0; r < n; r++) off[r + 1] += off[r];
  lv.nbr.assign(off[n], 0);
  lv.wt.assign(off[n], 0);
  {
    std::vector<size_t> pos(off.begin(), off.end() - 1);
    QELT_TRY(each(
        [&](int32_t row, int32_t col, double w) {
          size_t& p = pos[static_cast<size_t>(row)];
          lv.nbr[p] = col;
          lv.wt[p++] = w;
        },
        true));
  }
  // Rows shrink as repeats merge, so each is compacted towards the front, read from a copy.
  std::vector<uint64_t> keys;  // (column, position in the row)
  std::vector<double> row_wt;
  size_t out = 0;
  for (size_t r = 0; r < n; r++) {
    QELT_CHECK_WATCH(watch);
    const size_t begin = off[r], end = off[r + 1];
    keys.clear();
    row_wt.assign(lv.wt.begin() + static_cast<std::ptrdiff_t>(begin), lv.wt.begin() + static_cast<std::ptrdiff_t>(end));
    for (size_t i = begin; i < end; i++) {
      keys.push_back((static_cast<uint64_t>(static_cast<uint32_t>(lv.nbr[i])) << 32) | (i - begin));
    }
    std::sort(keys.begin(), keys.end());
    off[r] = out;
    const size_t row_start = out;
    for (uint64_t k : keys) {
      QELT_CHECK_WATCH(watch);
      const auto col = static_cast<int32_t>(k >> 32);
      const double w = row_wt[k & 0xffffffffu];
      if (out > row_start && lv.nbr[out - 1] == col) {
        lv.wt[out - 1] += w;
      } else {
        lv.nbr[out] = col;
        lv.wt[out] = w;
        out++;
      }
    }
  }
  off[n] = out;
  lv.nbr.resize(out);
  lv.wt.resize(out);
  return Ok();
}

void ComputeDegrees(Level& lv) {
  lv.k.assign(static_cast<size_t>(lv.n), 0);
  for (size_t i = 0; i < static_cast<size_t>(lv.n); i++) {
    double k = 2 * lv.self[i];
    for (size_t e = lv.off[i]; e < lv.off[i + 1]; e++) k += lv.wt[e];
    lv.k[i] = k;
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
  const double twoM = lv.twoM;
  MoveResult res;
  res.comm.resize(n);
  std::vector<double> tot_v(lv.k);
  for (size_t i = 0; i < n; i++) res.comm[i] = static_cast<int32_t>(i);

  // Scratch: the weight from the visited vertex into each community, 0 while untouched (every
  // weight is positive, so a touched community never reads 0), and the communities touched.
  std::vector<double> w_v(n, 0);
  std::vector<int32_t> touched_v(n);
  struct Candidate {
    int32_t d;
    double gain;
  };
  std::vector<Candidate> better;

  // Plain pointers, so that the hot loop keeps them in registers.
  int32_t* const comm = res.comm.data();
  double* const tot = tot_v.data();
  double* const w = w_v.data();
  int32_t* const touched = touched_v.data();
  const size_t* const off = lv.off.data();
  const int32_t* const nbr = lv.nbr.data();
  const double* const wt = lv.wt.data();
  const double* const k = lv.k.data();

  for (int round = 0; round < maxRounds; round++) {
    bool moved = false;
    for (size_t i = 0; i < n; i++) {
      QELT_CHECK_WATCH(watch);
      const int32_t c = comm[i];
      const double ki = k[i];
      tot[c] -= ki;
      size_t ntouched = 0;
      for (size_t e = off[i], end = off[i + 1]; e < end; e++) {
        QELT_CHECK_WATCH(watch);
        const int32_t d = comm[nbr[e]];
        const double wd = w[d];
        touched[ntouched] = d;  // kept only when d is new (no branch to mispredict)
        ntouched += wd == 0;
        w[d] = wd + wt[e];
      }

      // The ascending scan over the touched communities changes its choice only at a community
      // whose gain beats the stay-put gain by more than the threshold; every other community is
      // passed over wherever it stands. So the scan needs only those, in ascending order.
      int32_t best = c;
      double best_gain = w[c] - tot[c] * ki / twoM;
      better.clear();
      for (size_t t = 0; t < ntouched; t++) {
        const int32_t d = touched[t];
        const double gain = w[d] - tot[d] * ki / twoM;
        w[d] = 0;
        if (gain > best_gain + kMinGain) better.push_back({d, gain});
      }
      if (better.size() > 1) {
        std::sort(better.begin(), better.end(), [](const Candidate& a, const Candidate& b) { return a.d < b.d; });
      }
      for (const Candidate& cand : better) {
        if (cand.gain > best_gain + kMinGain) {
          best = cand.d;
          best_gain = cand.gain;
        }
      }
      comm[i] = best;
      tot[best] += ki;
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
  QELT_TRY(RowsFrom(
      next,
      [&](auto&& emit, bool final) -> Status {
        for (size_t i = 0; i < static_cast<size_t>(lv.n); i++) {
          QELT_CHECK_WATCH(watch);
          const int32_t ci = cc[i];
          if (final) next.self[static_cast<size_t>(ci)] += lv.self[i];
          for (size_t e = lv.off[i]; e < lv.off[i + 1]; e++) {
            QELT_CHECK_WATCH(watch);
            const int32_t cj = cc[static_cast<size_t>(lv.nbr[e])];
            if (cj == ci) {
              // Each internal edge is stored in both directions, so half from each side counts it once.
              if (final) next.self[static_cast<size_t>(ci)] += lv.wt[e] / 2;
            } else {
              emit(ci, cj, lv.wt[e]);
            }
          }
        }
        return Ok();
      },
      watch));
  ComputeDegrees(next);
  return next;
}

// Runs the levels and returns a community label for every first-level vertex.
Result<std::vector<int32_t>> Louvain(Level level, int maxRounds, const CancelWatch& watch) {
  std::vector<int32_t> labels(static_cast<size_t>(level.n));
  for (int32_t v = 0; v < level.n; v++) labels[static_cast<size_t>(v)] = v;
  for (;;) {
    QELT_CHECK_WATCH(watch);
    if (level.twoM == 0) break;
    QELT_ASSIGN_OR_RETURN(MoveResult mv, LocalMoving(level, maxRounds, watch));
    if (!mv.moved) break;
    // Dense numbers in order of first appearance over the level's vertices.
    std::vector<int32_t> relabel(static_cast<size_t>(level.n), -1);
    int32_t count = 0;
    std::vector<int32_t> cc(static_cast<size_t>(level.n));
    for (size_t i = 0; i < static_cast<size_t>(level.n); i++) {
      QELT_CHECK_WATCH(watch);
      int32_t& r = relabel[static_cast<size_t>(mv.comm[i])];
      if (r < 0) r = count++;
      cc[i] = r;
    }
    for (auto& l : labels) {
      QELT_CHECK_WATCH(watch);
      l = cc[static_cast<size_t>(l)];
    }
    if (count == level.n) break;
    QELT_ASSIGN_OR_RETURN(level, Aggregate(level, cc, count, watch));
  }
  return labels;
}

// The first 16 bytes of an id as two big-endian words, zero-padded: comparing them orders ids as
// their bytes do, up to ties that the full comparison settles.
struct SortKey {
  uint64_t hi = 0, lo = 0;
  explicit SortKey(std::string_view s) {
    for (size_t i = 0; i < 16; i++) {
      const uint64_t b = i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
      if (i < 8) {
        hi |= b << (56 - 8 * i);
      } else {
        lo |= b << (56 - 8 * (i - 8));
      }
    }
  }
};


}  // namespace

// The new number of every node, computed from the graph as it stands; the caller holds the
// graph's lock (shared is enough: nothing is changed here).
Result<Graph::CommunityPlan> Graph::PlanCommunities(const CancelWatch& watch, int maxRounds) const {
  if (maxRounds < 1) maxRounds = kDefaultMaxRounds;
  CommunityPlan plan;

  struct Keyed {
    SortKey key;
    std::string_view id;
    uint32_t slot;
  };
  const Store& st = *s_;
  std::vector<Keyed> vertices;
  std::vector<uint32_t> headings;
  vertices.reserve(static_cast<size_t>(st.node_count));
  for (uint32_t s = 0; s < st.slots.size(); s++) {
    QELT_CHECK_WATCH(watch);
    const graph::Node* node = st.slots[s].node;
    if (!node) continue;
    if (node->Kind == "heading") {
      headings.push_back(s);
    } else {
      vertices.push_back({SortKey(node->ID), node->ID, s});
    }
  }
  if (vertices.empty()) return plan;
  std::sort(vertices.begin(), vertices.end(), [](const Keyed& a, const Keyed& b) {
    if (a.key.hi != b.key.hi) return a.key.hi < b.key.hi;
    if (a.key.lo != b.key.lo) return a.key.lo < b.key.lo;
    return a.id < b.id;
  });
  // The vertex index of each slot, -1 for headings and ids without a node.
  std::vector<int32_t> vertex_of(st.slots.size(), -1);
  for (size_t i = 0; i < vertices.size(); i++) vertex_of[vertices[i].slot] = static_cast<int32_t>(i);

  // First level: the edges among vertices; both directions between two vertices add up, and edges
  // to headings or to ids without a node are ignored.
  Level first;
  first.n = static_cast<int32_t>(vertices.size());
  first.self.assign(vertices.size(), 0);
  // Each edge between two vertices contributes to both their rows.
  QELT_TRY(RowsFrom(
      first,
      [&](auto&& emit, bool final) -> Status {
        for (size_t u = 0; u < vertices.size(); u++) {
          QELT_CHECK_WATCH(watch);
          const Slot& slot = st.slots[vertices[u].slot];
          for (uint32_t p = slot.out_head; p != detail::kNone; p = st.edges[p].next_out) {
            QELT_CHECK_WATCH(watch);
            const int32_t v = vertex_of[st.edges[p].target];
            if (v < 0) continue;
            const double weight = st.Weight(p);
            const double w = weight <= 0 ? 1 : weight;
            if (static_cast<size_t>(v) == u) {
              if (final) first.self[u] += w;
            } else {
              emit(static_cast<int32_t>(u), v, w);
              emit(v, static_cast<int32_t>(u), w);
            }
          }
        }
        return Ok();
      },
      watch));
  ComputeDegrees(first);
  for (double k : first.k) first.twoM += k;

  QELT_ASSIGN_OR_RETURN(std::vector<int32_t> labels, Louvain(std::move(first), maxRounds, watch));

  // Number the communities by their smallest member id.
  std::vector<int64_t> number(vertices.size(), -1);
  int64_t count = 0;
  std::vector<CommunityUpdate>& updates = plan.updates;
  updates.reserve(vertices.size() + headings.size());
  for (size_t i = 0; i < vertices.size(); i++) {
    QELT_CHECK_WATCH(watch);
    int64_t& num = number[static_cast<size_t>(labels[i])];
    if (num < 0) num = count++;
    graph::Node* node = st.slots[vertices[i].slot].node;
    updates.push_back({node, node->Community, num});
  }
  // Headings follow their note. A heading whose note node is missing gets a number of its own,
  // after all others, in heading id order; only those need sorting.
  std::vector<graph::Node*> orphans;
  {
    // Headings come grouped by note: the last note's outcome serves the headings that follow it.
    std::string key;
    std::string_view last_note;
    enum { kNone, kNumber, kOrphan } last = kNone;
    int64_t last_number = 0;
    for (uint32_t hs : headings) {
      QELT_CHECK_WATCH(watch);
      graph::Node* h = st.slots[hs].node;
      if (last == kNone || h->NoteID != last_note) {
        key.assign("note:").append(h->NoteID);
        const uint32_t ns = FindSlot(key);
        if (ns != detail::kNone && vertex_of[ns] >= 0) {
          last = kNumber;
          last_number = updates[static_cast<size_t>(vertex_of[ns])].new_community;
        } else if (ns != detail::kNone && st.slots[ns].node) {
          // A note id held by a node that is no vertex (a heading): it keeps its current number.
          last = kNumber;
          last_number = st.slots[ns].node->Community;
        } else {
          last = kOrphan;
        }
        last_note = h->NoteID;
      }
      if (last == kNumber) {
        updates.push_back({h, h->Community, last_number});
      } else {
        orphans.push_back(h);
      }
    }
  }
  std::sort(orphans.begin(), orphans.end(), [](const graph::Node* a, const graph::Node* b) { return a->ID < b->ID; });
  for (graph::Node* h : orphans) updates.push_back({h, h->Community, count++});
  plan.count = count;
  return plan;
}

// Sets the planned numbers, all or nothing; the caller holds the graph's lock exclusively.
Result<int64_t> Graph::ApplyCommunities(const CancelWatch& watch, CommunityPlan& plan) {
  std::vector<CommunityUpdate>& updates = plan.updates;
  size_t applied = 0;
  auto roll_back = [&] {
    for (size_t i = 0; i < applied; i++) updates[i].node->Community = updates[i].old_community;
  };
  for (auto& u : updates) {
    if (watch.Ended()) {
      roll_back();
      return std::unexpected(watch.Cause());
    }
    u.node->Community = u.new_community;
    applied++;
  }
  if (watch.Ended()) {
    roll_back();
    return std::unexpected(watch.Cause());
  }
  return plan.count;
}

Result<int64_t> Graph::DetectCommunitiesContext(const Context& ctx, int maxRounds) {
  QELT_TRY(ContextCause(ctx));
  CancelWatch watch(ctx);
  std::unique_lock lk(mu_);
  QELT_ASSIGN_OR_RETURN(CommunityPlan plan, PlanCommunities(watch, maxRounds));
  return ApplyCommunities(watch, plan);
}

Result<int64_t> Graph::DetectCommunitiesSharedContext(const Context& ctx, int maxRounds) {
  QELT_TRY(ContextCause(ctx));
  CancelWatch watch(ctx);
  CommunityPlan plan;
  {
    detail::ReadMostlyMutex::ReadLock lk(mu_);
    QELT_ASSIGN_OR_RETURN(plan, PlanCommunities(watch, maxRounds));
  }
  std::unique_lock lk(mu_);
  return ApplyCommunities(watch, plan);
}

int64_t Graph::DetectCommunities(int maxRounds) {
  auto r = DetectCommunitiesContext(Context::Background(), maxRounds);
  return r ? *r : 0;
}

}  // namespace qelt::graph
