// Retrieve: the fused ranking of one query.
//
// Two rules hold throughout. Every card is built from the index's current note metadata, read at
// query time, never from the graph snapshot, so a note removed or changed since the snapshot was
// taken is dropped or shown as it is now. And every card, every neighbour and every superseding-note
// reference passes the caller's scope and path filters, so a caller never learns of a note outside
// its view.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/utf8.h"
#include "index/lookups.h"
#include "retrieve/errors_internal.h"
#include "retrieve/pack.h"
#include "retrieve/retriever.h"
#include "retrieve/vector_index.h"

namespace qelt::retrieve {

namespace {

constexpr double kFloor = 0.02;
constexpr double kTier0Boost = 1.1;
constexpr double kSupersededPenalty = 0.5;
constexpr double kNeighborShare = 0.4;
constexpr double kOverduePenalty = 0.85;

// Floored min-max normalisation: the weakest of a varied list gets 0.02, the strongest 1, and all
// values 1 when they are equal.
std::vector<double> normalize(const std::vector<double>& xs) {
  std::vector<double> out(xs.size(), 1.0);
  if (xs.empty()) return out;
  const auto [lo, hi] = std::minmax_element(xs.begin(), xs.end());
  for (size_t i = 0; i < xs.size(); i++) {
    const double r = *lo != *hi ? (xs[i] - *lo) / (*hi - *lo) : 1.0;
    out[i] = kFloor + (1 - kFloor) * r;
  }
  return out;
}

bool validWeight(double w) { return std::isfinite(w) && w >= 0; }
bool validWeights(const FusionWeights& w) { return validWeight(w.FTS) && validWeight(w.Graph) && validWeight(w.Vec); }

Error invalidWeights() {
  return Error::WithCause(ErrInvalidWeights.Message() + ": weights must be finite and non-negative", ErrInvalidWeights);
}

bool blank(std::string_view s) { return utf8::TrimSpace(s).empty(); }

// A year-month-day date at midnight UTC, read strictly (four-digit year, two-digit month and day,
// a day that exists).
std::optional<std::chrono::sys_days> parseDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto num = [&](size_t from, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = from; i < from + n; i++) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), m = num(5, 2), d = num(8, 2);
  if (!y || !m || !d) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                       std::chrono::day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

struct Candidate {
  double fused = 0;
  std::string snippet;
  std::string reason;
};

using CardMap = std::unordered_map<std::string, Card>;

// One signal's weight-independent result: its candidates in order with their signal scores
// (normalised for full text and graph, the mapped similarity for vectors).
struct SignalList {
  bool done = false;
  std::vector<std::pair<std::string, double>> scored;
  std::vector<std::string> snippets;  // full text only, beside scored
};

}  // namespace

struct QuerySignals::State {
  SignalList fts, graph, vec;
  CardMap cards;                           // current cards read so far
  std::unordered_set<std::string> noCard;  // ids read that have none
};

QuerySignals::QuerySignals() : s_(std::make_unique<State>()) {}
QuerySignals::~QuerySignals() = default;

// The state of one Retrieve call.
struct Retriever::Call {
  const Retriever& r;
  const Context& ctx;
  const Options& opts;
  const vault::ScopeSet* allowed;
  QuerySignals::State& st;

  Call(const Retriever& r, const Context& ctx, const Options& opts, QuerySignals::State& st)
      : r(r), ctx(ctx), opts(opts), allowed(opts.AllowedScopes ? &*opts.AllowedScopes : nullptr), st(st) {}

  bool visiblePath(const std::string& path) const { return !opts.AllowPath || opts.AllowPath(path); }

  // The current card of a note's metadata, or nothing when the note is incomplete or invisible.
  std::optional<Card> cardOf(const index::NoteMetadata& m) const {
    if (blank(m.NodeID) || blank(m.NoteID) || blank(m.Path) || blank(m.Title)) return std::nullopt;
    if (!vault::ScopeAllowsCSV(m.Scope, allowed) || !visiblePath(m.Path)) return std::nullopt;
    Card c;
    c.NodeID = m.NodeID;
    c.NoteID = m.NoteID;
    c.Title = m.Title;
    c.Path = m.Path;
    c.Type = m.Type;
    c.Scope = m.Scope;
    c.Tier0 = IsTier0Type(m.Type);
    if (!m.SupersededBy.empty() && !m.SupersederPath.empty() && vault::ScopeAllowsCSV(m.SupersederScope, allowed) &&
        visiblePath(m.SupersederPath)) {
      c.SupersededBy = m.SupersededBy;
    }
    return c;
  }

