/*
 * Turns candidates extracted from transcripts into notes queued for review, and looks for problems
 * that come back across sessions. writeToPending passes each candidate through a vault search, the
 * queued titles, its confidence rating and the judge panel, then queues it either by a direct
 * write or through an op file for the index's current owner. An index::Store is read through a
 * retriever built over it, so the retriever has to go before the store is closed. runRecurring
 * leaves the index alone: it picks the largest transcripts, digests and extracts them on parallel
 * threads, and clusters the results once those threads have joined.
 */
#include "extract/handoff.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <ostream>
#include <semaphore>
#include <thread>

#include <fmt/format.h>

#include "base/defer.h"
#include "base/fileutil.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "index/load_graph.h"
#include "index/oneshot.h"
#include "index/ops.h"
#include "index/owner_lock.h"
#include "index/owner_wait.h"
#include "index/pending.h"
#include "index/reconcile.h"

namespace qelt::extract {

namespace {

constexpr std::string_view ownerRole = "qelt extract";
// One allowance for all searches of a run, whereas panelBudget starts afresh for each candidate.
constexpr std::chrono::seconds vaultSearchBudget{30};
constexpr std::chrono::seconds panelBudget{240};
constexpr int defaultConcurrency = 4;

std::string baseName(std::string_view p) {
  const std::string clean = path::Clean(std::string(p));
  const size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// Steps 3 and 4 of buildVaultRetriever: the stored graph and a retriever over it.
std::shared_ptr<retrieve::Retriever> retrieverOver(index::Store& s, std::string_view vault, std::ostream& err) {
  auto g = index::LoadGraph(s);
  if (!g) {
    err << fmt::format("dedup disabled (reindex {}: {})\n", vault, fmtx::ErrorText(g.error()));
    return nullptr;
  }
  // The retriever is handed a pointer to s, so s must stay open for as long as the retriever is
  // used. A failure here returns null without a message, unlike a failed graph load.
  auto r = retrieve::Retriever::NewFromEnvContext(Context::Background(), &s, *g);
  if (!r) return nullptr;
  return *r;
}

// Queues one candidate: as the index's owner for the one write when nobody else owns it, else as an
// add_pending op for the live owner (its file name in opName).
Status queueOne(const Context& ctx, std::string_view vault, const index::PendingNote& pn, std::string& opName) {
  // An empty opName on success tells the caller the note was written directly; a name means an op
  // file is waiting for the owner and has to be awaited.
  opName.clear();
  auto opened = index::openOneShotCurrent(vault, ownerRole);
  if (opened) {
    // Ownership lasts for this one write only, so it is not held while the next candidate is
    // searched or judged.
    Defer closeStore{[&] { opened->close(); }};
    return index::AddPendingContext(*opened->store, ctx, pn);
  }
  // Only a vault owned by somebody else leads to the op queue; another error in opening the index
  // is returned.
  if (!errors::Is(opened.error(), index::ErrOwnerHeld)) return Fail(opened.error());
  index::Op op;
  op.Kind = std::string(index::opKindAddPending);
  op.Pending = pn;
  QELT_ASSIGN_OR_RETURN(opName, index::EnqueueOpIn(path::Join({vault, ".qelt"}), std::move(op)));
  return Ok();
}

// Waits until the owner has taken the op file out of the queue.
Status awaitOpApplied(const Context& ctx, const std::string& opsDir, const std::string& name,
                      std::chrono::nanoseconds limit) {
  // The predicate gives true to finish and false to keep waiting. The file's disappearance
  // (ENOENT) is the whole signal, so it says nothing of how the op turned out; another stat error
  // ends the wait as a failure.
  return index::awaitOwner(ctx, limit, [&](const Context&) -> Result<bool> {
    struct stat st{};
    const std::string p = path::Join({opsDir, name});
    if (::stat(p.c_str(), &st) == 0) return false;
    if (errno == ENOENT) return true;
    return Fail(fileutil::PathError("stat", p, errno));
  });
}

}  // namespace

// Picks the n largest usable transcripts, or all of them when n <= 0. With sizes 5, 9 and 9 and n
// = 2, both files of size 9 come back, in name order.
Result<std::vector<std::string>> sampleTranscripts(std::string_view dir, int n) {
  const std::string d(dir);
  DIR* dp = ::opendir(d.c_str());
  if (dp == nullptr) {
    // A missing directory gives an empty list, which runRecurring reports as no usable
    // transcripts.
    if (errno == ENOENT || errno == ENOTDIR) return std::vector<std::string>{};
    return Fail(fileutil::PathError("open", d, errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dp)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (::fnmatch("*.jsonl", name.c_str(), 0) == 0) names.push_back(name);
  }
  ::closedir(dp);
  // readdir promises no order; sorting by name here and stably by size below makes the choice
  // among equal sizes repeatable.
  std::sort(names.begin(), names.end());
  struct Sized {
    std::string path;
    int64_t size;
  };
  std::vector<Sized> kept;
  for (const auto& name : names) {
    const std::string p = path::Join({d, name});
    struct stat st{};
    // A file that vanished since the listing, or that is not a regular file, is passed over
    // without an error.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_size < minTranscriptBytes || st.st_size > maxTranscriptBytes) continue;
    kept.push_back({p, static_cast<int64_t>(st.st_size)});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Sized& a, const Sized& b) { return a.size > b.size; });
  if (n > 0 && kept.size() > static_cast<size_t>(n)) kept.resize(static_cast<size_t>(n));
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.path));
  return out;
}

