#include "graph/ranker.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "graph/cancel_watch.h"
#include "graph/dense_index.h"
#include "graph/graph_store.h"
#include "graph/tokenize.h"

namespace qelt::graph {

namespace {
constexpr int kLabelWeight = 2;
constexpr double kK1 = 1.5;
constexpr double kB = 0.75;
}  // namespace

RankerRun::RankerRun() : terms_(std::make_unique<detail::StringIndex>()) {}
RankerRun::~RankerRun() = default;
RankerRun::RankerRun(RankerRun&&) noexcept = default;
RankerRun& RankerRun::operator=(RankerRun&&) noexcept = default;

void RankerRun::Add(const Node& node) {
  if (node.Kind != "note") return;
  const auto doc = static_cast<uint32_t>(lens_.size());
  doc_terms_.clear();
  auto add_terms = [&](std::string_view text, int times) {
    CutTerms(text, spans_);
    const size_t first = doc_terms_.size();
    for (size_t i = 0; i < spans_.spans.size(); i++) doc_terms_.push_back(terms_->Insert(spans_.Term(i)));
    const size_t last = doc_terms_.size();
    for (int t = 1; t < times; t++) {
      for (size_t i = first; i < last; i++) doc_terms_.push_back(doc_terms_[i]);
    }
  };
  add_terms(node.Label, kLabelWeight);
  if (node.Attrs) {
    for (const auto& [key, value] : *node.Attrs) {
      if (key == "superseded_by" || !value.IsText()) continue;
      add_terms(value.Text(), 1);
    }
  }
  lens_.push_back(static_cast<uint32_t>(doc_terms_.size()));
  ids_.push_back(detail::HashBytes(node.ID));
  std::sort(doc_terms_.begin(), doc_terms_.end());
  for (size_t i = 0; i < doc_terms_.size();) {
    size_t j = i + 1;
    while (j < doc_terms_.size() && doc_terms_[j] == doc_terms_[i]) j++;
    occ_.push_back({doc_terms_[i], doc, static_cast<uint32_t>(j - i)});
    i = j;
  }
}

std::shared_ptr<const Ranker> RankerRun::Merge(std::vector<RankerRun>& runs, std::vector<NodePtr> docs) {
  auto r = std::make_shared<Ranker>();
  auto terms = std::make_shared<detail::StringIndex>();
  std::vector<uint32_t> lens;
  lens.reserve(docs.size());
  double total = 0;
  size_t noccs = 0;
  std::vector<uint32_t> number;
  for (RankerRun& run : runs) {
    // The run's terms in its order of first use: those new to the ranker are numbered next.
    number.resize(run.terms_->Size());
    for (uint32_t t = 0; t < number.size(); t++) number[t] = terms->Insert(run.terms_->View(t));
    run.terms_.reset();
    const auto offset = static_cast<uint32_t>(lens.size());
    for (Occurrence& o : run.occ_) {
      o.term = number[o.term];
      o.doc += offset;
    }
    noccs += run.occ_.size();
    for (uint32_t len : run.lens_) {
      lens.push_back(len);
      total += len;
    }
  }
  r->docs_ = std::move(docs);
  r->n_ = static_cast<double>(r->docs_.size());
  if (r->n_ > 0) r->avg_len_ = total / r->n_;
  if (r->avg_len_ == 0) r->avg_len_ = 1;

  // Postings by term, each list in document order (a stable counting sort of the occurrences, the
  // runs taken in order).
  const size_t nterms = terms->Size();
  r->post_start_.assign(nterms + 1, 0);
  for (const RankerRun& run : runs) {
    for (const Occurrence& o : run.occ_) r->post_start_[o.term + 1]++;
  }
  for (size_t t = 0; t < nterms; t++) r->post_start_[t + 1] += r->post_start_[t];
  r->postings_.resize(noccs);
  {
    std::vector<uint32_t> pos(r->post_start_.begin(), r->post_start_.end() - 1);
    for (const RankerRun& run : runs) {
      for (const Occurrence& o : run.occ_) r->postings_[pos[o.term]++] = {o.doc, o.tf};
    }
  }
  runs.clear();
  r->norm_.resize(lens.size());
  for (size_t d = 0; d < lens.size(); d++) {
    const double dl = lens[d];
    r->norm_[d] = kK1 * (1 - kB + kB * dl / r->avg_len_);
  }
  r->terms_ = std::move(terms);
  return r;
}

Result<std::shared_ptr<const Ranker>> Graph::NewRankerContext(const Context& ctx) const {
  std::vector<RankerRun> none;
  return NewRankerFromRunsContext(ctx, none);
}

Result<std::shared_ptr<const Ranker>> Graph::NewRankerFromRunsContext(const Context& ctx,
                                                                      std::vector<RankerRun>& runs) const {
  QELT_TRY(ContextCause(ctx));
  CancelWatch watch(ctx);
  detail::ReadMostlyMutex::ReadLock lk(mu_);
  const Store& st = *s_;

  // The documents: the note nodes in slot order.
  std::vector<uint32_t> noteSlots;
  for (uint32_t s = 0; s < st.slots.size(); s++) {
    const graph::Node* node = st.slots[s].node;
    if (!node) continue;
    QELT_TRY(watch.Check());
    if (node->Kind == "note") noteSlots.push_back(s);
  }

  bool cutAhead = !runs.empty();
  if (cutAhead) {
    size_t d = 0;
    for (const RankerRun& run : runs) {
      for (uint64_t id : run.ids_) {
        if (d >= noteSlots.size() || id != detail::HashBytes(st.slots[noteSlots[d]].node->ID)) {
          cutAhead = false;
          break;
        }
        d++;
      }
      if (!cutAhead) break;
    }
    cutAhead = cutAhead && d == noteSlots.size();
  }
  if (!cutAhead) {
    // Cutting the texts into terms and counting them is most of the work and needs nothing but the
    // document, so a large graph's documents are shared out in runs among a few threads.
    constexpr size_t kDocsPerThread = 1024;
    const size_t nthreads = std::min<size_t>({4, std::max(1u, std::thread::hardware_concurrency()),
                                             (noteSlots.size() + kDocsPerThread - 1) / kDocsPerThread});
    runs.clear();
    runs.resize(std::max<size_t>(1, nthreads));
    const size_t per = (noteSlots.size() + runs.size() - 1) / runs.size();
    auto cutRun = [&](size_t t) {
      const size_t end = std::min(noteSlots.size(), (t + 1) * per);
      for (size_t d = std::min(noteSlots.size(), t * per); d < end && !watch.Ended(); d++) {
        runs[t].Add(*st.slots[noteSlots[d]].node);
      }
    };
    std::vector<std::thread> workers;
    for (size_t t = 1; t < runs.size(); t++) workers.emplace_back(cutRun, t);
    cutRun(0);
    for (auto& w : workers) w.join();
  }
  QELT_TRY(watch.Check());

  std::vector<NodePtr> docs;
  docs.reserve(noteSlots.size());
  for (uint32_t s : noteSlots) docs.push_back(Handle(s));
  auto r = RankerRun::Merge(runs, std::move(docs));
  QELT_TRY(watch.Check());
  return r;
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
