/*
 * Scores notes against a query with a BM25 formula and keeps the ranker either in memory or as a
 * file mapped read-only. RankerRun gathers term occurrences for a stretch of documents under its
 * own term numbers, so runs can be filled on separate threads; Merge then renumbers them and sorts
 * them into one postings list per term. The Graph methods pick the note nodes in slot order under
 * the read lock, and that order is the document numbering everywhere, so runs and document handles
 * must follow it. Save writes the arrays with terms in byte order, OpenStored checks and maps
 * them, and ScoreScoped runs the same scoring loop over either form.
 */
#include "graph/ranker.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <unordered_map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fileutil.h"
#include "graph/cancel_watch.h"
#include "graph/dense_index.h"
#include "graph/graph_store.h"
#include "graph/tokenize.h"

namespace qelt::graph {

namespace {
// Label terms are entered this many times, so a word found once in the label and once in a text
// attribute gets a count of 3 and adds 3 to the document's length.
constexpr int kLabelWeight = 2;
// Bounds what repetition can add: the count's factor f * 2.5 / (f + norm) stays below 2.5 however
// large f grows.
constexpr double kK1 = 1.5;
// The share of the norm that follows document length; the other quarter is the same for each
// document.
constexpr double kB = 0.75;
}  // namespace

RankerRun::RankerRun() : terms_(std::make_unique<detail::StringIndex>()) {}
RankerRun::~RankerRun() = default;
// A moved-from run has lost its term index, so it needs a new run assigned to it before Add or
// AddCut is called on it again.
RankerRun::RankerRun(RankerRun&&) noexcept = default;
RankerRun& RankerRun::operator=(RankerRun&&) noexcept = default;

// Cuts one note into terms, sorts their numbers and turns each stretch of equal numbers into one
// occurrence with its count. Other kinds of node take no document number, so the caller's document
// list must leave them out too.
void RankerRun::Add(const Node& node) {
  if (node.Kind != "note") return;
  const auto doc = static_cast<uint32_t>(lens_.size());
  doc_terms_.clear();
  auto add_terms = [&](std::string_view text, int times) {
    CutTerms(text, spans_);
    const size_t first = doc_terms_.size();
    // Numbers are local to this run, given by its own index; Merge translates them later.
    for (size_t i = 0; i < spans_.spans.size(); i++) doc_terms_.push_back(terms_->Insert(spans_.Term(i)));
    const size_t last = doc_terms_.size();
    for (int t = 1; t < times; t++) {
      // Copies the numbers just added instead of cutting the text again. The bounds first and last
      // were fixed beforehand, so the copies are not themselves copied.
      for (size_t i = first; i < last; i++) doc_terms_.push_back(doc_terms_[i]);
    }
  };
  add_terms(node.Label, kLabelWeight);
  if (node.Attrs) {
    for (const auto& [key, value] : *node.Attrs) {
      // sameDocument leaves out the same attributes; the two tests must change together, or an
      // update would reuse counts for a text that Add would cut differently.
      if (key == "superseded_by" || !value.IsText()) continue;
      add_terms(value.Text(), 1);
    }
  }
  lens_.push_back(static_cast<uint32_t>(doc_terms_.size()));
  // Lets NewRankerFromRunsContext test whether runs cut earlier still line up with the graph's
  // notes.
  ids_.push_back(detail::HashBytes(node.ID));
  // Sorting brings equal numbers together for counting: 5, 2, 5 becomes 2, 5, 5 and yields term 2
  // with count 1 and term 5 with count 2.
  std::sort(doc_terms_.begin(), doc_terms_.end());
  for (size_t i = 0; i < doc_terms_.size();) {
    size_t j = i + 1;
    while (j < doc_terms_.size() && doc_terms_[j] == doc_terms_[i]) j++;
    occ_.push_back({doc_terms_[i], doc, static_cast<uint32_t>(j - i)});
    i = j;
  }
}

// Adds a document whose terms are already counted, giving the same length as Add because the
// counts include the label's weight. Each term must be listed once, since a repeated one would get
// two postings for the same document. The node's kind is not tested here.
void RankerRun::AddCut(const Node& node, const std::vector<std::pair<std::string_view, uint32_t>>& terms) {
  const auto doc = static_cast<uint32_t>(lens_.size());
  uint32_t len = 0;
  for (const auto& [term, tf] : terms) {
    occ_.push_back({terms_->Insert(term), doc, tf});
    len += tf;
  }
  lens_.push_back(len);
  ids_.push_back(detail::HashBytes(node.ID));
}

// Joins the runs into one ranker and empties them. The handles in docs must match the runs'
// documents one for one, in run order, because postings and norms refer to documents by position
// alone.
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
    // The run's index is no longer needed once its numbers are translated; dropping it here keeps
    // the old indexes from piling up beside the growing joint one.
    run.terms_.reset();
    // Documents of earlier runs come first: after a run of 3 documents, document 0 of the next run
    // becomes 3.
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
  // Covers both no documents and documents without terms, so that the norm below never divides by
  // zero.
  if (r->avg_len_ == 0) r->avg_len_ = 1;

