#include "graph/ranker.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "graph/cancel_watch.h"
#include "graph/dense_index.h"
#include "graph/graph_store.h"
#include "graph/tokenize.h"

namespace qelt::graph {

namespace {
constexpr int kLabelWeight = 2;
constexpr double kK1 = 1.5;
constexpr double kB = 0.75;

struct Occurrence {
  uint32_t term, doc, tf;
};
}  // namespace

Result<std::shared_ptr<const Ranker>> Graph::NewRankerContext(const Context& ctx) const {
  QELT_TRY(ContextCause(ctx));
  CancelWatch watch(ctx);
  detail::ReadMostlyMutex::ReadLock lk(mu_);
  const Store& st = *s_;
  auto r = std::make_shared<Ranker>();
  auto terms = std::make_shared<detail::StringIndex>();
  std::vector<uint32_t> lens;
  std::vector<Occurrence> occ;  // (term, document, count), documents in order
  TermSpans spans;
  std::vector<uint32_t> doc_terms;
  double total = 0;
  for (uint32_t s = 0; s < st.slots.size(); s++) {
    const graph::Node* node = st.slots[s].node;
    if (!node) continue;
    QELT_TRY(watch.Check());
    if (node->Kind != "note") continue;
    const auto doc = static_cast<uint32_t>(r->docs_.size());
    doc_terms.clear();
    auto add_terms = [&](std::string_view text, int times) {
      CutTerms(text, spans);
      const size_t first = doc_terms.size();
      for (size_t i = 0; i < spans.spans.size(); i++) doc_terms.push_back(terms->Insert(spans.Term(i)));
      const size_t last = doc_terms.size();
      for (int t = 1; t < times; t++) {
        for (size_t i = first; i < last; i++) doc_terms.push_back(doc_terms[i]);
      }
    };
    add_terms(node->Label, kLabelWeight);
    if (node->Attrs) {
      for (const auto& [key, value] : *node->Attrs) {
        if (key == "superseded_by" || !value.IsText()) continue;
        add_terms(value.Text(), 1);
      }
    }
    const auto len = static_cast<uint32_t>(doc_terms.size());
    std::sort(doc_terms.begin(), doc_terms.end());
    for (size_t i = 0; i < doc_terms.size();) {
      QELT_TRY(watch.Check());
      size_t j = i + 1;
      while (j < doc_terms.size() && doc_terms[j] == doc_terms[i]) j++;
      occ.push_back({doc_terms[i], doc, static_cast<uint32_t>(j - i)});
      i = j;
    }
    r->docs_.push_back(Handle(s));
    lens.push_back(len);
    r->n_ += 1;
    total += len;
  }
  if (r->n_ > 0) r->avg_len_ = total / r->n_;
  if (r->avg_len_ == 0) r->avg_len_ = 1;

  // Postings by term, each list in document order (a stable counting sort of the occurrences).
  const size_t nterms = terms->Size();
  r->post_start_.assign(nterms + 1, 0);
  for (const Occurrence& o : occ) r->post_start_[o.term + 1]++;
  for (size_t t = 0; t < nterms; t++) r->post_start_[t + 1] += r->post_start_[t];
  r->postings_.resize(occ.size());
  {
    std::vector<uint32_t> pos(r->post_start_.begin(), r->post_start_.end() - 1);
    for (const Occurrence& o : occ) r->postings_[pos[o.term]++] = {o.doc, o.tf};
  }
  r->norm_.resize(lens.size());
  for (size_t d = 0; d < lens.size(); d++) {
    const double dl = lens[d];
    r->norm_[d] = kK1 * (1 - kB + kB * dl / r->avg_len_);
  }
  r->terms_ = std::move(terms);
  QELT_TRY(watch.Check());
  return std::shared_ptr<const Ranker>(std::move(r));
}

std::shared_ptr<const Ranker> Graph::NewRanker() const { return *NewRankerContext(Context::Background()); }

std::vector<ScoredNode> Ranker::ScoreScoped(std::string_view query, int limit, const vault::ScopeSet* allowed) const {
  std::vector<ScoredNode> out;
  const auto terms = TokenizeQuery(query);
  if (terms.empty() || docs_.empty()) return out;

  // Each document's score is summed over the query's terms in query order, as a per-document loop
  // over the terms would add them; only documents holding some term are ever touched.
  thread_local std::vector<double> acc;
  thread_local std::vector<uint32_t> touched;
  if (acc.size() < docs_.size()) acc.resize(docs_.size(), 0);
  touched.clear();
  for (const auto& term : terms) {
    const uint32_t t = terms_->Find(term);
    if (t == detail::kNone) continue;
    const uint32_t begin = post_start_[t], end = post_start_[t + 1];
    const double df = end - begin;
    const double idf = std::log(1 + (n_ - df + 0.5) / (df + 0.5));
    for (uint32_t p = begin; p < end; p++) {
      const Posting& post = postings_[p];
      const double f = post.tf;
      double& a = acc[post.doc];
      if (a == 0) touched.push_back(post.doc);
      a += idf * (f * (kK1 + 1)) / (f + norm_[post.doc]);
    }
  }

  for (uint32_t d : touched) {
    const double score = acc[d];
    acc[d] = 0;
    if (!(score > 0)) continue;
    const NodePtr& node = docs_[d];
    if (allowed) {
      std::string_view scope;
      if (node->Attrs) {
        if (auto it = node->Attrs->find("scope"); it != node->Attrs->end()) scope = it->second.Text();
      }
      if (!vault::ScopeAllowsCSV(scope, allowed)) continue;
    }
    out.push_back({node, score});
  }
  auto better = [](const ScoredNode& a, const ScoredNode& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.Node->ID < b.Node->ID;
  };
  if (limit > 0 && out.size() > static_cast<size_t>(limit)) {
    std::partial_sort(out.begin(), out.begin() + limit, out.end(), better);
    out.resize(static_cast<size_t>(limit));
  } else {
    std::sort(out.begin(), out.end(), better);
  }
  return out;
}

}  // namespace qelt::graph
