// Transcript extraction: turning one coding-agent session transcript (JSON lines written by the
// agent's host application) into a few candidate notes (decision, gotcha, post-mortem) with a
// language model, and the three-lens judge panel that votes on each candidate.
//
// - Digest reads the transcript (streamed, one line at a time) and renders its turns and tool calls
//   as compact text within a byte budget.
// - Extract makes one model call on a digest; ExtractConsistent several, merged into one list.
// - TitleSimilarity is the word-overlap measure behind every duplicate test (DuplicateThreshold).
// - ClusterRecurring groups candidates of many sessions into recurring problems.
// - JudgePanel lets three reviewers ("lenses") vote on one candidate.
//
// Nothing here writes a file or keeps state between calls; every function may run on any thread.
// Model calls are never retried and get no time limit of their own: the caller's context and the
// clients' own limits bound them. Clients must allow concurrent Complete calls (the samples and the
// lenses call one client at once).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "llm/llm.h"

namespace qelt::json {
class Writer;
}

namespace qelt::extract {

// A proposed note. After parsing, Type is "decision", "gotcha" or "post-mortem" and Title is not
// empty; the other fields are free text as the model gave them.
struct Candidate {
  std::string Type;
  std::string Title;
  std::string Do;
  std::string Dont;
  std::string Why;
  std::string Confidence;  // meant to be low, med or high; nothing checks it
};
// type, title, do, dont, why, confidence.
void WriteJSON(json::Writer& w, const Candidate& c);

// A list of candidates that may be absent (nullopt: the model said there was nothing, printed as
// null) or present and empty (an array whose items were all dropped, printed as []).
using Candidates = std::optional<std::vector<Candidate>>;
// null or the array.
void WriteJSON(json::Writer& w, const Candidates& cs);

// What one digest saw.
struct DigestStats {
  int64_t Lines = 0;          // every line read, blank and undecodable ones included
  int64_t UserMsgs = 0;       // USER lines written
  int64_t AsstMsgs = 0;       // ASSISTANT lines written
  int64_t ToolCalls = 0;      // tool-use blocks seen
  bool HadWriteback = false;  // the session called qelt_append_note or qelt_write_entity
  int64_t DigestChars = 0;    // bytes of the returned digest
};
// lines, user_msgs, asst_msgs, tool_calls, had_writeback, digest_chars.
void WriteJSON(json::Writer& w, const DigestStats& s);

// The longest transcript line read; a longer one ends the digest with an error.
inline constexpr size_t maxTranscriptLine = size_t{64} << 20;
// The smallest positive budget the command accepts: it always leaves room for the head.
inline constexpr int minDigestBudget = 2000;

// Renders the transcript at path. maxChars > 0 cuts a longer digest to a head (the session's first
// user text) and the last bytes of the full digest. Text blocks are cut at 1500 bytes and tool
// summaries at 120, counted in bytes, so the digest may hold a split character (a JSON request
// carries U+FFFD there). Open and read errors come back as they are.
Result<std::string> Digest(std::string_view path, int64_t maxChars, DigestStats& stats);

// One model call on a digest, its reply parsed into candidates. A reply that says there is nothing
// worth keeping gives nullopt; "no JSON array in model output" and "parse candidates: ..." for a
// malformed reply; a client error unchanged.
Result<Candidates> Extract(const Context& ctx, const llm::Client& client, std::string_view digest);

// At most this many extraction samples run at once.
inline constexpr int maxConcurrentSamples = 4;
// samples < 2 is Extract. Otherwise samples calls (at most maxConcurrentSamples at a time), merged
// in sample order, a candidate whose title is a duplicate of an earlier one's dropped. Fails only
// when every sample failed, with the first sample's error.
Result<Candidates> ExtractConsistent(const Context& ctx, const llm::Client& client, std::string_view digest,
                                     int samples);

// The merge of ExtractConsistent over the samples' results, in sample order.
Result<Candidates> mergeSamples(const std::vector<Result<Candidates>>& results);
// Parses an extraction reply (exposed for tests and the benchmarks).
Result<Candidates> parseCandidates(std::string_view reply);
// The fixed prompts.
const std::string& extractionPrompt();

// The duplicate threshold of every title comparison.
inline constexpr double DuplicateThreshold = 0.5;
// Overlap coefficient of the two titles' word sets (lower-cased runs of letters and digits longer
// than two bytes, stop words left out); 0 when either has no word.
double TitleSimilarity(std::string_view a, std::string_view b);

// One candidate and the session that produced it.
struct Occurrence {
  Candidate Cand;
  std::string Session;
};
// One recurring problem.
struct Cluster {
  Candidate Rep;                      // the candidate that opened it
  std::vector<std::string> Sessions;  // distinct, in order of first appearance
  int Count = 0;                      // Sessions.size()
  std::vector<Candidate> Members;     // in order, Rep first
};
// rep, sessions, count, members.
void WriteJSON(json::Writer& w, const Cluster& c);
// Each occurrence joins the first cluster whose representative's title is at least threshold
// similar (<= 0: DuplicateThreshold), else opens one; clusters come back by Count, highest first.
std::vector<Cluster> ClusterRecurring(const std::vector<Occurrence>& occs, double threshold);

// Keep thresholds of JudgePanel: 2 of 3 lenses, or all of them.
inline constexpr int PanelMajority = 2;
inline constexpr int PanelUnanimous = 0;

struct Vote {
  std::string Lens;
  bool Keep = false;
  std::string Reason;
  std::string Err;  // left out of the JSON when empty
};
// lens, keep, reason, err.
void WriteJSON(json::Writer& w, const Vote& v);

struct PanelVerdict {
  bool Keep = false;
  int KeepN = 0;
  int Total = 0;
  std::vector<Vote> Votes;  // in lens order
};

// The three lenses run at once; lens i is judged by judges[i % judges.size()]. A lens whose call or
// reply fails votes keep (its Err set): a lens that cannot answer never rejects. Fails with "no
// judges", or "all judge lenses failed: ..." (verdict then filled, Keep false) when no lens answered.
// keepThreshold <= 0 means every lens must keep.
Status JudgePanel(const Context& ctx, const std::vector<llm::ClientPtr>& judges, int keepThreshold,
                  const Candidate& c, PanelVerdict& verdict);

// The lens names and system prompts, in order.
struct Lens {
  std::string Name;
  std::string System;
};
const std::vector<Lens>& judgeLenses();

// Whether the model rated the candidate's confidence "low" (trimmed, any case).
bool LowConfidence(const Candidate& c);

}  // namespace qelt::extract