  // Postings by term, each list in document order (a stable counting sort of the occurrences, the
  // runs taken in order).
  const size_t nterms = terms->Size();
  r->post_start_.assign(nterms + 1, 0);
  for (const RankerRun& run : runs) {
    // Counting one place further on makes the running sum yield start positions: counts 2, 0, 3
    // are stored as 0, 2, 0, 3 and become 0, 2, 2, 5. Term t's postings then lie from entry t up
    // to entry t + 1.
    for (const Occurrence& o : run.occ_) r->post_start_[o.term + 1]++;
  }
  for (size_t t = 0; t < nterms; t++) r->post_start_[t + 1] += r->post_start_[t];
  r->postings_.resize(noccs);
  {
    // The write positions move as postings are placed, so they are a copy and post_start_ keeps
    // the starts.
    std::vector<uint32_t> pos(r->post_start_.begin(), r->post_start_.end() - 1);
    for (const RankerRun& run : runs) {
      for (const Occurrence& o : run.occ_) r->postings_[pos[o.term]++] = {o.doc, o.tf};
    }
  }
  // Frees the occurrences, by now copied into the postings, before the remaining arrays are made.
  runs.clear();
  r->norm_.resize(lens.size());
  for (size_t d = 0; d < lens.size(); d++) {
    const double dl = lens[d];
    // The length part of the score's denominator, worked out once per document. A document of
    // average length gets 1.5, one twice as long 1.5 * (0.25 + 1.5) = 2.625, so the same count
    // weighs less in it.
    r->norm_[d] = kK1 * (1 - kB + kB * dl / r->avg_len_);
  }
  r->terms_ = std::move(terms);
  return r;
}

// Passes no runs, which makes the call below cut the documents itself.
Result<std::shared_ptr<const Ranker>> Graph::NewRankerContext(const Context& ctx) const {
  std::vector<RankerRun> none;
  return NewRankerFromRunsContext(ctx, none);
}