std::shared_ptr<retrieve::Retriever> buildVaultRetriever(index::Store& s, std::string_view vault, std::ostream& err) {
  return buildVaultRetriever(s, vault, vault, err);
}

// root is the index that gets brought up to date; vault only labels the messages. A writable store
// is reconciled here, and failure means no retriever. A read-only store has to rely on its owner
// to catch up, and failure there only warns, so the search goes on over what is stored.
std::shared_ptr<retrieve::Retriever> buildVaultRetriever(index::Store& s, std::string_view vault, std::string_view root,
                                                         std::ostream& err) {
  if (s.canWrite()) {
    auto rec = index::Reconcile(s, root);
    if (!rec) {
      err << fmt::format("dedup disabled (reindex {}: {})\n", vault, fmtx::ErrorText(rec.error()));
      return nullptr;
    }
  } else if (auto st = index::AwaitOwnerCaughtUp(s, Context::Background(), root, std::chrono::nanoseconds(0)); !st) {
    err << fmt::format("dedup may be stale (owner catch-up {}: {})\n", vault, fmtx::ErrorText(st.error()));
  }
  return retrieverOver(s, vault, err);
}

// Searches with title and advice together, but decides on titles alone: the first card at or above
// the threshold wins. One shared word where the shorter title has two counted words gives 0.5,
// which is already a match. Without a retriever, or when the search fails, the candidate counts as
// not known and goes on to the later checks.
KnownMatch knownInVault(const Context& ctx, const retrieve::Retriever* r, const Candidate& c) {
  if (r == nullptr) return {};
  retrieve::Options opts;
  opts.Limit = 5;
  auto cards = r->Retrieve(ctx, c.Title + " " + c.Do, opts);
  if (!cards) return {};
  for (const auto& card : *cards) {
    if (TitleSimilarity(c.Title, card.Title) >= DuplicateThreshold) return {true, card.Title};
  }
  return {};
}