  // The current cards of ids (those that have one), through one metadata read of the ids whose
  // card this query has not read yet.
  Result<CardMap> currentCards(const std::vector<std::string>& ids, std::string_view what) const {
    CardMap out;
    if (ids.empty()) return out;
    std::vector<std::string> unread;
    for (const auto& id : ids) {
      if (!st.cards.contains(id) && !st.noCard.contains(id)) unread.push_back(id);
    }
    if (!unread.empty()) {
      auto meta = index::NoteMetadataFor(*r.store_, ctx, unread);
      if (!meta) return Fail(Error::WithCause(fmt::format("{}: {}", what, meta.error().Message()), meta.error()));
      for (const auto& [id, m] : *meta) {
        if (auto c = cardOf(m)) st.cards.emplace(id, std::move(*c));
      }
      for (const auto& id : unread) {
        if (!st.cards.contains(id)) st.noCard.insert(id);
      }
    }
    for (const auto& id : ids) {
      if (auto it = st.cards.find(id); it != st.cards.end()) out.emplace(id, it->second);
    }
    return out;
  }
};

double Retriever::freshness(const Card& c) const {
  std::call_once(freshOnce_, [this] {
    if (!store_) return;
    std::map<std::string, index::NoteDate> dates;
    if (store_->NoteDates(dates)) freshDates_ = std::move(dates);
  });
  auto it = freshDates_.find(c.NoteID);
  if (it == freshDates_.end()) return 1;
  const auto now = std::chrono::system_clock::now();
  double m = 1;
  if (c.Type == "note" || c.Type == "status" || c.Type.empty()) {
    if (auto d = parseDate(it->second.Updated)) {
      const double ageDays = std::chrono::duration<double, std::ratio<3600>>(now - *d).count() / 24;
      if (ageDays > 0) m = 0.6 + 0.4 * std::pow(0.5, ageDays / static_cast<double>(freshHalfLife_));
    }
  }
  if (auto d = parseDate(it->second.ReviewBy); d && now > *d) m *= kOverduePenalty;
  return m;
}

double Retriever::boost(const Card& c) const {
  double b = c.Tier0 ? kTier0Boost : 1.0;
  if (!c.SupersededBy.empty()) b *= kSupersededPenalty;
  if (freshHalfLife_ > 0) b *= freshness(c);
  return b;
}

Result<std::vector<float>> Retriever::queryVector(const Context& ctx, std::string_view query) const {
  std::string text = queryPrefix_;
  text.append(query);
  std::lock_guard lk(qvecMu_);
  if (auto it = qvec_.find(text); it != qvec_.end()) return it->second;
  auto got = emb_->Embed(ctx, {text});
  if (!got) {
    return Fail(wrapBoth(fmt::format("{} (embedder {}): {}", ErrEmbeddingUnavailable.Message(), emb_->Model(),
                                     got.error().Message()),
                         ErrEmbeddingUnavailable, got.error()));
  }
  if (got->size() != 1) {
    return Fail(Error::WithCause(fmt::format("{} (embedder {}): returned {} vectors for one query",
                                             ErrEmbeddingUnavailable.Message(), emb_->Model(), got->size()),
                                 ErrEmbeddingUnavailable));
  }
  if (qvec_.size() > queryVectorCacheMax - 1) qvec_.clear();
  auto& v = qvec_[text];
  v = std::move(got->front());
  return v;
}

class Retriever::NeighborList {
 public:
  struct Entry {
    std::string id;
    double weight;
  };

  // The i-th strong neighbour, nullptr past the end of the list. Entries stay where they are for
  // the list's life.
  Result<const Entry*> At(const Context& ctx, index::Store* store, size_t i) {
    std::lock_guard lk(mu_);
    if (i >= strong_.size() && next_ < unchecked_.size()) QELT_TRY(check(ctx, store, i));
    return i < strong_.size() ? &strong_[i] : nullptr;
  }

  // A list made whole.
  void Add(std::string id, double weight) { strong_.push_back({std::move(id), weight}); }
  // Other ends still to check, in list order.
  void AddUnchecked(std::string id, double weight) { unchecked_.push_back({std::move(id), weight}); }