// Builds from runs cut ahead of time if their ids match the graph's notes in number and order;
// otherwise it discards them and cuts afresh. Only ids are compared, so the runs must come from
// the notes' present texts. The caller's runs are used up when the build succeeds.
Result<std::shared_ptr<const Ranker>> Graph::NewRankerFromRunsContext(const Context& ctx,
                                                                      std::vector<RankerRun>& runs) const {
  QELT_TRY(ContextCause(ctx));
  CancelWatch watch(ctx);
  // Held to the end, since the slots and the nodes they point to are read throughout, by the
  // worker threads as well.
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
    // The loop catches a differing or surplus id; this catches runs that end before the notes do.
    cutAhead = cutAhead && d == noteSlots.size();
  }
  if (!cutAhead) {
    // Cutting the texts into terms and counting them is most of the work and needs nothing but the
    // document, so a large graph's documents are shared out in runs among a few threads.
    constexpr size_t kDocsPerThread = 1024;
    // Rounds up: 2500 notes ask for 3 threads, while more than 4 are never used. With no notes the
    // result is 0, and one empty run is made below.
    const size_t nthreads = std::min<size_t>({4, std::max(1u, std::thread::hardware_concurrency()),
                                             (noteSlots.size() + kDocsPerThread - 1) / kDocsPerThread});
    runs.clear();
    runs.resize(std::max<size_t>(1, nthreads));
    // Contiguous shares in ascending order, so that run order is document order: 2500 notes in 3
    // runs give 834, 834 and 832.
    const size_t per = (noteSlots.size() + runs.size() - 1) / runs.size();
    auto cutRun = [&](size_t t) {
      const size_t end = std::min(noteSlots.size(), (t + 1) * per);
      // Workers cannot return a status, so they just stop when the watch has ended. Each one
      // writes to its own run only and needs no lock.
      for (size_t d = std::min(noteSlots.size(), t * per); d < end && !watch.Ended(); d++) {
        runs[t].Add(*st.slots[noteSlots[d]].node);
      }
    };
    std::vector<std::thread> workers;
    for (size_t t = 1; t < runs.size(); t++) workers.emplace_back(cutRun, t);
    cutRun(0);
    for (auto& w : workers) w.join();
  }
  // Must come before Merge: runs cut short by cancellation hold fewer documents than noteSlots,
  // and their numbering would not fit the handles.
  QELT_TRY(watch.Check());

  std::vector<NodePtr> docs;
  docs.reserve(noteSlots.size());
  for (uint32_t s : noteSlots) docs.push_back(Handle(s));
  auto r = RankerRun::Merge(runs, std::move(docs));
  QELT_TRY(watch.Check());
  return r;
}

namespace {

// Whether two note nodes make the same ranker document: the same label and the same text
// attributes but "superseded_by", in key order.
bool sameDocument(const Node& a, const Node& b) {
  if (a.Label != b.Label) return false;
  auto texts = [](const Node& n) {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    if (n.Attrs) {
      for (const auto& [key, value] : *n.Attrs) {
        if (key != "superseded_by" && value.IsText()) out.emplace_back(key, value.Text());
      }
    }
    return out;
  };
  return texts(a) == texts(b);
}

}  // namespace

// Builds a ranker for the present graph, reusing prev's term counts for notes whose label and
// texts are unchanged. A mapped ranker has neither term index nor full nodes to compare with, so
// it leads to a full build, as does having no previous ranker.
Result<std::shared_ptr<const Ranker>> Graph::NewRankerAfterContext(const Context& ctx, const Ranker* prev) const {
  if (!prev || prev->mapped_ || !prev->terms_) return NewRankerContext(ctx);
  QELT_TRY(ContextCause(ctx));
  CancelWatch watch(ctx);
  detail::ReadMostlyMutex::ReadLock lk(mu_);
  const Store& st = *s_;

  // prev's documents by node id, and each one's terms with their counts (from its postings).
  std::unordered_map<std::string_view, uint32_t> prevDoc;
  // The keys are views of ids in prev's nodes, so prev must stay alive for the whole call.
  prevDoc.reserve(prev->docs_.size());
  for (uint32_t d = 0; d < prev->docs_.size(); d++) prevDoc.emplace(prev->docs_[d]->ID, d);
  std::vector<uint32_t> start(prev->docs_.size() + 1, 0);
  // Turns the postings, which are grouped by term, into lists grouped by document, with the same
  // counting sort as in Merge.
  for (const auto& p : prev->postings_) start[p.doc + 1]++;
  for (size_t d = 0; d < prev->docs_.size(); d++) start[d + 1] += start[d];
  std::vector<std::pair<uint32_t, uint32_t>> byDoc(prev->postings_.size());  // (term, count)
  {
    std::vector<uint32_t> at(start.begin(), start.end() - 1);
    for (uint32_t t = 0; t + 1 < prev->post_start_.size(); t++) {
      for (uint32_t p = prev->post_start_[t]; p < prev->post_start_[t + 1]; p++) {
        byDoc[at[prev->postings_[p].doc]++] = {t, prev->postings_[p].tf};
      }
    }
  }
  QELT_TRY(watch.Check());

  std::vector<RankerRun> runs(1);
  RankerRun& run = runs[0];
  std::vector<NodePtr> docs;
  std::vector<std::pair<std::string_view, uint32_t>> terms;
  for (uint32_t s = 0; s < st.slots.size(); s++) {
    const graph::Node* node = st.slots[s].node;
    if (!node || node->Kind != "note") continue;
    QELT_TRY(watch.Check());
    docs.push_back(Handle(s));
    auto it = prevDoc.find(node->ID);
    // New and changed notes are cut afresh, the others take their old counts. Either way one
    // document is added to the run for each handle pushed to docs, which keeps the two in step.
    if (it == prevDoc.end() || !sameDocument(*node, *prev->docs_[it->second])) {
      run.Add(*node);
      continue;
    }
    terms.clear();
    for (uint32_t i = start[it->second]; i < start[it->second + 1]; i++) {
      // Terms are passed as text because prev's numbers mean nothing in the new run's index.
      terms.emplace_back(prev->terms_->View(byDoc[i].first), byDoc[i].second);
    }
    run.AddCut(*node, terms);
  }
  auto r = RankerRun::Merge(runs, std::move(docs));
  QELT_TRY(watch.Check());
  return r;
}

