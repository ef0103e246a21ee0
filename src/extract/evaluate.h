// The evaluation modes of `qelt extract`: the extraction benchmark (how many sessions of a folder of
// real transcripts would get a fresh, panel-approved candidate, against how many wrote a note
// themselves), its variance form (the same measurement repeated, with mean, spread and per-session
// stability) and the judge evaluation (how well the panel keeps good notes and rejects bad ones on a
// labelled fixture).
//
// They only read: transcripts, the fixture and, optionally, a vault's index opened read-only.
// Reports go to out, progress to errOut. Model failures inside a run are recorded and counted, never
// fatal. Rows and cases run at most `concurrency` at a time, each writing only its own slot; the
// tallies start once all have finished.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "llm/llm.h"

namespace qelt::extract {

// The result for one transcript.
struct benchRow {
  std::string file;  // base name
  int64_t size_kb = 0;
  bool had_writeback = false;
  int candidates = 0;
  int duplicates = 0;  // already known in the deduplication vault
  int kept = 0;        // fresh candidates the panel kept by majority
  int unanimous = 0;   // kept by all three lenses
  std::string err;     // the last error met; left out of the JSON when empty
};
void WriteJSON(json::Writer& w, const benchRow& r);

// The totals of one run.
struct benchStats {
  int N = 0;
  int manual = 0;      // rows with had_writeback
  int extractCov = 0;  // rows with at least one fresh candidate
  int totalC = 0, totalDup = 0, totalK = 0, totalU = 0;
};
benchStats computeStats(const std::vector<benchRow>& rows);

// Percentages, 0 when the denominator is 0.
double pct(double num, double den);
double precisionPct(const benchStats& s);  // kept of fresh
double coveragePct(const benchStats& s);   // rows yielding a fresh note
double manualPct(const benchStats& s);     // rows that wrote back themselves
std::string verdictFor(double precision);
// Whole numbers separated by single blanks: 30.4, 45.6 -> "30 46".
std::string fmtPcts(const std::vector<double>& ps);

// One labelled fixture case: the label ("keep" or "reject", compared lower-cased, nothing trimmed)
// and the six candidate fields.
struct judgeEvalCase {
  std::string label, type, title, do_, dont, why, confidence;
};
// The cases of a fixture file's text: {"cases": [...]}. Fails "parse fixture: <error>".
Result<std::vector<judgeEvalCase>> parseFixture(std::string_view text);

struct evalResult {
  int TP = 0, FN = 0, TN = 0, FP = 0, Errs = 0;
  std::vector<std::string> Slipped;       // bad notes kept, fixture order
  std::vector<std::string> OverRejected;  // good notes rejected, fixture order
};
// One panel outcome per case: kept, or the error.
struct caseOutcome {
  bool keep = false;
  std::string err;  // non-empty: the panel call failed
};
evalResult tally(const std::vector<judgeEvalCase>& cases, const std::vector<caseOutcome>& outcomes);

// The modes. maxChars <= 0: no digest budget. dedupVault empty: no deduplication.
Status runExtractBenchmark(const Context& ctx, const llm::ClientPtr& client, const std::string& dir, int n,
                           int concurrency, int64_t maxChars, bool asJSON, const std::string& dedupVault, int repeat,
                           int samples, std::ostream& out, std::ostream& errOut);
Status runJudgeEval(const Context& ctx, const llm::ClientPtr& client, const std::string& fixturePath, int concurrency,
                    bool asJSON, std::ostream& out, std::ostream& errOut);

}  // namespace qelt::extract
