// An Okapi BM25 index over the note nodes of one knowledge graph (k1 = 1.5, b = 0.75).
//
// A note's document is its Label's terms twice, then the terms of every text attribute but
// "superseded_by". A Ranker is built once by Graph::NewRankerContext and never changes, so any
// number of threads may score on it at once without a lock. It keeps the graph's own node objects
// and reads their "scope" attribute at scoring time; the graph must be published (no longer
// changed) while a ranker over it is in use.
//
// Layout: an inverted index. Terms are numbered; each term has its postings (document, count) in
// document order, so scoring a query reads only the postings of its own terms.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "graph/graph.h"
#include "graph/tokenize.h"
#include "vault/note.h"

namespace qelt::graph {

namespace detail {
class StringIndex;
}

// Note nodes cut into a ranker's terms ahead of its build, in order: a loader reading the note
// nodes in runs on threads of its own cuts each run as it reads, and Graph::NewRankerFromRunsContext
// numbers the runs' terms in run order, each run's in its own order of first use, which are the
// numbers one pass over all the documents in order gives.
class RankerRun {
 public:
  RankerRun();
  ~RankerRun();
  RankerRun(RankerRun&&) noexcept;
  RankerRun& operator=(RankerRun&&) noexcept;

  // The next document of the run; nodes of other kinds than "note" are not documents and are
  // skipped.
  void Add(const Node& node);
  // The next document, cut already: its distinct terms with their counts.
  void AddCut(const Node& node, const std::vector<std::pair<std::string_view, uint32_t>>& terms);

 private:
  friend class Graph;
  struct Occurrence {
    uint32_t term, doc, tf;  // the run's own term and document numbers
  };
  std::unique_ptr<detail::StringIndex> terms_;
  std::vector<Occurrence> occ_;  // documents in order
  std::vector<uint32_t> lens_;
  std::vector<uint64_t> ids_;  // hash of each document's node ID, to check the runs against the graph
  std::vector<uint32_t> doc_terms_;  // scratch
  TermSpans spans_;                   // scratch

  // The ranker over docs (the documents of runs, in order), using up runs.
  static std::shared_ptr<const Ranker> Merge(std::vector<RankerRun>& runs, std::vector<NodePtr> docs);
};

struct ScoredNode {
  NodePtr Node;
  double Score = 0;
};

class Ranker {
 public:
  // Notes ranked by the query, best first, equal scores by node ID ascending; only positive
  // scores. limit > 0 keeps the first limit. allowed filters by scope (nullptr: every note; a set,
  // even an empty one, admits the notes that carry any of its scopes, and unscoped notes when it
  // holds "dev").
  std::vector<ScoredNode> ScoreScoped(std::string_view query, int limit, const vault::ScopeSet* allowed) const;
  std::vector<ScoredNode> Score(std::string_view query, int limit) const { return ScoreScoped(query, limit, nullptr); }

  // Number of documents and mean document length (1 when it would be 0).
  double DocCount() const { return n_; }
  double AvgLen() const { return avg_len_; }

  // The stored form, for a process that answers a query and ends: a file that holds the index
  // laid out for use as it lies (terms in byte order, postings, per-document norms, node ids and
  // scopes), tagged with a stamp of what it was built from. Save writes it (a temporary file,
  // synced, renamed over path). OpenStored maps the file saved with that stamp and reads nothing
  // more than a query touches; the ranker scores exactly as the saved one did, and its ScoredNode
  // nodes are fresh ones holding the note's ID, Kind and "scope" attribute only. Nothing, and no
  // error, when the file is missing, carries another stamp or is not a whole, well-formed ranker.
  Status Save(const std::string& path, uint64_t stamp) const;
  static std::shared_ptr<const Ranker> OpenStored(const std::string& path, uint64_t stamp);

 private:
  friend class Graph;
  friend class RankerRun;
  struct Posting {
    uint32_t doc;
    uint32_t tf;  // count of the term in the document
  };
  struct Mapped;  // a stored ranker's arrays, in its file's mapping
  std::shared_ptr<const Mapped> mapped_;  // when set, the members below stay empty
  std::vector<NodePtr> docs_;
  std::vector<double> norm_;  // per document: k1 * (1 - b + b * dl / avgLen)
  std::shared_ptr<const detail::StringIndex> terms_;  // term -> its number
  std::vector<uint32_t> post_start_;  // per term number, into postings_; one more at the end
  std::vector<Posting> postings_;     // per term, in document order; df is a term's posting count
  double avg_len_ = 1;
  double n_ = 0;
};

}  // namespace qelt::graph
