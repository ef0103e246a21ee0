#include "graph/ranker.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "graph/cancel_watch.h"
#include "graph/tokenize.h"

namespace qelt::graph {

namespace {
constexpr int kLabelWeight = 2;
constexpr double kK1 = 1.5;
constexpr double kB = 0.75;
}  // namespace

Result<std::shared_ptr<const Ranker>> Graph::NewRankerContext(const Context& ctx) const {
  QELT_TRY(ContextCause(ctx));
  CancelWatch watch(ctx);
  std::shared_lock lk(mu_);
  auto r = std::make_shared<Ranker>();
  double total = 0;
  for (const Slot& slot : slots_) {
    if (!slot.node) continue;
    QELT_TRY(watch.Check());
    const NodePtr& node = slot.node;
    if (node->Kind != "note") continue;
    Ranker::Doc doc;
    doc.node = node;
    std::vector<std::string> terms;
    const auto label = Tokenize(node->Label);
    for (int i = 0; i < kLabelWeight; i++) terms.insert(terms.end(), label.begin(), label.end());
    if (node->Attrs) {
      for (const auto& [key, value] : *node->Attrs) {
        if (key == "superseded_by" || !value.IsText()) continue;
        auto t = Tokenize(value.Text());
        terms.insert(terms.end(), std::make_move_iterator(t.begin()), std::make_move_iterator(t.end()));
      }
    }
    for (auto& t : terms) doc.tf[t]++;
    doc.len = static_cast<int>(terms.size());
    for (const auto& [term, count] : doc.tf) {
      QELT_TRY(watch.Check());
      r->df_[term]++;
    }
    r->n_ += 1;
    total += doc.len;
    r->docs_.push_back(std::move(doc));
  }
  if (r->n_ > 0) r->avg_len_ = total / r->n_;
  if (r->avg_len_ == 0) r->avg_len_ = 1;
  QELT_TRY(watch.Check());
  return std::shared_ptr<const Ranker>(std::move(r));
}

std::shared_ptr<const Ranker> Graph::NewRanker() const { return *NewRankerContext(Context::Background()); }

std::vector<ScoredNode> Ranker::ScoreScoped(std::string_view query, int limit, const vault::ScopeSet* allowed) const {
  std::vector<ScoredNode> out;
  const auto terms = TokenizeQuery(query);
  if (terms.empty()) return out;
  for (const auto& doc : docs_) {
    if (allowed) {
      std::string scope;
      if (doc.node->Attrs) {
        if (auto it = doc.node->Attrs->find("scope"); it != doc.node->Attrs->end()) scope = it->second.Text();
      }
      if (!vault::ScopeAllowsCSV(scope, allowed)) continue;
    }
    double score = 0;
    const double dl = doc.len;
    for (const auto& term : terms) {
      auto it = doc.tf.find(term);
      if (it == doc.tf.end()) continue;
      const double f = it->second;
      const double df = df_.at(term);
      const double idf = std::log(1 + (n_ - df + 0.5) / (df + 0.5));
      score += idf * (f * (kK1 + 1)) / (f + kK1 * (1 - kB + kB * dl / avg_len_));
    }
    if (score > 0) out.push_back({doc.node, score});
  }
  std::sort(out.begin(), out.end(), [](const ScoredNode& a, const ScoredNode& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.Node->ID < b.Node->ID;
  });
  if (limit > 0 && out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

}  // namespace qelt::graph