// Takes the value without testing the result, so it counts on the background context never being
// cancelled.
std::shared_ptr<const Ranker> Graph::NewRanker() const { return *NewRankerContext(Context::Background()); }

// A stored ranker's file: a header, then the arrays, each starting at a multiple of 8 bytes.
// Terms are in byte order, so that a query term is found by binary search in the mapping.
namespace {

// Eight bytes with no terminating zero, so it is compared with memcmp and not as a string.
constexpr char kStoredMagic[8] = {'Q', 'E', 'L', 'T', 'R', 'N', 'K', '1'};
constexpr uint64_t kStoredVersion = 1;

// Copied to and from the file as raw bytes, in the machine's own byte order. Each member fills a
// multiple of 8 bytes, so there is no padding and the first array can follow directly. A change of
// layout needs a new kStoredVersion, or older files would be misread.
struct StoredHeader {
  char magic[8];
  uint64_t version, stamp;
  uint64_t ndocs, nterms, npostings;
  double n, avg_len;
  // Offsets from the start of the file.
  uint64_t norm;        // double per document
  uint64_t term_off;    // uint32 per term, and one more: where each term's bytes begin
  uint64_t term_bytes;  // the terms' bytes, back to back
  uint64_t post_start;  // uint32 per term, and one more: where each term's postings begin
  uint64_t postings;    // Posting per occurrence
  uint64_t id_off;      // uint32 per document, and one more
  uint64_t id_bytes;
  uint64_t scope_off;  // uint32 per document, and one more
  uint64_t scope_bytes;
  uint64_t size;  // of the whole file
};

// Pads with zero bytes: a size of 13 becomes 16, and 16 stays 16.
void alignTo8(std::string& out) { out.resize((out.size() + 7) & ~size_t{7}, '\0'); }

template <class T>
uint64_t appendArray(std::string& out, const T* data, size_t n) {
  // The arrays are later read in place through typed pointers, and OpenStored refuses an array
  // that does not start at a multiple of 8.
  alignTo8(out);
  const uint64_t at = out.size();
  out.append(reinterpret_cast<const char*>(data), n * sizeof(T));
  return at;
}

// Texts as offsets (one more than texts) and their bytes back to back.
void appendTexts(std::string& out, const std::vector<std::string_view>& texts, uint64_t& off, uint64_t& bytes) {
  std::vector<uint32_t> offs;
  offs.reserve(texts.size() + 1);
  std::string joined;
  for (std::string_view t : texts) {
    offs.push_back(static_cast<uint32_t>(joined.size()));
    joined.append(t);
  }
  // The closing offset gives the last text its end: "ab", "" and "c" are stored as 0, 2, 2, 3.
  offs.push_back(static_cast<uint32_t>(joined.size()));
  off = appendArray(out, offs.data(), offs.size());
  bytes = appendArray(out, joined.data(), joined.size());
}

// A note without attributes or without a scope gives an empty view; Save stores that as an empty
// text, and ScoreScoped then leaves the attribute off the node it makes.
std::string_view scopeOf(const Node& node) {
  if (!node.Attrs) return {};
  auto it = node.Attrs->find("scope");
  return it == node.Attrs->end() ? std::string_view() : std::string_view(it->second.Text());
}

}  // namespace