// The checks run with the model calls last, so a duplicate or low-confidence candidate costs no
// panel. An error while queueing ends the run at once; candidates queued before it stay queued.
Status writeToPending(const Context& ctx, std::string_view vault, std::string_view root, std::string_view transcript,
                      const Candidates& cands, const std::vector<llm::ClientPtr>& judges, std::ostream& out,
                      std::ostream& err) {
  // 1. The index, current as far as this process can make it. Owning the vault, reconcile it and
  //    let go at once; the searches then read through a read-only store like any follower.
  QELT_ASSIGN_OR_RETURN(index::OneShotMaybeOwned opened, index::openOneShotCurrentOrReadOnly(root, ownerRole));
  std::shared_ptr<index::Store> store;
  std::shared_ptr<retrieve::Retriever> retriever;
  if (opened.owned) {
    auto rec = index::Reconcile(*opened.open.store, root);
    opened.open.close();
    if (!rec) err << fmt::format("dedup disabled (reindex {}: {})\n", vault, fmtx::ErrorText(rec.error()));
    auto ro = index::OpenReadOnly(root);
    if (!ro) {
      // Nothing to search or compare with; candidates can still be queued.
      if (rec) return Fail(ro.error());
    } else {
      store = std::move(*ro);
      // After a failed reconcile the retriever stays null, yet the store is kept because the
      // queued titles are still read from it.
      if (rec) retriever = retrieverOver(*store, vault, err);
    }
  } else {
    store = opened.open.store;
    retriever = buildVaultRetriever(*store, vault, root, err);
  }
  // The retriever was built over the store, so it is released first.
  Defer closeStore{[&] {
    retriever.reset();
    if (store) (void)store->Close();
  }};

  // 2. One deadline shared by every vault search of the run.
  auto [searchCtx, cancelSearch] = WithTimeout(ctx, vaultSearchBudget);
  Defer endSearch{[&] { cancelSearch(); }};

  // 3. The queue as it stands; unreadable counts as empty.
  std::vector<std::string> pendingTitles;
  if (store) {
    if (auto listed = index::ListPendingContext(*store, ctx)) {
      for (const auto& p : *listed) pendingTitles.push_back(p.Title);
    }
  }

  int queued = 0, dups = 0, belowBar = 0;
  std::vector<std::string> ops;
  const std::string source = baseName(transcript);
  // An absent list is treated as an empty one: the loop is skipped and the summary reports zeros.
  for (const Candidate& c : cands.value_or(std::vector<Candidate>{})) {
    if (auto known = knownInVault(searchCtx, retriever.get(), c); known.known) {
      out << fmt::format("skip (already known): {} ~ {}\n", fmtx::Quote(c.Title), fmtx::Quote(known.title));
      dups++;
      continue;
    }
    auto similar = std::find_if(pendingTitles.begin(), pendingTitles.end(), [&](const std::string& t) {
      return TitleSimilarity(c.Title, t) >= DuplicateThreshold;
    });
    if (similar != pendingTitles.end()) {
      out << fmt::format("skip (already queued): {} ~ {}\n", fmtx::Quote(c.Title), fmtx::Quote(*similar));
      dups++;
      continue;
    }
    if (LowConfidence(c)) {
      out << fmt::format("skip (low confidence): {}\n", fmtx::Quote(c.Title));
      belowBar++;
      continue;
    }
    {
      auto [panelCtx, cancelPanel] = WithTimeout(ctx, panelBudget);
      Defer endPanel{[&] { cancelPanel(); }};
      PanelVerdict v;
      // A panel that returns an error does not block the candidate; it falls through to the queue
      // for a person to decide. Otherwise two of three lenses must keep: 1/3 is skipped, 2/3 is
      // queued.
      if (auto st = JudgePanel(panelCtx, judges, PanelMajority, c, v); !st) {
        err << fmt::format("judge panel unavailable, queueing for human review anyway: {}\n",
                           fmtx::ErrorText(st.error()));
      } else if (!v.Keep) {
        out << fmt::format("skip (panel {}/{} keep): {}\n", v.KeepN, v.Total, fmtx::Quote(c.Title));
        belowBar++;
        continue;
      }
    }
    out.flush();
    index::PendingNote pn;
    pn.Type = c.Type;
    pn.Title = c.Title;
    pn.Do = c.Do;
    pn.Dont = c.Dont;
    pn.Why = c.Why;
    pn.Confidence = c.Confidence;
    pn.Source = source;
    std::string opName;
    QELT_TRY(queueOne(ctx, root, pn, opName));
    if (!opName.empty()) ops.push_back(opName);
    // The queue was listed once, before the loop, so this is what lets a later candidate of the
    // same run be recognised as a duplicate of this one.
    pendingTitles.push_back(c.Title);
    queued++;
  }

  if (!ops.empty()) {
    // One bound for all the waits together: each gets what is left of it.
    const auto deadline = std::chrono::steady_clock::now() + index::defaultOwnerWaitLimit();
    const std::string opsDir = index::OpsDir(path::Join({root, ".qelt"}));
    for (const auto& name : ops) {
      // If 10 seconds were allowed and the first op took 7, the second gets 3. The floor of 1 ns
      // keeps a passed deadline from being handed on as a zero or negative limit.
      const auto left = std::max<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now(),
                                                            std::chrono::nanoseconds(1));
      // The op is not withdrawn when the wait fails, so the owner may still apply it after this
      // run has reported an error.
      if (auto st = awaitOpApplied(ctx, opsDir, name, left); !st) {
        return Fail(Error::Wrap(st.error(),
                                "extracted candidate is durably queued but the owning writer did not add it to "
                                "review in time"));
      }
    }
  }
  out << fmt::format("queued {} candidate(s) for review in {} ({} duplicate, {} below quality bar)\n", queued, vault,
                     dups, belowBar);
  return Ok();
}

