// Deterministic Louvain community detection.
//
// The numbers depend only on the graph: vertices are taken in sorted id order, candidate
// communities in ascending order, a vertex leaves its community only for a gain larger by more
// than 1e-12, and communities are numbered by their smallest member id. This file is compiled with
// floating-point contraction off so that every gain is computed as the plain sequence of rounded
// operations it is written as, on every target.
//
// Layout: each level keeps its symmetric adjacency as compact rows sorted by neighbour, and the
// weights from one vertex into its neighbouring communities go to a dense scratch array. Every sum
// of weights is taken in one fixed order (the order the contributions are met when walking the
// vertices in order), whatever the way the rows are built; the passes that only read the graph run
// on a few threads over contiguous ranges, and their results are put together in range order.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "graph/cancel_watch.h"
#include "graph/graph.h"
#include "graph/graph_store.h"
#include "graph/in_ranges.h"

namespace qelt::graph {

namespace {

using detail::InRanges;
using detail::RangeCount;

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
  // Plain arrays rather than vectors: the threads that fill them are the first to touch them.
  std::unique_ptr<int32_t[]> nbr;
  std::unique_ptr<double[]> wt;
  std::vector<double> self;
  std::vector<double> k;  // 2*self + row sum
  double twoM = 0;        // sum of k; the same at every level
};

// The rows of the first level from the directed edges among its vertices, given by source (those of
// source u are dst and dw at [out_lo[u], out_hi[u]), in the order they were added; no self loops).
// Each edge contributes to the rows of both its ends, and contributions are taken in the order of
// the walk over the sources: row r gets, from the edges into it, those of sources before
// r, then its own outgoing edges, then those of sources after r. Sorted by column, keeping that
// order among equal columns, they are added up per entry.
Status FirstRows(Level& lv, const std::vector<uint32_t>& out_lo, const std::vector<uint32_t>& out_hi,
                 const int32_t* dst, const double* dw, const CancelWatch& watch) {
  const size_t n = static_cast<size_t>(lv.n);
  // The edges into each vertex, by source (a stable counting sort of the edges by target).
  std::vector<uint32_t> in_off(n + 1, 0);
  for (size_t u = 0; u < n; u++) {
    for (uint32_t e = out_lo[u]; e < out_hi[u]; e++) in_off[static_cast<size_t>(dst[e]) + 1]++;
  }
  for (size_t r = 0; r < n; r++) in_off[r + 1] += in_off[r];
  const size_t m = in_off[n];
  QELT_CHECK_WATCH(watch);
  std::unique_ptr<int32_t[]> in_src(new int32_t[m]);
  std::unique_ptr<double[]> in_w(new double[m]);
  {
    std::vector<uint32_t> pos(in_off.begin(), in_off.end() - 1);
    for (size_t u = 0; u < n; u++) {
      for (uint32_t e = out_lo[u]; e < out_hi[u]; e++) {
        const uint32_t p = pos[static_cast<size_t>(dst[e])]++;
        in_src[p] = static_cast<int32_t>(u);
        in_w[p] = dw[e];
      }
    }
  }
  QELT_CHECK_WATCH(watch);

  // Each row merges its incoming edges (already sorted by column, the source) with its outgoing
  // ones sorted by column; for an equal column, those of an earlier source come first. Ranges of
  // rows are merged on their own threads, each range packed from where its rows would start
  // unmerged, and the ranges are then moved together.
  std::vector<size_t> unmerged(n + 1, 0);
  for (size_t r = 0; r < n; r++) unmerged[r + 1] = unmerged[r] + (in_off[r + 1] - in_off[r]) + (out_hi[r] - out_lo[r]);
  lv.off.assign(n + 1, 0);
  lv.nbr.reset(new int32_t[unmerged[n]]);
  lv.wt.reset(new double[unmerged[n]]);
  int32_t* const nbr = lv.nbr.get();
  double* const wt = lv.wt.get();
  const size_t ranges = RangeCount(n, 2048);
  std::vector<size_t> range_end(ranges, 0);  // where each range's packed rows end
  std::vector<size_t> range_lo(ranges, n);
  InRanges(ranges, n, [&](size_t t, size_t lo, size_t hi) {
    range_lo[t] = lo;
    std::vector<uint64_t> keys;  // (column, position among the row's outgoing edges)
    size_t out = unmerged[lo];
    for (size_t r = lo; r < hi; r++) {
      if (watch.Ended()) return;
      const int32_t row = static_cast<int32_t>(r);
      const uint32_t ob = out_lo[r], oe = out_hi[r];
      keys.clear();
      for (uint32_t e = ob; e < oe; e++) {
        keys.push_back((static_cast<uint64_t>(static_cast<uint32_t>(dst[e])) << 32) | (e - ob));
      }
      if (keys.size() > 1) std::sort(keys.begin(), keys.end());
      lv.off[r] = out;
      const size_t row_start = out;
      auto put = [&](int32_t col, double w) {
        if (out > row_start && nbr[out - 1] == col) {
          wt[out - 1] += w;
        } else {
          nbr[out] = col;
          wt[out] = w;
          out++;
        }
      };
      uint32_t a = in_off[r];
      const uint32_t ae = in_off[r + 1];
      size_t b = 0;
      const size_t be = keys.size();
      while (a < ae || b < be) {
        bool take_in;
        if (b == be) {
          take_in = true;
        } else if (a == ae) {
          take_in = false;
        } else {
          const int32_t ca = in_src[a];
          const auto cb = static_cast<int32_t>(keys[b] >> 32);
          take_in = ca < cb || (ca == cb && ca < row);
        }
        if (take_in) {
          put(in_src[a], in_w[a]);
          a++;
        } else {
          const uint32_t e = ob + static_cast<uint32_t>(keys[b] & 0xffffffffu);
          put(dst[e], dw[e]);
          b++;
        }
      }
    }
    range_end[t] = out;
  });
  QELT_CHECK_WATCH(watch);
  size_t out = 0;
  for (size_t t = 0; t < ranges; t++) {
    const size_t lo = range_lo[t];
    if (lo >= n) continue;
    const size_t from = unmerged[lo], len = range_end[t] - from;
    const size_t hi = t + 1 < ranges ? std::min(range_lo[t + 1], n) : n;
    if (from != out) {
      std::memmove(nbr + out, nbr + from, len * sizeof(int32_t));
      std::memmove(wt + out, wt + from, len * sizeof(double));
      for (size_t r = lo; r < hi; r++) lv.off[r] -= from - out;
    }
    out += len;
  }
  lv.off[n] = out;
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
  const int32_t* const nbr = lv.nbr.get();
  const double* const wt = lv.wt.get();
  const double* const k = lv.k.data();

  for (int round = 0; round < maxRounds; round++) {
    bool moved = false;
    for (size_t i = 0; i < n; i++) {
      QELT_CHECK_WATCH(watch);  // once per vertex: the edge loop below stays free of it
      const int32_t c = comm[i];
      const double ki = k[i];
      tot[c] -= ki;
      size_t ntouched = 0;
      for (size_t e = off[i], end = off[i + 1]; e < end; e++) {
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
      const double bar = best_gain + kMinGain;
      better.clear();
      for (size_t t = 0; t < ntouched; t++) {
        const int32_t d = touched[t];
        const double gain = w[d] - tot[d] * ki / twoM;
        w[d] = 0;
        if (gain > bar) better.push_back({d, gain});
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
// Each community's row gathers the rows of its members, in member order, into a dense scratch
// array, so every entry adds its contributions in the order the members' rows list them.
Result<Level> Aggregate(const Level& lv, const std::vector<int32_t>& cc, int32_t count, const CancelWatch& watch) {
  const size_t n = static_cast<size_t>(lv.n);
  const size_t cn = static_cast<size_t>(count);
  Level next;
  next.n = count;
  next.twoM = lv.twoM;
  next.self.assign(cn, 0);
  // The members of each community, in vertex order.
  std::vector<uint32_t> first(cn + 1, 0);
  for (size_t i = 0; i < n; i++) first[static_cast<size_t>(cc[i]) + 1]++;
  for (size_t c = 0; c < cn; c++) first[c + 1] += first[c];
  std::vector<int32_t> members(n);
  {
    std::vector<uint32_t> pos(first.begin(), first.end() - 1);
    for (size_t i = 0; i < n; i++) members[pos[static_cast<size_t>(cc[i])]++] = static_cast<int32_t>(i);
  }
  next.off.assign(cn + 1, 0);
  // At most one entry per entry of this level.
  next.nbr.reset(new int32_t[lv.off[n]]);
  next.wt.reset(new double[lv.off[n]]);
  size_t out = 0;
  std::vector<double> acc(cn, 0);
  std::vector<int32_t> seen(cn, -1);  // the community whose row last touched each column
  std::vector<int32_t> touched;
  for (size_t ci = 0; ci < cn; ci++) {
    QELT_CHECK_WATCH(watch);
    const auto row = static_cast<int32_t>(ci);
    double& self = next.self[ci];
    touched.clear();
    for (uint32_t m = first[ci]; m < first[ci + 1]; m++) {
      QELT_CHECK_WATCH(watch);
      const auto i = static_cast<size_t>(members[m]);
      self += lv.self[i];
      for (size_t e = lv.off[i]; e < lv.off[i + 1]; e++) {
        const int32_t cj = cc[static_cast<size_t>(lv.nbr[e])];
        if (cj == row) {
          // Each internal edge is stored in both directions, so half from each side counts it once.
          self += lv.wt[e] / 2;
        } else if (seen[static_cast<size_t>(cj)] != row) {
          seen[static_cast<size_t>(cj)] = row;
          acc[static_cast<size_t>(cj)] = lv.wt[e];
          touched.push_back(cj);
        } else {
          acc[static_cast<size_t>(cj)] += lv.wt[e];
        }
      }
    }
    next.off[ci] = out;
    // The row in column order: a sort of the columns touched, or a scan of all when that is cheaper.
    if (touched.size() * 8 < cn) {
      std::sort(touched.begin(), touched.end());
      for (int32_t cj : touched) {
        next.nbr[out] = cj;
        next.wt[out++] = acc[static_cast<size_t>(cj)];
      }
    } else {
      for (size_t cj = 0; cj < cn; cj++) {
        if (seen[cj] == row) {
          next.nbr[out] = static_cast<int32_t>(cj);
          next.wt[out++] = acc[cj];
        }
      }
    }
  }
  next.off[cn] = out;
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

namespace {

struct Keyed {
  SortKey key;
  std::string_view id;
  uint32_t slot;
};
bool KeyedBefore(const Keyed& a, const Keyed& b) {
  if (a.key.hi != b.key.hi) return a.key.hi < b.key.hi;
  if (a.key.lo != b.key.lo) return a.key.lo < b.key.lo;
  return a.id < b.id;
}

// Threads pay off only for a loop of some thousands of items.
constexpr size_t kMinPerThread = 4096;

// The labels of the method for every vertex of in. With releaseEdges, in's edges are let go once
// the first level holds them (in is then only good for numbering).
Result<std::vector<int32_t>> LouvainLabels(const CommunityInput& in, int maxRounds, const CancelWatch& watch,
                                           CommunityInput* releaseEdges = nullptr) {
  if (maxRounds < 1) maxRounds = kDefaultMaxRounds;
  const size_t nv = in.ids.size();
  if (nv == 0) return std::vector<int32_t>{};
  if (in.self.size() != nv || in.off.size() != nv + 1 || in.dst.size() != in.off[nv] || in.w.size() != in.off[nv]) {
    return Fail(Errorf("community input: {} vertices but {} self weights, {} offsets and {}/{} edges", nv,
                       in.self.size(), in.off.size(), in.dst.size(), in.w.size()));
  }
  for (int32_t v : in.dst) {
    if (v < 0 || static_cast<size_t>(v) >= nv) return Fail(Errorf("community input: edge to vertex {} of {}", v, nv));
  }
  // First level: both directions between two vertices add up.
  Level first;
  first.n = static_cast<int32_t>(nv);
  first.self = in.self;
  const std::vector<uint32_t> out_hi(in.off.begin() + 1, in.off.end());
  QELT_TRY(FirstRows(first, in.off, out_hi, in.dst.data(), in.w.data(), watch));
  if (releaseEdges) {
    std::vector<int32_t>().swap(releaseEdges->dst);
    std::vector<double>().swap(releaseEdges->w);
  }
  ComputeDegrees(first);
  for (double k : first.k) first.twoM += k;
  return Louvain(std::move(first), maxRounds, watch);
}

}  // namespace

// The vertices and the edges among them as the graph stands; the caller holds the graph's lock
// (shared is enough: nothing is changed here).
Result<CommunityInput> Graph::ReadCommunityInput(const CancelWatch& watch) const {
  CommunityInput in;
  in.off.assign(1, 0);
  const Store& st = *s_;
  std::vector<Keyed> vertices;
  {
    // Each range of slots sorts its own vertices; the sorted runs are then merged (ids are
    // distinct, so the order is the one a single sort gives).
    const size_t ranges = RangeCount(st.slots.size(), kMinPerThread);
    std::vector<std::vector<Keyed>> part_vertices(ranges);
    InRanges(ranges, st.slots.size(), [&](size_t t, size_t lo, size_t hi) {
      std::vector<Keyed>& pv = part_vertices[t];
      for (size_t s = lo; s < hi; s++) {
        if (watch.Ended()) return;
        const graph::Node* node = st.slots[s].node;
        if (!node || node->Kind == "heading") continue;
        pv.push_back({SortKey(node->ID), node->ID, static_cast<uint32_t>(s)});
      }
      std::sort(pv.begin(), pv.end(), KeyedBefore);
    });
    QELT_CHECK_WATCH(watch);
    size_t nv = 0;
    for (size_t t = 0; t < ranges; t++) nv += part_vertices[t].size();
    vertices.reserve(nv);
    std::vector<size_t> run_start;
    for (size_t t = 0; t < ranges; t++) {
      run_start.push_back(vertices.size());
      vertices.insert(vertices.end(), part_vertices[t].begin(), part_vertices[t].end());
    }
    run_start.push_back(vertices.size());
    for (size_t width = 1; width < ranges; width *= 2) {
      for (size_t r = 0; r + width < ranges; r += 2 * width) {
        const size_t hi = std::min(r + 2 * width, ranges);
        std::inplace_merge(vertices.begin() + static_cast<std::ptrdiff_t>(run_start[r]),
                           vertices.begin() + static_cast<std::ptrdiff_t>(run_start[r + width]),
                           vertices.begin() + static_cast<std::ptrdiff_t>(run_start[hi]), KeyedBefore);
      }
    }
  }
  if (vertices.empty()) return in;
  const size_t nv = vertices.size();
  // The vertex index of each slot, -1 for headings and ids without a node.
  std::vector<int32_t> vertex_of(st.slots.size(), -1);
  for (size_t i = 0; i < nv; i++) vertex_of[vertices[i].slot] = static_cast<int32_t>(i);

  // The edges among vertices, listed by source, each range of sources on its own thread.
  in.self.assign(nv, 0);
  // Room for every outgoing edge of each source, so that each range of sources fills its own
  // part. The room comes from the edge counts the graph keeps; should a list ever hold more, the
  // lists are counted and the walk done again.
  std::vector<uint32_t> out_lo(nv + 1, 0), out_hi(nv, 0);
  for (size_t u = 0; u < nv; u++) out_lo[u + 1] = out_lo[u] + st.slots[vertices[u].slot].out_count;
  std::unique_ptr<int32_t[]> dst;
  std::unique_ptr<double[]> dw;
  std::atomic<bool> overflow{false};
  for (bool counted = false;; counted = true) {
    dst.reset(new int32_t[out_lo[nv]]);
    dw.reset(new double[out_lo[nv]]);
    overflow.store(false);
    InRanges(RangeCount(nv, kMinPerThread / 4), nv, [&](size_t, size_t lo, size_t hi) {
      for (size_t u = lo; u < hi; u++) {
        if (watch.Ended()) return;
        const Slot& slot = st.slots[vertices[u].slot];
        in.self[u] = 0;
        uint32_t q = out_lo[u];
        for (uint32_t p = slot.out_head; p != detail::kNone; p = st.edges[p].next_out) {
          const int32_t v = vertex_of[st.edges[p].target];
          if (v < 0) continue;
          const double weight = st.Weight(p);
          const double w = weight <= 0 ? 1 : weight;
          if (static_cast<size_t>(v) == u) {
            in.self[u] += w;
          } else if (q == out_lo[u + 1]) {
            overflow.store(true, std::memory_order_relaxed);
            return;
          } else {
            dst[q] = v;
            dw[q] = w;
            q++;
          }
        }
        out_hi[u] = q;
      }
    });
    QELT_CHECK_WATCH(watch);
    if (!overflow.load() || counted) break;
    for (size_t u = 0; u < nv; u++) {
      uint32_t edges = 0;
      for (uint32_t p = st.slots[vertices[u].slot].out_head; p != detail::kNone; p = st.edges[p].next_out) edges++;
      out_lo[u + 1] = out_lo[u] + edges;
    }
  }
  // Packed: each source's edges right after the previous source's.
  in.ids.reserve(nv);
  in.slots.reserve(nv);
  in.off.assign(nv + 1, 0);
  for (size_t u = 0; u < nv; u++) in.off[u + 1] = in.off[u] + (out_hi[u] - out_lo[u]);
  in.dst.resize(in.off[nv]);
  in.w.resize(in.off[nv]);
  for (size_t u = 0; u < nv; u++) {
    std::copy(dst.get() + out_lo[u], dst.get() + out_hi[u], in.dst.begin() + in.off[u]);
    std::copy(dw.get() + out_lo[u], dw.get() + out_hi[u], in.w.begin() + in.off[u]);
    in.ids.emplace_back(vertices[u].id);
    in.slots.push_back(vertices[u].slot);
  }
  return in;
}

// The new number of every node from the labels of own's vertices; own must have been read from
// this graph as it stands. The caller holds the graph's lock (shared is enough).
Result<Graph::CommunityPlan> Graph::PlanFromLabels(const CancelWatch& watch, const CommunityInput& own,
                                                   const std::vector<int32_t>& labels) const {
  CommunityPlan plan;
  const Store& st = *s_;
  const size_t nv = own.ids.size();
  if (labels.size() != nv || own.slots.size() != nv) {
    return Fail(Errorf("community numbering: {} labels and {} slots for {} vertices", labels.size(), own.slots.size(), nv));
  }
  if (nv == 0) return plan;
  std::vector<int32_t> vertex_of(st.slots.size(), -1);
  for (size_t i = 0; i < nv; i++) {
    const uint32_t s = own.slots[i];
    if (s >= st.slots.size() || !st.slots[s].node || st.slots[s].node->ID != own.ids[i] ||
        labels[i] < 0 || static_cast<size_t>(labels[i]) >= nv) {
      return Fail(Errorf("community numbering: vertex {} ({}) is not this graph's", i, own.ids[i]));
    }
    vertex_of[s] = static_cast<int32_t>(i);
  }
  // The headings, in slot order.
  std::vector<uint32_t> headings;
  {
    const size_t ranges = RangeCount(st.slots.size(), kMinPerThread);
    std::vector<std::vector<uint32_t>> part_headings(ranges);
    InRanges(ranges, st.slots.size(), [&](size_t t, size_t lo, size_t hi) {
      for (size_t s = lo; s < hi; s++) {
        if (watch.Ended()) return;
        const graph::Node* node = st.slots[s].node;
        if (node && node->Kind == "heading") part_headings[t].push_back(static_cast<uint32_t>(s));
      }
    });
    QELT_CHECK_WATCH(watch);
    for (auto& ph : part_headings) headings.insert(headings.end(), ph.begin(), ph.end());
  }

  // Number the communities by their smallest member id.
  std::vector<int64_t> vertex_number(nv);
  int64_t count = 0;
  {
    std::vector<int64_t> number(nv, -1);
    for (size_t i = 0; i < nv; i++) {
      int64_t& num = number[static_cast<size_t>(labels[i])];
      if (num < 0) num = count++;
      vertex_number[i] = num;
    }
  }
  QELT_CHECK_WATCH(watch);
  // Vertices first, then the headings, which follow their note. A heading whose note node is
  // missing gets a number of its own, after all others, in heading id order; only those need
  // sorting, and they are taken out of the list afterwards.
  const size_t nh = headings.size();
  std::vector<CommunityUpdate>& updates = plan.updates;
  updates.resize(nv + nh);
  std::vector<uint8_t> orphan(nh, 0);
  std::atomic<size_t> orphan_count{0};
  const size_t ranges = RangeCount(nv + nh, kMinPerThread);
  InRanges(ranges, nv + nh, [&](size_t, size_t lo, size_t hi) {
    const size_t vhi = std::min(hi, nv);
    for (size_t i = lo; i < vhi; i++) {
      if (watch.Ended()) return;
      graph::Node* node = st.slots[own.slots[i]].node;
      updates[i] = {node, node->Community, vertex_number[i]};
    }
    // Headings come grouped by note: the last note's outcome serves the headings that follow it.
    std::string key;
    std::string_view last_note;
    enum { kNone, kNumber, kOrphan } last = kNone;
    int64_t last_number = 0;
    size_t orphans_here = 0;
    for (size_t x = std::max(lo, nv); x < hi; x++) {
      if (watch.Ended()) return;
      const size_t j = x - nv;
      graph::Node* h = st.slots[headings[j]].node;
      if (last == kNone || h->NoteID != last_note) {
        key.assign("note:").append(h->NoteID);
        const uint32_t ns = FindSlot(key);
        if (ns != detail::kNone && vertex_of[ns] >= 0) {
          last = kNumber;
          last_number = vertex_number[static_cast<size_t>(vertex_of[ns])];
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
        updates[x] = {h, h->Community, last_number};
      } else {
        updates[x] = {h, h->Community, 0};
        orphan[j] = 1;
        orphans_here++;
      }
    }
    orphan_count.fetch_add(orphans_here, std::memory_order_relaxed);
  });
  QELT_CHECK_WATCH(watch);
  if (orphan_count.load() > 0) {
    std::vector<graph::Node*> orphans;
    size_t out = nv;
    for (size_t j = 0; j < nh; j++) {
      if (orphan[j]) {
        orphans.push_back(updates[nv + j].node);
      } else {
        updates[out++] = updates[nv + j];
      }
    }
    std::sort(orphans.begin(), orphans.end(), [](const graph::Node* a, const graph::Node* b) { return a->ID < b->ID; });
    for (graph::Node* h : orphans) updates[out++] = {h, h->Community, count++};
  }
  plan.count = count;
  return plan;
}

// The new number of every node, computed from the graph as it stands; the caller holds the
// graph's lock (shared is enough: nothing is changed here).
Result<Graph::CommunityPlan> Graph::PlanCommunities(const CancelWatch& watch, int maxRounds) const {
  QELT_ASSIGN_OR_RETURN(CommunityInput own, ReadCommunityInput(watch));
  // A large graph's edges need not stay in memory twice while the method runs.
  QELT_ASSIGN_OR_RETURN(std::vector<int32_t> labels, LouvainLabels(own, maxRounds, watch, &own));
  return PlanFromLabels(watch, own, labels);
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

Result<CommunityInput> Graph::CommunityInputContext(const Context& ctx) const {
  QELT_TRY(ContextCause(ctx));
  CancelWatch watch(ctx);
  detail::ReadMostlyMutex::ReadLock lk(mu_);
  return ReadCommunityInput(watch);
}

Result<std::vector<int32_t>> Graph::CommunityLabelsContext(const Context& ctx, const CommunityInput& in,
                                                           int maxRounds) {
  QELT_TRY(ContextCause(ctx));
  CancelWatch watch(ctx);
  return LouvainLabels(in, maxRounds, watch);
}

Result<int64_t> Graph::SetCommunitiesContext(const Context& ctx, const CommunityInput& own,
                                             const std::vector<int32_t>& labels) {
  QELT_TRY(ContextCause(ctx));
  CancelWatch watch(ctx);
  CommunityPlan plan;
  {
    detail::ReadMostlyMutex::ReadLock lk(mu_);
    QELT_ASSIGN_OR_RETURN(plan, PlanFromLabels(watch, own, labels));
  }
  std::unique_lock lk(mu_);
  return ApplyCommunities(watch, plan);
}

int64_t Graph::DetectCommunities(int maxRounds) {
  auto r = DetectCommunitiesContext(Context::Background(), maxRounds);
  return r ? *r : 0;
}

}  // namespace qelt::graph