// Owns the mapping that its spans and views point into, so none of them may outlive it.
struct Ranker::Mapped {
  void* base = nullptr;
  size_t size = 0;
  uint64_t ndocs = 0, nterms = 0;
  std::span<const double> norm;
  std::span<const uint32_t> term_off, post_start, id_off, scope_off;
  std::string_view term_bytes, id_bytes, scope_bytes;
  std::span<const Posting> postings;

  ~Mapped() {
    if (base) ::munmap(base, size);
  }
  // Reads entry i + 1 as well, which the extra closing offset provides even for the last text.
  static std::string_view text(std::span<const uint32_t> off, std::string_view bytes, uint64_t i) {
    return bytes.substr(off[i], off[i + 1] - off[i]);
  }
  // The number of term, or kNone.
  uint32_t Find(std::string_view term) const {
    // Narrows the half-open range from lo to hi. The comparison must order terms exactly as the
    // sort in Save does, or terms that are present would be missed.
    uint64_t lo = 0, hi = nterms;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      const std::string_view t = text(term_off, term_bytes, mid);
      if (t < term) {
        lo = mid + 1;
      } else if (term < t) {
        hi = mid;
      } else {
        return static_cast<uint32_t>(mid);
      }
    }
    return detail::kNone;
  }
};

// Builds the whole file in memory, renumbering terms by their byte order, and writes it in one
// call. The stamp is stored as given, and OpenStored must be called with the same one.
Status Ranker::Save(const std::string& path, uint64_t stamp) const {
  if (mapped_) return Fail(Error::New("ranker: a stored ranker is saved already"));
  StoredHeader h{};
  std::memcpy(h.magic, kStoredMagic, sizeof h.magic);
  h.version = kStoredVersion;
  h.stamp = stamp;
  h.ndocs = docs_.size();
  h.nterms = terms_ ? terms_->Size() : 0;
  h.npostings = postings_.size();
  h.n = n_;
  h.avg_len = avg_len_;
  // Leaves room for the header, so that out.size() is already an offset from the start of the
  // file.
  std::string out(sizeof h, '\0');
  h.norm = appendArray(out, norm_.data(), norm_.size());

  std::vector<uint32_t> order(h.nterms);
  for (uint32_t t = 0; t < order.size(); t++) order[t] = t;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return terms_->View(a) < terms_->View(b); });
  std::vector<std::string_view> texts;
  texts.reserve(order.size());
  for (uint32_t t : order) texts.push_back(terms_->View(t));
  appendTexts(out, texts, h.term_off, h.term_bytes);
  std::vector<uint32_t> start;
  std::vector<Posting> postings;
  start.reserve(order.size() + 1);
  postings.reserve(postings_.size());
  for (uint32_t t : order) {
    start.push_back(static_cast<uint32_t>(postings.size()));
    // Postings move with their terms, so the starts are built anew: if "b" was term 0 and "a" term
    // 1, the list of "a" is now written first.
    postings.insert(postings.end(), postings_.begin() + post_start_[t], postings_.begin() + post_start_[t + 1]);
  }
  start.push_back(static_cast<uint32_t>(postings.size()));
  h.post_start = appendArray(out, start.data(), start.size());
  h.postings = appendArray(out, postings.data(), postings.size());

  texts.clear();
  for (const NodePtr& d : docs_) texts.push_back(d->ID);
  appendTexts(out, texts, h.id_off, h.id_bytes);
  texts.clear();
  for (const NodePtr& d : docs_) texts.push_back(scopeOf(*d));
  appendTexts(out, texts, h.scope_off, h.scope_bytes);
  alignTo8(out);
  h.size = out.size();
  // The header goes in last because its offsets and the total size are known only now.
  std::memcpy(out.data(), &h, sizeof h);
  return fileutil::WriteFileAtomic(path, out, 0600);
}

