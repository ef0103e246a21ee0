// What `qelt extract` does with candidates beyond printing them: the hand-off to a vault's review
// queue (pending notes), the recurring-problem report over a folder of transcripts, and the vault
// helpers both share with the extraction benchmarks (sampleTranscripts, buildVaultRetriever,
// knownInVault).
//
// The hand-off owns the vault's index only while it writes it (one reconcile pass before the model
// calls, then each queued candidate), never across model calls: a judge panel may take minutes,
// and in that time `qelt watch` must be able to start and agents' write-backs must find a live
// owner. When a live owner holds the vault at queueing time, the candidate goes to it as an
// add_pending operation file and the hand-off waits for the owner to apply it.
//
// Every function runs on the caller's thread (the panel's lenses and the recurring report's
// transcripts run on tasks of their own) and writes only to the streams it is given.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "extract/extract.h"
#include "index/store.h"
#include "llm/llm.h"
#include "retrieve/retriever.h"

namespace qelt::extract {

// Transcripts of a size worth mining (bytes, both bounds included).
inline constexpr int64_t minTranscriptBytes = 51200;
inline constexpr int64_t maxTranscriptBytes = 41943040;

// The files of dir (not its subfolders) whose names match *.jsonl and whose size, following links,
// lies within the bounds; largest first, the first n when n > 0. The folder's own name is never
// read as a pattern. A missing folder, or a path that is no folder, gives an empty list.
Result<std::vector<std::string>> sampleTranscripts(std::string_view dir, int n);

// Brings the index up to date as far as it can (a writable store reconciles; otherwise it waits up
// to the owner-wait limit for the owner to catch up) and builds a retriever for duplicate searches.
// Failures switch deduplication off (nullptr) or leave it possibly stale, with a line on err.
std::shared_ptr<retrieve::Retriever> buildVaultRetriever(index::Store& s, std::string_view vault, std::ostream& err);
// The same with the resolved root for the index work and vault as given for the messages.
std::shared_ptr<retrieve::Retriever> buildVaultRetriever(index::Store& s, std::string_view vault, std::string_view root,
                                                         std::ostream& err);

// Whether the vault holds the candidate: the first of the top five cards for "title do" whose title
// is a duplicate of the candidate's. No retriever, or a failed search, is "no".
struct KnownMatch {
  bool known = false;
  std::string title;  // the matching note's title
};
KnownMatch knownInVault(const Context& ctx, const retrieve::Retriever* r, const Candidate& c);

// The hand-off to the review queue of vault: each candidate not already in the vault or the queue,
// not rated low and kept by the panel (PanelMajority) is queued with the transcript's file name as
// its source. Prints a "skip" line per dropped candidate and the summary on out; warnings on err.
// vault is the path as the user gave it (for messages), root the existing folder it resolves to.
Status writeToPending(const Context& ctx, std::string_view vault, std::string_view root, std::string_view transcript,
                      const Candidates& cands, const std::vector<llm::ClientPtr>& judges, std::ostream& out,
                      std::ostream& err);

// The recurring-problem report over a folder of transcripts.
struct RecurringOptions {
  std::string dir;
  int n = 15;
  int concurrency = 4;  // <= 0: 4
  int64_t maxChars = 48000;
  bool json = false;
};
Status runRecurring(const Context& ctx, const llm::Client& client, const RecurringOptions& o, std::ostream& out,
                    std::ostream& err);

}  // namespace qelt::extract