 private:
  // Checks the unchecked other ends in order until entry i is known or none is left: each is a
  // strong neighbour when its node is a note joined by "references" edges to at most 24 distinct
  // other note ids (its knowledge degree, counted as the graph counts it).
  Status check(const Context& ctx, index::Store* store, size_t i) {
    if (!store) return Fail(Error::New("retrieve: no index store"));
    return store->ReadContext(ctx, [&](index::sql::DB& db) -> Status {
      QELT_ASSIGN_OR_RETURN(index::sql::Stmt kind, db.Prepare("SELECT kind FROM nodes WHERE id = ?"));
      QELT_ASSIGN_OR_RETURN(index::sql::Stmt out,
                            db.Prepare("SELECT target FROM edges WHERE source = ? AND relation = 'references'"));
      QELT_ASSIGN_OR_RETURN(index::sql::Stmt in,
                            db.Prepare("SELECT source FROM edges WHERE target = ? AND relation = 'references'"));
      // Whether id's knowledge degree is at most the bound: the rows are read only until the
      // distinct other note ids outnumber it, so a hub costs no more than any other note.
      std::unordered_set<std::string> others;
      auto lowDegree = [&](const std::string& id) -> Result<bool> {
        others.clear();
        for (index::sql::Stmt* q : {&out, &in}) {
          q->Reset();
          q->BindAll(id);
          for (;;) {
            QELT_ASSIGN_OR_RETURN(bool row, q->Step());
            if (!row) break;
            std::string other = q->Text(0);
            if (other == id || !graph::IsNoteNodeID(other)) continue;
            others.insert(std::move(other));
            if (others.size() > static_cast<size_t>(maxNeighborKnowledgeDegree)) return false;
          }
        }
        return true;
      };
      while (i >= strong_.size() && next_ < unchecked_.size()) {
        Entry& e = unchecked_[next_];
        kind.Reset();
        kind.BindAll(e.id);
        QELT_ASSIGN_OR_RETURN(bool found, kind.Step());
        bool strong = found && kind.Text(0) == "note";
        if (strong) {
          QELT_ASSIGN_OR_RETURN(strong, lowDegree(e.id));
        }
        next_++;
        if (strong) strong_.push_back(std::move(e));
      }
      return Ok();
    });
  }

  std::mutex mu_;
  std::deque<Entry> strong_;
  std::vector<Entry> unchecked_;
  size_t next_ = 0;
};

