/*
 * Measures retrieval quality on a list of queries with known relevant notes. DecodeCases turns
 * JSON text into those cases. RunGate then compares the retriever with plain full-text search on
 * what each surfaces, what each ranks first and how many tokens reading the results costs.
 * TuneWeights instead tries a grid of signal weights on training cases, picks the best there, and
 * only then scores the pick and the defaults on test cases. A failed search or retrieval does not
 * stop a run; it counts as a query with no results.
 */
#include "eval/eval.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/fileutil.h"
#include "base/json_tree.h"
#include "base/path.h"
#include "base/utf8.h"
#include "index/search.h"
#include "retrieve/card.h"

namespace qelt::eval {

namespace {

using RelevantSet = std::unordered_set<std::string>;

RelevantSet relevantSet(const Case& c) {
  RelevantSet s;
  // Node ids carry the "note:" prefix while cases list bare ids, so "a" must become "note:a" to
  // match a hit or card. Repeated ids collapse in the set.
  for (const auto& id : c.Relevant) s.insert("note:" + id);
  return s;
}

std::string jsonKind(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Go's nearest integer, halves away from zero.
int64_t roundHalfAway(double x) { return static_cast<int64_t>(std::round(x)); }

}  // namespace

// Null is accepted at each level: a null document gives no cases, a null item an empty case, and a
// null id an empty string. Other type mismatches in the fields read here fail the whole decode,
// and unknown keys are ignored.
Result<std::vector<Case>> DecodeCases(std::string_view text) {
  std::string perr;
  nlohmann::json j = json::Parse(text, &perr);
  if (j.is_discarded()) {
    // Say where the text stops making sense, in the words of a JSON decoder rather than the
    // parser library's.
    try {
      [[maybe_unused]] auto again = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
      if (e.byte >= text.size()) return Fail("unexpected end of JSON input");
      return Fail(fmt::format("invalid JSON at offset {}", e.byte));
    } catch (...) {
    }
    return Fail(perr.empty() ? std::string("invalid JSON") : perr);
  }
  std::vector<Case> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail("json: cannot unmarshal " + jsonKind(j) + " into Go value of type []eval.Case");
  for (const auto& item : j) {
    Case c;
    if (item.is_null()) {
      out.push_back(std::move(c));
      continue;
    }
    if (!item.is_object()) {
      return Fail("json: cannot unmarshal " + jsonKind(item) + " into Go value of type eval.Case");
    }
    for (auto it = item.begin(); it != item.end(); ++it) {
      const auto& v = *it;
      // Keys match without regard to case, so one object may hold several spellings of the same
      // field. A null query leaves an earlier value in place, whereas a relevant field, even a
      // null one, first discards the earlier list.
      if (utf8::EqualFold(it.key(), "query")) {
        if (v.is_null()) continue;
        if (!v.is_string()) {
          return Fail("json: cannot unmarshal " + jsonKind(v) + " into Go struct field Case.query of type string");
        }
        c.Query = v.get<std::string>();
      } else if (utf8::EqualFold(it.key(), "relevant")) {
        c.Relevant.clear();
        if (v.is_null()) continue;
        if (!v.is_array()) {
          return Fail("json: cannot unmarshal " + jsonKind(v) + " into Go struct field Case.relevant of type []string");
        }
        for (const auto& id : v) {
          if (id.is_null()) {
            c.Relevant.emplace_back();
            continue;
          }
          if (!id.is_string()) {
            return Fail("json: cannot unmarshal " + jsonKind(id) +
                        " into Go struct field Case.relevant of type string");
          }
          c.Relevant.push_back(id.get<std::string>());
        }
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Both sets sum to 1, as the grid candidates do. Without vectors the vector weight is 0.
WeightSet defaultWeights(bool vectors) { return vectors ? WeightSet{0.5, 0.2, 0.3} : WeightSet{0.7, 0.3, 0}; }

// Estimated tokens for reading one whole note. An empty path or an unreadable file costs 0 instead
// of failing the run.
int64_t bodyTokens(const std::string& vaultRoot, const std::string& relPath) {
  if (relPath.empty()) return 0;
  auto text = fileutil::ReadFile(path::Join({vaultRoot, relPath}));
  if (!text) return 0;
  return retrieve::EstimateTokens(*text);
}

// Takes its own copy because it sorts. An even count averages the middle pair: 1, 2, 10, 20 gives
// (2 + 10) / 2 = 6.
double median(std::vector<int64_t> xs) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  const size_t n = xs.size();
  if (n % 2 == 1) return static_cast<double>(xs[n / 2]);
  return static_cast<double>(xs[n / 2 - 1] + xs[n / 2]) / 2;
}

double mean(const std::vector<int64_t>& xs) {
  if (xs.empty()) return 0;
  // The int64_t start value sets the type of the running sum; a plain 0 would add up in int.
  const int64_t sum = std::accumulate(xs.begin(), xs.end(), int64_t{0});
  return static_cast<double>(sum) / static_cast<double>(xs.size());
}

// Both sides answer the same queries, and the three cost lists get one entry per case, zeros
// included, so the means and medians cover all cases.
Report RunGate(index::Store& store, const retrieve::Retriever& r, const std::string& vaultRoot,
               const std::vector<Case>& cases, int budget) {
  Report rep;
  const Context& bg = Context::Background();
  std::vector<int64_t> qelt, top1, top3;
  for (const auto& c : cases) {
    const RelevantSet rel = relevantSet(c);
    CaseResult cr;
    cr.Query = c.Query;

    std::vector<index::SearchHit> hits;
    if (auto got = index::Search(store, bg, c.Query, surfaceK)) hits = std::move(*got);
    retrieve::Options opts;
    opts.Budget = budget;
    std::vector<retrieve::Card> cards;
    if (auto got = r.Retrieve(bg, c.Query, opts)) cards = std::move(*got);

    for (size_t i = 0; i < hits.size() && i < static_cast<size_t>(surfaceK); i++) {
      // Any relevant hit within the first surfaceK counts as surfaced; the first-place check below
      // is stricter and looks at hit 0 alone.
      if (rel.contains(hits[i].NodeID)) cr.FTSSurfaced = true;
    }
    for (const auto& card : cards) {
      if (rel.contains(card.NodeID)) cr.QeltSurfaced = true;
    }
    if (!hits.empty()) {
      cr.FTSAnswer1 = rel.contains(hits[0].NodeID);
      cr.FTSTop1Tokens = bodyTokens(vaultRoot, hits[0].Path);
      // The top-3 cost includes the first hit again: bodies of 100, 200 and 300 tokens give a
      // top-1 cost of 100 and a top-3 cost of 600.
      for (size_t i = 0; i < hits.size() && i < 3; i++) cr.FTSTop3Tokens += bodyTokens(vaultRoot, hits[i].Path);
    }
    if (!cards.empty()) {
      cr.QeltAnswer1 = rel.contains(cards[0].NodeID);
      // The cost is that of all returned cards plus opening the first card's note: cards totalling
      // 150 tokens and a 100-token body give 250.
      cr.QeltTokens = retrieve::TotalTokens(cards) + bodyTokens(vaultRoot, cards[0].Path);
    }

    rep.QeltSurfaced += cr.QeltSurfaced;
    rep.FTSSurfaced += cr.FTSSurfaced;
    rep.QeltAnswer1 += cr.QeltAnswer1;
    rep.FTSAnswer1 += cr.FTSAnswer1;
    qelt.push_back(cr.QeltTokens);
    top1.push_back(cr.FTSTop1Tokens);
    top3.push_back(cr.FTSTop3Tokens);
    rep.Cases.push_back(std::move(cr));
  }
  rep.N = static_cast<int>(cases.size());
  rep.QeltMean = mean(qelt);
  rep.FTSTop1Mean = mean(top1);
  rep.FTSTop3Mean = mean(top3);
  rep.QeltMedian = median(qelt);
  rep.FTSTop1Median = median(top1);
  rep.FTSTop3Median = median(top3);
  rep.SurfacingWin = rep.QeltSurfaced >= rep.FTSSurfaced;
  rep.AnswerWin = rep.QeltAnswer1 >= rep.FTSAnswer1;
  // Ties pass the two quality checks, but the cost check needs a strictly lower median. With no
  // cases the medians are 0 and 0, so the gate does not pass.
  rep.NaiveCostWin = rep.FTSTop3Median > rep.QeltMedian;
  rep.Pass = rep.SurfacingWin && rep.AnswerWin && rep.NaiveCostWin;
  return rep;
}

// Lists the weight triples that are multiples of step and sum to 1. Counting in whole steps and
// giving the last weight the remainder keeps the sum from drifting. A step of 0.5 gives n = 2 and
// six triples with vectors, or three without.
std::vector<WeightSet> simplexGrid(double step, bool vectors) {
  // Rounds because 1 / step may land just below a whole number, and plain truncation would then
  // lose a step.
  const int64_t n = roundHalfAway(1 / step);
  std::vector<WeightSet> out;
  if (vectors) {
    for (int64_t i = 0; i <= n; i++) {
      for (int64_t j = 0; j <= n - i; j++) {
        out.push_back({static_cast<double>(i) * step, static_cast<double>(j) * step,
                       static_cast<double>(n - i - j) * step});
      }
    }
  } else {
    for (int64_t i = 0; i <= n; i++) out.push_back({static_cast<double>(i) * step, static_cast<double>(n - i) * step, 0});
  }
  return out;
}

namespace {

// Adds at most one to each counter per case. The break stops a query with several relevant cards
// from counting more than once in Recall.
void tally(Score& s, const std::vector<retrieve::Card>& cards, const RelevantSet& rel) {
  if (!cards.empty() && rel.contains(cards[0].NodeID)) s.Answer1++;
  for (const auto& c : cards) {
    if (rel.contains(c.NodeID)) {
      s.Recall++;
      break;
    }
  }
}

retrieve::Options tuneOptions(const WeightSet& w) {
  retrieve::Options o;
  o.Limit = surfaceK;
  o.WeightFTS = w.FTS;
  o.WeightGraph = w.Graph;
  o.WeightVec = w.Vec;
  // Tuning runs with reranking off, while RunGate leaves that option at its default.
  o.NoRerank = true;
  return o;
}

}  // namespace

namespace {

// The score of w on cases, each case retrieved with its own kept signals: the full-text, graph and
// vector scores of a query do not depend on the weights, so a grid computes them once per query.
Score scoreWith(const retrieve::Retriever& r, const std::vector<Case>& cases,
                std::vector<std::unique_ptr<retrieve::QuerySignals>>& signals, const WeightSet& w) {
  Score s;
  s.N = static_cast<int>(cases.size());
  const auto opts = tuneOptions(w);
  for (size_t i = 0; i < cases.size(); i++) {
    std::vector<retrieve::Card> cards;
    // signals[i] belongs to cases[i], so both lists must have the same length and order. A failed
    // retrieval leaves cards empty and still counts in N.
    if (auto got = r.Retrieve(Context::Background(), cases[i].Query, opts, *signals[i])) cards = std::move(*got);
    tally(s, cards, relevantSet(cases[i]));
  }
  return s;
}

std::vector<std::unique_ptr<retrieve::QuerySignals>> signalsFor(const std::vector<Case>& cases) {
  std::vector<std::unique_ptr<retrieve::QuerySignals>> out;
  out.reserve(cases.size());
  for (size_t i = 0; i < cases.size(); i++) out.push_back(std::make_unique<retrieve::QuerySignals>());
  return out;
}

}  // namespace

Score scoreWeights(const retrieve::Retriever& r, const std::vector<Case>& cases, const WeightSet& w) {
  auto signals = signalsFor(cases);
  return scoreWith(r, cases, signals, w);
}

// Test cases play no part in choosing Best; they are scored once the grid search is over.
TuneReport TuneWeights(const retrieve::Retriever& r, const std::vector<Case>& train, const std::vector<Case>& test,
                       double step, bool vectors) {
  TuneReport rep;
  const auto grid = simplexGrid(step, vectors);
  rep.Candidates = static_cast<int>(grid.size());
  rep.Default = defaultWeights(vectors);
  // Train and test need separate signals because these are looked up by case position, and
  // position 0 is a different query in each list.
  auto trainSignals = signalsFor(train);
  auto testSignals = signalsFor(test);
  bool first = true;
  for (const auto& w : grid) {
    const Score s = scoreWith(r, train, trainSignals, w);
    // Answer1 decides and Recall breaks ties. A full tie keeps the earlier grid entry, so 5
    // answers with recall 8 beats 5 with recall 7 but does not replace another 5 with 8. The first
    // flag lets a candidate scoring zero become the initial best.
    if (first || s.Answer1 > rep.BestTrain.Answer1 ||
        (s.Answer1 == rep.BestTrain.Answer1 && s.Recall > rep.BestTrain.Recall)) {
      rep.Best = w;
      rep.BestTrain = s;
      first = false;
    }
  }
  // Reached with first still set only when the grid is empty, so the report still gives the number
  // of training cases.
  if (first) rep.BestTrain.N = static_cast<int>(train.size());
  rep.DefaultTrain = scoreWith(r, train, trainSignals, rep.Default);
  rep.BestTest = scoreWith(r, test, testSignals, rep.Best);
  rep.DefaultTest = scoreWith(r, test, testSignals, rep.Default);
  return rep;
}

}  // namespace qelt::eval