Status runRecurring(const Context& ctx, const llm::Client& client, const RecurringOptions& o, std::ostream& out,
                    std::ostream& err) {
  QELT_ASSIGN_OR_RETURN(std::vector<std::string> paths, sampleTranscripts(o.dir, o.n));
  if (paths.empty()) return Fail(Errorf("no usable transcripts in {}", o.dir));
  // Progress and skip messages go to err, which leaves out with nothing but the document in JSON
  // mode.
  if (!o.json) err << fmt::format("extracting from {} transcripts via {}...\n", paths.size(), client.Describe());
  err.flush();

  const int limit = o.concurrency > 0 ? o.concurrency : defaultConcurrency;
  std::counting_semaphore<> slots(limit);
  std::mutex mu;  // guards occs, failures and err
  std::vector<Occurrence> occs;
  // One slot per path, with an empty Error meaning success, so the error reported as first follows
  // path order and not the order in which threads finish.
  std::vector<Error> failures(paths.size());
  {
    // One thread starts per transcript, but the semaphore lets only limit of them work at once.
    // The jthreads join at the end of this block, after which occs and failures can be read
    // without the mutex.
    std::vector<std::jthread> tasks;
    tasks.reserve(paths.size());
    for (size_t i = 0; i < paths.size(); i++) {
      tasks.emplace_back([&, i] {
        slots.acquire();
        Defer release{[&] { slots.release(); }};
        const std::string session = baseName(paths[i]);
        DigestStats stats;
        auto digest = Digest(paths[i], o.maxChars, stats);
        Result<Candidates> cands = digest ? Extract(ctx, client, *digest) : Result<Candidates>(Fail(digest.error()));
        // Taken only after the digest and the model call, so the slow work runs in parallel.
        std::lock_guard lk(mu);
        if (!cands) {
          failures[i] = cands.error();
          err << fmt::format("skipped {}: {}\n", session, fmtx::ErrorText(cands.error()));
          err.flush();
          return;
        }
        // Sessions are added as they finish, and the first candidate of a cluster becomes its
        // representative, so the leading title can differ between runs.
        for (const auto& c : cands->value_or(std::vector<Candidate>{})) occs.push_back({c, session});
      });
    }
  }
  // One success is enough to go on, and a session with nothing worth keeping counts as one. The
  // early return on empty paths matters here: all_of is true for an empty list, and failures[0]
  // would not exist.
  if (std::all_of(failures.begin(), failures.end(), [](const Error& e) { return bool(e); })) {
    return Fail(Error::WithCause(fmt::format("extraction failed for all {} transcripts (first: {})", paths.size(),
                                             fmtx::ErrorText(failures[0])),
                                 failures[0]));
  }

  std::vector<Cluster> kept;
  for (auto& c : ClusterRecurring(occs, DuplicateThreshold)) {
    // Count is the number of distinct sessions, so two similar candidates from a single session
    // give 1 and are dropped.
    if (c.Count > 1) kept.push_back(std::move(c));
  }
  if (o.json) {
    json::Writer w;
    w.BeginObject();
    w.Key("candidates").Int(static_cast<int64_t>(occs.size()));
    w.Key("recurring");
    // No recurring problem is written as null, not as an empty array.
    if (kept.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const auto& c : kept) WriteJSON(w, c);
      w.EndArray();
    }
    // Counts every sampled transcript, including those whose extraction failed.
    w.Key("sessions").Int(static_cast<int64_t>(paths.size()));
    w.EndObject();
    out << json::Indent(w.str(), "", "  ") << "\n";
    return Ok();
  }
  out << fmt::format("\nRecurring problems across {} sessions ({} candidates extracted):\n", paths.size(), occs.size());
  for (const auto& c : kept) {
    out << fmt::format("\n* [{}] {}\n  recurred in {} sessions; a permanent fix beats re-learning it:\n", c.Rep.Type,
                       c.Rep.Title, c.Count);
    // Drops only exact repeats of a title; differing wordings of the same problem are all listed,
    // starting with the representative's own.
    std::vector<std::string> shown;
    for (const auto& m : c.Members) {
      if (std::find(shown.begin(), shown.end(), m.Title) != shown.end()) continue;
      shown.push_back(m.Title);
      out << fmt::format("    - {}\n", m.Title);
    }
  }
  if (kept.empty()) out << "  none yet: no learning recurred across 2+ sessions in this sample.\n";
  return Ok();
}

}  // namespace qelt::extract