// Strong neighbours of a node: notes joined to it by "references" edges either way whose knowledge
// degree is at most 24, each with its heaviest such edge (above 0), heaviest first, then by node
// id. A hub's list runs to thousands while a query adds three of them, so each list is made once
// per retriever (its graph never changes) and kept.
Result<std::shared_ptr<Retriever::NeighborList>> Retriever::strongNeighborsOf(const Context& ctx,
                                                                             const std::string& id) const {
  {
    std::lock_guard lk(neighborsMu_);
    if (auto it = neighbors_.find(id); it != neighbors_.end()) return it->second;
  }
  std::vector<std::pair<std::string, double>> edges;
  if (neighborsFromStore_) {
    if (!store_) return Fail(Error::New("retrieve: no index store"));
    QELT_TRY(store_->ReadContext(ctx, [&](index::sql::DB& db) -> Status {
      for (std::string_view sql : {"SELECT target, weight FROM edges WHERE source = ? AND relation = 'references'",
                                   "SELECT source, weight FROM edges WHERE target = ? AND relation = 'references'"}) {
        QELT_ASSIGN_OR_RETURN(index::sql::Stmt q, db.Query(sql, id));
        for (;;) {
          QELT_ASSIGN_OR_RETURN(bool row, q.Step());
          if (!row) break;
          edges.emplace_back(q.Text(0), q.Double(1));
        }
      }
      return Ok();
    }));
  } else {
    graph_->ForEachNeighbor(id, [&](const graph::EdgeView& e) {
      if (e.Relation == "references") edges.emplace_back(e.Target, e.Weight);
    });
    const std::vector<graph::Edge> incoming = graph_->RefsTo(id);
    for (const auto& e : incoming) {
      if (e.Relation == "references") edges.emplace_back(e.Source, e.Weight);
    }
  }
  std::sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The other ends with their heaviest edge, by id; then heaviest first.
  std::vector<std::pair<std::string, double>> ends;
  for (size_t i = 0; i < edges.size();) {
    size_t j = i;
    double wt = edges[i].second;
    for (; j < edges.size() && edges[j].first == edges[i].first; j++) wt = std::max(wt, edges[j].second);
    if (wt > 0) ends.emplace_back(std::move(edges[i].first), wt);
    i = j;
  }
  std::stable_sort(ends.begin(), ends.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  auto list = std::make_shared<NeighborList>();
  for (auto& [other, wt] : ends) {
    if (neighborsFromStore_) {
      list->AddUnchecked(std::move(other), wt);
      continue;
    }
    auto node = graph_->Node(other);
    if (node && node->Kind == "note" && node->KnowledgeDegree <= maxNeighborKnowledgeDegree) {
      list->Add(std::move(other), wt);
    }
  }
  std::lock_guard lk(neighborsMu_);
  if (neighbors_.size() >= neighborListCacheMax) neighbors_.clear();
  return neighbors_.emplace(id, std::move(list)).first->second;
}

Result<std::vector<Card>> Retriever::Retrieve(const Context& ctx, std::string_view query, const Options& opts) const {
  QuerySignals signals;
  return Retrieve(ctx, query, opts, signals);
}

Result<std::vector<Card>> Retriever::Retrieve(const Context& ctx, std::string_view query, const Options& optsIn,
                                              QuerySignals& signals) const {
  Options opts = optsIn;
  if (opts.Limit < 1) opts.Limit = defaultLimit;
  const size_t limit = static_cast<size_t>(opts.Limit);
  QuerySignals::State& st = *signals.s_;
  Call call(*this, ctx, opts, st);

  // Weights: the call's, else the configured ones, else the built-in set.
  const FusionWeights given{opts.WeightFTS, opts.WeightGraph, opts.WeightVec};
  if (!validWeights(given)) return Fail(invalidWeights());
  const bool givenAny = given.FTS != 0 || given.Graph != 0 || given.Vec != 0;
  if (!givenAny && !validWeights(def_)) return Fail(invalidWeights());
  FusionWeights w;
  if (givenAny) {
    w = given;
  } else if (def_.FTS != 0 || def_.Graph != 0 || def_.Vec != 0) {
    w = def_;
  } else if (VectorsActive()) {
    w = {0.5, 0.2, 0.3};
  } else {
    w = {0.7, 0.3, 0};
  }
  if (!VectorsActive()) w.Vec = 0;
  if (!validWeights(w)) return Fail(invalidWeights());
  if (!store_) return Fail(Error::New("retrieve: no index store"));

  std::unordered_map<std::string, Candidate> cands;

  // Full-text signal.
  if (w.FTS > 0) {
    if (!st.fts.done) {
      QELT_ASSIGN_OR_RETURN(auto hits, index::SearchScopedPaths(*store_, ctx, query, opts.Limit, call.allowed,
                                                                opts.AllowPath));
      std::vector<double> scores;
      scores.reserve(hits.size());
      for (const auto& h : hits) scores.push_back(h.Score);
      const auto norm = normalize(scores);
      for (size_t i = 0; i < hits.size(); i++) {
        st.fts.scored.emplace_back(std::move(hits[i].NodeID), norm[i]);
        st.fts.snippets.push_back(std::move(hits[i].Snippet));
      }
      st.fts.done = true;
    }
    for (size_t i = 0; i < st.fts.scored.size(); i++) {
      auto& c = cands[st.fts.scored[i].first];
      c.fused += st.fts.scored[i].second * w.FTS;
      c.snippet = st.fts.snippets[i];
      c.reason = "fts";
    }
  }

  // Graph signal: the best limit notes of the snapshot's BM25 ranking that still have a current
  // card. The scored list can run to thousands of notes, so the metadata is read in growing
  // batches and reading stops once limit cards are found; the notes met are the same as with one
  // read of the whole list.
  if (w.Graph > 0) {
    if (!st.graph.done) {
      const auto scored = ranker_->ScoreScoped(query, 0, nullptr);
      std::vector<std::pair<std::string, double>> kept;
      size_t next = 0;
      size_t batch = limit + limit / 4 + 4;
      while (next < scored.size() && kept.size() < limit) {
        const size_t end = std::min(scored.size(), next + batch);
        std::vector<std::string> ids;
        ids.reserve(end - next);
        for (size_t i = next; i < end; i++) ids.push_back(scored[i].Node->ID);
        QELT_ASSIGN_OR_RETURN(auto cards, call.currentCards(ids, "read current graph-candidate metadata"));
        for (size_t i = next; i < end && kept.size() < limit; i++) {
          if (cards.contains(scored[i].Node->ID)) kept.emplace_back(scored[i].Node->ID, scored[i].Score);
        }
        next = end;
        batch = index::noteLookupBatch;
      }
      std::vector<double> scores;
      scores.reserve(kept.size());
      for (const auto& k : kept) scores.push_back(k.second);
      const auto norm = normalize(scores);
      for (size_t i = 0; i < kept.size(); i++) st.graph.scored.emplace_back(std::move(kept[i].first), norm[i]);
      st.graph.done = true;
    }
    for (const auto& [id, score] : st.graph.scored) {
      auto& c = cands[id];
      c.fused += score * w.Graph;
      if (c.reason.empty()) c.reason = "graph";
    }
  }

  // Vector signal: an exact scan over the stored chunk vectors of the visible notes. Only the notes
  // whose chunks can make the cut need their current card: the chunks are ranked first, then walked
  // best first while the cards of the notes met are read in batches, until k chunks of visible notes
  // are kept. That keeps exactly the chunks a scan of the visible notes alone would keep.
  if (VectorsActive() && w.Vec > 0) {
    if (!st.vec.done) {
      const VectorIndex& vi = *vindex_;
      const auto& noteIDs = vi.NodeIDs();
      std::vector<signed char> visible(noteIDs.size(), -1);  // -1 unknown, 0 no card, 1 card
      auto readCards = [&](const std::vector<size_t>& notes) -> Status {
        std::vector<std::string> ids;
        ids.reserve(notes.size());
        for (size_t n : notes) ids.push_back(noteIDs[n]);
        QELT_ASSIGN_OR_RETURN(auto cards, call.currentCards(ids, "read current vector-candidate metadata"));
        for (size_t n : notes) visible[n] = cards.contains(noteIDs[n]) ? 1 : 0;
        return Ok();
      };
      // Is any note with vectors visible at all? Otherwise no embedding request is made.
      bool anyVisible = false;
      for (size_t next = 0, batch = 8; next < noteIDs.size() && !anyVisible; batch = index::noteLookupBatch) {
        std::vector<size_t> notes;
        for (; next < noteIDs.size() && notes.size() < batch; next++) notes.push_back(next);
        QELT_TRY(readCards(notes));
        for (size_t n : notes) anyVisible = anyVisible || visible[n] == 1;
      }
      if (anyVisible) {
        QELT_ASSIGN_OR_RETURN(auto qv, queryVector(ctx, query));
        if (vecDim_ < 1 || static_cast<int>(qv.size()) != vecDim_) {
          return Fail(Error::WithCause(
              fmt::format("{} (embedder {}): query width {} does not match stored width {}",
                          ErrEmbeddingUnavailable.Message(), emb_->Model(), qv.size(), vecDim_),
              ErrEmbeddingUnavailable));
        }
        const size_t k = std::max<size_t>(4 * limit, minVectorCandidates);
        // Rank a head first; rank every chunk only when hidden notes leave the head short of k.
        auto order = vi.Top(qv, std::max<size_t>(2 * k, 256));
        bool all = order.size() == vi.Chunks();
        std::vector<VectorIndex::Hit> kept;
        for (size_t pos = 0; pos < vi.Chunks() && kept.size() < k;) {
          if (pos == order.size() && !all) {
            order = vi.Ranked(qv);  // its head is the head already walked
            all = true;
          }
          const size_t note = vi.NoteOf(order[pos].chunk);
          if (visible[note] < 0) {
            // The cards of the next unknown notes in walking order, one batch.
            std::vector<size_t> notes;
            // As many notes as chunks are still wanted: enough when every one of them is visible.
            const size_t want = std::min(index::noteLookupBatch, k - kept.size());
            for (size_t p = pos; p < order.size() && notes.size() < want; p++) {
              const size_t n = vi.NoteOf(order[p].chunk);
              if (visible[n] == -1) {
                visible[n] = -2;  // listed
                notes.push_back(n);
              }
            }
            QELT_TRY(readCards(notes));
          }
          if (visible[note] == 1) kept.push_back(order[pos]);
          pos++;
        }
        std::vector<char> seen(noteIDs.size(), 0);
        for (const auto& hit : kept) {
          const size_t note = vi.NoteOf(hit.chunk);
          if (seen[note]) continue;
          seen[note] = 1;
          double v = (hit.sim + 1) / 2;
          if (std::isnan(v)) v = 0;
          v = std::clamp(v, 0.0, 1.0);
          st.vec.scored.emplace_back(noteIDs[note], v);
        }
      }
      st.vec.done = true;
    }
    for (const auto& [id, v] : st.vec.scored) {
      auto& c = cands[id];
      c.fused += v * w.Vec;
      if (c.reason.empty()) c.reason = "vector";
    }
  }

  auto ranked = [&] {
    std::vector<std::pair<std::string, double>> out;
    out.reserve(cands.size());
    for (const auto& [id, c] : cands) out.emplace_back(id, c.fused);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      return a.first < b.first;
    });
    return out;
  };

  // Neighbour expansion from the best seeds; seeds are fixed before any neighbour joins. The
  // metadata read here (seeds' and neighbours') covers every candidate, and gives the final cards.
  CardMap current;
  {
    const auto order = ranked();
    std::vector<std::string> ids;
    ids.reserve(order.size());
    for (const auto& o : order) ids.push_back(o.first);
    QELT_ASSIGN_OR_RETURN(current, call.currentCards(ids, "read current expansion-seed metadata"));
    struct Seed {
      std::string id;
      double fused;
      std::string title;
      std::shared_ptr<NeighborList> neighbors;
    };
    std::vector<Seed> seeds;
    for (const auto& o : order) {
      if (seeds.size() >= static_cast<size_t>(expansionSeeds)) break;
      auto it = current.find(o.first);
      if (it == current.end()) continue;
      QELT_ASSIGN_OR_RETURN(auto neighbors, strongNeighborsOf(ctx, o.first));
      seeds.push_back({o.first, o.second, it->second.Title, std::move(neighbors)});
    }
    // A seed adds at most neighborsPerSeed neighbours, so only the first few that are not
    // candidates can be added. Their cards are read in one query for all seeds: for each seed in
    // turn, its first neighborsPerSeed that are neither candidates nor taken by an earlier seed nor
    // known to have no card (which are the ones it adds when they all have a card).
    {
      std::vector<std::string> likely;
      std::unordered_set<std::string> taken;
      for (const auto& seed : seeds) {
        int picked = 0;
        for (size_t i = 0; picked < neighborsPerSeed; i++) {
          QELT_ASSIGN_OR_RETURN(const NeighborList::Entry* n, seed.neighbors->At(ctx, store_, i));
          if (!n) break;
          if (cands.contains(n->id) || st.noCard.contains(n->id)) continue;
          if (!taken.insert(n->id).second) continue;
          likely.push_back(n->id);
          picked++;
        }
      }
      QELT_TRY(call.currentCards(likely, "read current expansion-neighbor metadata"));
    }
    for (const auto& seed : seeds) {
      int added = 0;
      NeighborList& list = *seed.neighbors;
      for (size_t i = 0; added < neighborsPerSeed; i++) {
        QELT_ASSIGN_OR_RETURN(const NeighborList::Entry* n, list.At(ctx, store_, i));
        if (!n) break;
        const std::string& id = n->id;
        if (cands.contains(id)) continue;
        if (!st.cards.contains(id) && !st.noCard.contains(id)) {
          // A neighbour read ahead had no card: read the next unread ones of this seed, as many as
          // it still adds at most, and more each time.
          std::vector<std::string> more;
          const size_t want = std::min<size_t>(index::noteLookupBatch, 4 * static_cast<size_t>(neighborsPerSeed - added));
          for (size_t k = i; more.size() < want; k++) {
            QELT_ASSIGN_OR_RETURN(const NeighborList::Entry* m, list.At(ctx, store_, k));
            if (!m) break;
            if (!cands.contains(m->id) && !st.cards.contains(m->id) && !st.noCard.contains(m->id)) {
              more.push_back(m->id);
            }
          }
          QELT_TRY(call.currentCards(more, "read current expansion-neighbor metadata"));
        }
        auto card = st.cards.find(id);
        if (card == st.cards.end()) continue;
        auto& c = cands[id];
        c.fused = kNeighborShare * seed.fused * n->weight;
        c.reason = "linked from " + seed.title;
        current.emplace(id, card->second);
        added++;
      }
    }
  }

  // Cards of the candidates that have a current one.
  std::vector<Card> cards;
  cards.reserve(cands.size());
  for (auto& [id, card] : current) {
    const auto& c = cands.at(id);
    card.Snippet = c.snippet;
    card.Reason = c.reason;
    card.Score = c.fused * boost(card);
    cards.push_back(std::move(card));
  }
  auto byScore = [](const Card& a, const Card& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.NodeID < b.NodeID;
  };
  std::sort(cards.begin(), cards.end(), byScore);

  // Rerank head.
  if (!opts.NoRerank && RerankActive() && cards.size() >= 2) {
    const size_t k = std::min<size_t>(rerankHeadSize, cards.size());
    std::vector<std::string> ids;
    ids.reserve(k);
    for (size_t i = 0; i < k; i++) ids.push_back(cards[i].NodeID);
    std::map<std::string, index::NoteDocument> docs;
    if (auto st = index::NoteDocuments(*store_, ctx, ids, docs); !st) {
      return Fail(Error::WithCause("rerank: reading note bodies for the head: " + st.error().Message(), st.error()));
    }
    std::vector<Card> result;
    std::vector<std::string> texts;
    for (size_t i = 0; i < k; i++) {
      auto it = docs.find(cards[i].NodeID);
      if (it == docs.end()) continue;
      auto fresh = call.cardOf(it->second);
      if (!fresh) continue;
      fresh->Snippet = cards[i].Snippet;
      fresh->Score = cards[i].Score;
      fresh->Reason = cards[i].Reason;
      result.push_back(std::move(*fresh));
      texts.push_back(it->second.Text);
    }
    const size_t head = result.size();
    double tailMax = 0;
    bool haveTail = false;
    for (size_t i = k; i < cards.size(); i++) {
      tailMax = haveTail ? std::max(tailMax, cards[i].Score) : cards[i].Score;
      haveTail = true;
      result.push_back(std::move(cards[i]));
    }
    if (head >= 2) {
      auto res = rr_->Rerank(ctx, std::string(query), texts);
      const std::string who = fmt::format("{} (cross-encoder {})", ErrRerankUnavailable.Message(), rerankName_);
      auto fail = [&](std::string detail) {
        return Fail(Error::WithCause(who + ": " + detail, ErrRerankUnavailable));
      };
      if (!res) {
        return Fail(wrapBoth(fmt::format("{}: {}\n  start the rerank endpoint, or unset "
                                         "QELT_RERANK_ENDPOINT + QELT_RERANK_MODEL to search without it",
                                         who, res.error().Message()),
                             ErrRerankUnavailable, res.error()));
      }
      if (res->size() != head) {
        return fail(fmt::format("endpoint returned {} scores for {} documents", res->size(), head));
      }
      std::vector<double> rs(head, 0);
      std::vector<char> seen(head, 0);
      for (const auto& x : *res) {
        if (x.Index < 0 || static_cast<size_t>(x.Index) >= head) {
          return fail(fmt::format("endpoint returned out-of-range document index {} for {} documents", x.Index, head));
        }
        if (seen[static_cast<size_t>(x.Index)]) {
          return fail(fmt::format("endpoint returned duplicate document index {}", x.Index));
        }
        if (!std::isfinite(x.Score)) {
          return fail(fmt::format("endpoint returned non-finite score for document index {}", x.Index));
        }
        seen[static_cast<size_t>(x.Index)] = 1;
        rs[static_cast<size_t>(x.Index)] = x.Score;
      }
      const bool allEqual = std::all_of(rs.begin(), rs.end(), [&](double s) { return s == rs[0]; });
      if (!allEqual) {
        std::vector<double> fused(head);
        for (size_t i = 0; i < head; i++) fused[i] = cands.at(result[i].NodeID).fused;
        const auto r = normalize(rs);
        const auto f = normalize(fused);
        const double base = haveTail ? std::max(1.0, tailMax + 1) : 1.0;
        const double b = rerankBlend_;
        for (size_t i = 0; i < head; i++) {
          auto& c = result[i];
          c.Score = boost(c) * ((1 - b) * f[i] + b * r[i]) + base;
          c.Reason = c.Reason.empty() ? "reranked" : c.Reason + " +reranked";
        }
        std::sort(result.begin(), result.end(), byScore);
      }
    }
    cards = std::move(result);
  }

  if (cards.size() > limit) cards.resize(limit);
  if (opts.Budget >= 1) return PackToBudget(cards, opts.Budget);
  return cards;
}

}  // namespace qelt::retrieve