// Opens a file written by Save, or returns null when it cannot be read, bears another stamp or
// fails a check, so the caller must be ready for having no ranker.
std::shared_ptr<const Ranker> Ranker::OpenStored(const std::string& path, uint64_t stamp) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  StoredHeader h{};
  // The size is tested first so that a file shorter than a header is refused, and the last test
  // below compares it with the size Save recorded, which catches a truncated file.
  const bool headerRead = ::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof h) &&
                          ::pread(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
  if (!headerRead || std::memcmp(h.magic, kStoredMagic, sizeof h.magic) != 0 || h.version != kStoredVersion ||
      h.stamp != stamp || h.size != static_cast<uint64_t>(st.st_size)) {
    ::close(fd);
    return nullptr;
  }
  auto m = std::make_shared<Mapped>();
  m->size = h.size;
  void* base = ::mmap(nullptr, m->size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  // A mapping stays valid after its descriptor is closed. The base is stored only on success, so
  // the destructor never unmaps a failed address.
  if (base == MAP_FAILED) return nullptr;
  m->base = base;
  const char* p = static_cast<const char*>(base);
  // Each array lies inside the file, aligned; the offset lists run up from 0 to the length of
  // their bytes; every posting names a document. Anything else: not a ranker this build wrote.
  auto array = [&]<class T>(uint64_t at, uint64_t n, std::span<const T>& into) {
    // Dividing the room left, instead of multiplying n by the element size, keeps a huge n from
    // overflowing past the test.
    if (at % 8 != 0 || at < sizeof h || at > h.size || n > (h.size - at) / sizeof(T)) return false;
    into = std::span<const T>(reinterpret_cast<const T*>(p + at), n);
    return true;
  };
  auto texts = [&](uint64_t offAt, uint64_t bytesAt, uint64_t n, std::span<const uint32_t>& off,
                   std::string_view& bytes) {
    std::span<const char> b;
    // The first test keeps n + 1 from wrapping to 0, which would let off[0] read an empty span.
    if (n == UINT64_MAX || !array(offAt, n + 1, off) || off[0] != 0) return false;
    for (uint64_t i = 0; i < n; i++) {
      if (off[i] > off[i + 1]) return false;
    }
    if (!array(bytesAt, off[n], b)) return false;
    bytes = std::string_view(b.data(), b.size());
    return true;
  };
  m->ndocs = h.ndocs;
  m->nterms = h.nterms;
  // The order matters: the term texts are checked first, which rules out an nterms whose + 1 would
  // wrap in the post_start check. The last two tests keep term and document numbers within 32
  // bits.
  bool ok = array(h.norm, h.ndocs, m->norm) && texts(h.term_off, h.term_bytes, h.nterms, m->term_off, m->term_bytes) &&
            array(h.post_start, h.nterms + 1, m->post_start) && array(h.postings, h.npostings, m->postings) &&
            texts(h.id_off, h.id_bytes, h.ndocs, m->id_off, m->id_bytes) &&
            texts(h.scope_off, h.scope_bytes, h.ndocs, m->scope_off, m->scope_bytes) && h.nterms < UINT32_MAX &&
            h.ndocs < UINT32_MAX;
  if (ok) {
    // Starting at 0, never falling and ending at npostings together keep each term's range inside
    // the postings.
    ok = m->post_start[0] == 0 && m->post_start[h.nterms] == h.npostings;
    for (uint64_t t = 0; ok && t < h.nterms; t++) ok = m->post_start[t] <= m->post_start[t + 1];
  }
  if (!ok) return nullptr;
  auto r = std::make_shared<Ranker>();
  r->n_ = h.n;
  r->avg_len_ = h.avg_len;
  r->mapped_ = std::move(m);
  return r;
}

// Returns the matching notes, best first. A limit of 0 or less returns them all, and a null
// allowed turns off the scope test. A query without terms or a ranker without documents gives an
// empty list.
std::vector<ScoredNode> Ranker::ScoreScoped(std::string_view query, int limit, const vault::ScopeSet* allowed) const {
  std::vector<ScoredNode> out;
  const auto terms = TokenizeQuery(query);
  const Mapped* m = mapped_.get();
  const size_t ndocs = m ? m->ndocs : docs_.size();
  if (terms.empty() || ndocs == 0) return out;
  // Spans over either the mapping or the vectors let one scoring loop serve both forms.
  const std::span<const uint32_t> post_start = m ? m->post_start : std::span<const uint32_t>(post_start_);
  const std::span<const Posting> postings = m ? m->postings : std::span<const Posting>(postings_);
  const std::span<const double> norm = m ? m->norm : std::span<const double>(norm_);

  // Each document's score is summed over the query's terms in query order, as a per-document loop
  // over the terms would add them; only documents holding some term are ever touched.
  thread_local std::vector<double> acc;
  thread_local std::vector<uint32_t> touched;
  // Between calls acc holds only zeros, and it is shared by the rankers used on this thread. It
  // grows but never shrinks, so a query costs time for the documents it touches, not for the whole
  // collection.
  if (acc.size() < ndocs) acc.resize(ndocs, 0);
  touched.clear();
  for (const auto& term : terms) {
    const uint32_t t = m ? m->Find(term) : terms_->Find(term);
    if (t == detail::kNone) continue;
    const uint32_t begin = post_start[t], end = post_start[t + 1];
    const double df = end - begin;
    // Rare terms weigh more: with 10 documents, a term in 2 of them gets log(1 + 8.5 / 2.5), about
    // 1.48. The 1 inside the logarithm keeps the weight above zero even for a term found in each
    // document.
    const double idf = std::log(1 + (n_ - df + 0.5) / (df + 0.5));
    for (uint32_t p = begin; p < end; p++) {
      const Posting& post = postings[p];
      if (post.doc >= ndocs) continue;  // only a damaged stored file has such a posting
      const double f = post.tf;
      double& a = acc[post.doc];
      // Zero means not yet seen by this query, which works because a posting with a count above
      // zero adds a positive amount.
      if (a == 0) touched.push_back(post.doc);
      // With a count of 2 and a norm of 1.5 the factor is 2 * 2.5 / 3.5, about 1.43 times the idf.
      a += idf * (f * (kK1 + 1)) / (f + norm[post.doc]);
    }
  }

  for (uint32_t d : touched) {
    const double score = acc[d];
    // Cleared before any of the continues below; a score left behind would be added to the next
    // query on this thread.
    acc[d] = 0;
    // Written this way round so that a NaN is dropped too, since it would break the ordering used
    // by the sort.
    if (!(score > 0)) continue;
    if (m) {
      const std::string_view scope = Mapped::text(m->scope_off, m->scope_bytes, d);
      // Scopes are tested before the limit is applied, so notes that are left out do not use up
      // places in the result.
      if (allowed && !vault::ScopeAllowsCSV(scope, allowed)) continue;
      // A stored ranker has no graph nodes, so the result carries a new node with just the id, the
      // kind and any scope; label and other attributes are absent.
      auto node = std::make_shared<Node>();
      node->ID = Mapped::text(m->id_off, m->id_bytes, d);
      node->Kind = "note";
      if (!scope.empty()) node->Attrs = AttrMap{{"scope", AttrValue(scope)}};
      out.push_back({std::move(node), score});
      continue;
    }
    const NodePtr& node = docs_[d];
    if (allowed && !vault::ScopeAllowsCSV(scopeOf(*node), allowed)) continue;
    out.push_back({node, score});
  }
  auto better = [](const ScoredNode& a, const ScoredNode& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    // Equal scores fall back to the id, so the order does not depend on the order in which
    // documents were touched.
    return a.Node->ID < b.Node->ID;
  };
  if (limit > 0 && out.size() > static_cast<size_t>(limit)) {
    // Puts only the first limit results in order, which is cheaper than sorting the full list when
    // few are wanted.
    std::partial_sort(out.begin(), out.begin() + limit, out.end(), better);
    out.resize(static_cast<size_t>(limit));
  } else {
    std::sort(out.begin(), out.end(), better);
  }
  return out;
}

}  // namespace qelt::graph
