/*
 * Measures the extraction pipeline and its judge panel and prints the results as text or JSON. The
 * benchmark samples transcripts and takes them in parallel through digest, extraction, vault
 * lookup and panel, one row per transcript; the rows are summed into percentages, and the
 * precision picks the verdict. With more than one repeat the same sample is graded again per
 * repeat, and mean, spread and flipping transcripts are reported instead. The judge evaluation
 * skips extraction: labelled cases go straight to the panel and the outcomes are tallied against
 * the labels. Parallel tasks fill preallocated slots, so results keep input order whichever
 * finishes first.
 */
#include "extract/evaluate.h"

#include <sys/stat.h>

#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/bounded_for.h"
#include "base/defer.h"
#include "base/fileutil.h"
#include "base/format.h"
#include "base/json_tree.h"
#include "base/path.h"
#include "base/utf8.h"
#include "extract/extract.h"
#include "extract/handoff.h"
#include "index/store.h"
#include "retrieve/retriever.h"
#include "vault/walk.h"

namespace qelt::extract {

void WriteJSON(json::Writer& w, const benchRow& r) {
  w.BeginObject();
  w.Key("file").String(r.file);
  w.Key("size_kb").Int(r.size_kb);
  w.Key("had_writeback").Bool(r.had_writeback);
  w.Key("candidates").Int(r.candidates);
  w.Key("duplicates").Int(r.duplicates);
  w.Key("kept").Int(r.kept);
  w.Key("unanimous").Int(r.unanimous);
  if (!r.err.empty()) w.Key("err").String(r.err);
  w.EndObject();
}

// Sums one run. N includes failed rows, so a transcript that could not be graded lowers the
// coverage. Two rows with 5 candidates, 2 duplicates, 2 kept and 1 candidate, 1 duplicate, 0 kept
// give totalC 6, totalDup 3, totalK 2 and extractCov 1: precision 66.7% (2 of 3), coverage 50% (1
// of 2).
benchStats computeStats(const std::vector<benchRow>& rows) {
  benchStats s;
  s.N = static_cast<int>(rows.size());
  for (const auto& r : rows) {
    if (r.had_writeback) s.manual++;
    // Counts the transcript once however many fresh candidates it has; one whose candidates are
    // all duplicates adds nothing.
    if (r.candidates > r.duplicates) s.extractCov++;
    s.totalC += r.candidates;
    s.totalDup += r.duplicates;
    s.totalK += r.kept;
    s.totalU += r.unanimous;
  }
  return s;
}

// The zero check keeps NaN and infinity out of the reports: a run without fresh candidates gets a
// precision of 0.
double pct(double num, double den) { return den == 0 ? 0 : num / den * 100; }
// Fresh candidates whose panel call failed stay in the denominator, because gradeRow has already
// counted them.
double precisionPct(const benchStats& s) { return pct(s.totalK, s.totalC - s.totalDup); }
double coveragePct(const benchStats& s) { return pct(s.extractCov, s.N); }
double manualPct(const benchStats& s) { return pct(s.manual, s.N); }

// Compares the unrounded precision, while the reports print whole numbers: 39 kept of 49 fresh is
// 79.6, printed as 80% but still in the middle band. Each limit belongs to the band above it, and
// a run with nothing fresh has precision 0 and so gets the last verdict.
std::string verdictFor(double precision) {
  if (precision >= 80) return "SHIP the pending-review queue (precision >= 80%)";
  if (precision >= 60) return "SHIP behind review (precision 60-80%: human veto carries it)";
  return "STOP (precision < 60%: the review queue would be a spam filter)";
}

namespace {

std::string f0(double v) { return fmtx::FormatFloat(v, 'f', 0); }
std::string f1(double v) { return fmtx::FormatFloat(v, 'f', 1); }
std::string boolText(bool b) { return b ? "true" : "false"; }

std::string joinDescribe(const std::vector<llm::ClientPtr>& judges) {
  std::string s;
  for (size_t i = 0; i < judges.size(); i++) {
    if (i > 0) s += ", ";
    s += judges[i]->Describe();
  }
  return s;
}

// An empty list is written as null, not as [], so readers of the reports must accept either null
// or an array in these fields.
void stringListOrNull(json::Writer& w, const std::vector<std::string>& v) {
  if (v.empty()) {
    w.Null();
    return;
  }
  w.StringList(v);
}

// ---- the extraction benchmark ----

int64_t sizeKB(const std::string& path) {
  struct stat st {};
  // A file that cannot be examined counts as 0 KB and does not fail the row; Digest opens the same
  // path right after and reports its own error.
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Rounds down: 2047 bytes give 1, anything under 1024 gives 0.
  return static_cast<int64_t>(st.st_size) / 1024;
}

// The settings shared by the tasks of a run. It owns nothing: context, client, judges, retriever
// and stream are borrowed and must outlive it. Tasks only read the struct, and their writes to the
// stream go through a mutex.
struct rowsJob {
  const Context& ctx;
  const llm::Client& client;
  const retrieve::Retriever* retriever;  // null: nothing counts as known
  int64_t maxChars;
  const std::vector<llm::ClientPtr>& judges;
  int concurrency;
  int samples;
  std::ostream* verbose;  // null: quiet
};

// Grades one transcript into its own row. A digest or extraction error ends the row with its
// candidate counts still zero, while a judge error costs only the candidate at hand and the loop
// goes on. Only printing needs the mutex, because no other task of the run touches this row.
void gradeRow(const rowsJob& job, const std::string& path, benchRow& row, std::mutex& printMu) {
  row.file = path::Base(path);
  row.size_kb = sizeKB(path);
  DigestStats stats;
  auto digest = Digest(path, job.maxChars, stats);
  if (!digest) {
    row.err = "digest: " + digest.error().Message();
    return;
  }
  row.had_writeback = stats.HadWriteback;
  auto cands = ExtractConsistent(job.ctx, job.client, *digest, job.samples);
  if (!cands) {
    row.err = "extract: " + cands.error().Message();
    return;
  }
  // An extraction that found nothing can come back without a list; this empty vector lets the loop
  // run over nothing in that case. It is a named local because the reference below may bind to it.
  const std::vector<Candidate> none;
  const auto& list = cands->has_value() ? **cands : none;
  row.candidates = static_cast<int>(list.size());
  for (const auto& c : list) {
    // The lookup comes before the panel, so a note the vault already has costs no judge calls and
    // stays out of the precision.
    if (knownInVault(job.ctx, job.retriever, c).known) {
      row.duplicates++;
      continue;
    }
    PanelVerdict v;
    if (auto st = JudgePanel(job.ctx, job.judges, PanelMajority, c, v); !st) {
      // The candidate stays counted as fresh but not as kept, so it lowers the precision. A later
      // judge error in the same row overwrites this text.
      row.err = "judge: " + st.error().Message();
      continue;
    }
    if (v.Keep) {
      row.kept++;
      // Unanimous is a subset of kept: with three lenses, KeepN 2 adds to kept alone and KeepN 3
      // to both.
      if (v.KeepN == v.Total) row.unanimous++;
    }
  }
  // Lines appear in the order rows finish, not in path order, and a row that returned early above
  // prints none.
  if (job.verbose) {
    std::lock_guard lk(printMu);
    *job.verbose << fmt::format("  {} writeback={} cands={} dup={} kept={}(u{}) {}\n", fmtx::PadRight(row.file, 40),
                                fmtx::PadRight(boolText(row.had_writeback), 5), row.candidates, row.duplicates,
                                row.kept, row.unanimous, row.err);
  }
}

std::vector<benchRow> benchmarkRows(const rowsJob& job, const std::vector<std::string>& paths) {
  // Sized before the tasks start, so no slot moves while they write, and rows[i] belongs to
  // paths[i].
  std::vector<benchRow> rows(paths.size());
  std::mutex printMu;
  BoundedFor(paths.size(), job.concurrency, [&](size_t i) { gradeRow(job, paths[i], rows[i], printMu); });
  return rows;
}

double mean(const std::vector<double>& v) {
  if (v.empty()) return 0;
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

// Population standard deviation (divided by the number of runs).
double stddev(const std::vector<double>& v) {
  if (v.empty()) return 0;
  const double m = mean(v);
  double s = 0;
  for (double x : v) s += (x - m) * (x - m);
  // For runs of 40, 50 and 60 the mean is 50, the squares sum to 200, and the result is the root
  // of 200/3, about 8.2.
  return std::sqrt(s / static_cast<double>(v.size()));
}

void doubles(json::Writer& w, const std::vector<double>& v) {
  w.BeginArray();
  for (double x : v) w.Double(x);
  w.EndArray();
}

// Grades the same sample repeat times and reports how far the figures move. Coverage and precision
// are averaged over runs, not over candidates, so a run with few candidates weighs as much as one
// with many. Model failures are already folded into the rows and do not end it. The only caller
// passes a repeat above 1.
Status runVarianceBenchmark(const rowsJob& base, const std::vector<std::string>& paths, bool independent, int repeat,
                            bool asJSON, std::ostream& out, std::ostream& errOut) {
  rowsJob job = base;
  // Silences the per-row lines of the repeated runs; unless JSON was asked for, one summary line
  // per run takes their place.
  job.verbose = nullptr;
  std::vector<double> covs, precs;
  int64_t sumC = 0;
  std::map<std::string, int> yielded;  // base name -> runs with a fresh candidate
  for (int run = 1; run <= repeat; run++) {
    const auto rows = benchmarkRows(job, paths);
    const auto st = computeStats(rows);
    covs.push_back(coveragePct(st));
    precs.push_back(precisionPct(st));
    sumC += st.totalC;
    for (const auto& r : rows) {
      // The same test as extractCov in computeStats, so the per-file counts and the coverage
      // figure agree on what a yield is.
      if (r.candidates > r.duplicates) yielded[r.file]++;
    }
    if (!asJSON) {
      errOut << fmt::format("  run {}/{}: coverage {}%  precision {}%  candidates {}\n", run, repeat,
                            f0(covs.back()), f0(precs.back()), st.totalC);
    }
  }
  const double candMean = static_cast<double>(sumC) / (repeat < 1 ? 1 : repeat);
  int always = 0, never = 0;
  std::vector<std::string> unstable;
  for (const auto& p : paths) {
    const std::string name = path::Base(p);
    // Files that yielded nothing are absent from the map, and asking count first keeps operator[]
    // from inserting them. With 5 repeats, k = 5 is always, 0 is never, and 3 is listed as "(3/5
    // runs)".
    const int k = yielded.count(name) ? yielded[name] : 0;
    if (k == repeat) {
      always++;
    } else if (k == 0) {
      never++;
    } else {
      unstable.push_back(fmt::format("{} ({}/{} runs)", name, k, repeat));
    }
  }

  if (asJSON) {
    // The keys go out in alphabetical order, as in the other two reports here; a new key needs its
    // sorted place to keep that.
    json::Writer w;
    w.BeginObject();
    w.Key("candidates_per_run_mean").Double(candMean);
    w.Key("coverage_pct_mean").Double(mean(covs));
    w.Key("coverage_pct_runs");
    doubles(w, covs);
    w.Key("coverage_pct_stddev").Double(stddev(covs));
    w.Key("independent_judge").Bool(independent);
    w.Key("precision_pct_mean").Double(mean(precs));
    w.Key("precision_pct_runs");
    doubles(w, precs);
    w.Key("precision_pct_stddev").Double(stddev(precs));
    w.Key("repeats").Int(repeat);
    w.Key("sampled").Int(static_cast<int64_t>(paths.size()));
    w.Key("sessions_always_yield").Int(always);
    w.Key("sessions_never_yield").Int(never);
    w.Key("sessions_unstable").Int(static_cast<int64_t>(unstable.size()));
    w.Key("unstable_sessions");
    stringListOrNull(w, unstable);
    w.EndObject();
    out << json::Indent(w.str(), "", "  ") << "\n";
    return Ok();
  }
  auto pcts = [](const std::vector<double>& v) { return fmtPcts(v); };
  out << fmt::format("\nQelt extraction VARIANCE benchmark ({} repeats, {} transcripts, panel independent={})\n",
                     repeat, paths.size(), boolText(independent));
  out << fmt::format("\n  coverage:   {}% +/- {}%   (per run: {})\n", f0(mean(covs)), f0(stddev(covs)), pcts(covs));
  out << fmt::format("  precision:  {}% +/- {}%   (per run: {})\n", f0(mean(precs)), f0(stddev(precs)), pcts(precs));
  out << fmt::format("  candidates: {} per run (mean)\n", f1(candMean));
  out << fmt::format("\nper-session stability (of {} transcripts, across {} runs):\n", paths.size(), repeat);
  out << fmt::format("  ALWAYS yields a note:  {}\n", always);
  out << fmt::format("  NEVER yields a note:   {}\n", never);
  out << fmt::format("  UNSTABLE (flips):      {}   <- where the coverage variance lives\n", unstable.size());
  for (const auto& u : unstable) out << fmt::format("     - {}\n", u);
  return Ok();
}

}  // namespace

std::string fmtPcts(const std::vector<double>& ps) {
  std::string s;
  for (size_t i = 0; i < ps.size(); i++) {
    if (i > 0) s += ' ';
    s += f0(ps[i]);
  }
  return s;
}

// Samples transcripts, sets up the optional vault retriever and the panel, then either hands over
// to the variance form or grades once and reports. It fails only when sampling fails or finds
// nothing; trouble with single transcripts ends up in their rows, and trouble opening the vault
// leaves the retriever null.
Status runExtractBenchmark(const Context& ctx, const llm::ClientPtr& client, const std::string& dir, int n,
                           int concurrency, int64_t maxChars, bool asJSON, const std::string& dedupVault, int repeat,
                           int samples, std::ostream& out, std::ostream& errOut) {
  QELT_ASSIGN_OR_RETURN(auto paths, sampleTranscripts(dir, n));
  // Past this check the sample has at least one transcript, so N is above 0 in the figures below.
  if (paths.empty()) return Fail(Errorf("no usable transcripts in {}", dir));

  // A vault that cannot be opened only turns deduplication off.
  std::unique_ptr<index::Store> store;
  std::shared_ptr<retrieve::Retriever> retriever;
  if (!dedupVault.empty()) {
    const std::string root = vault::ResolveRoot(dedupVault);
    if (auto s = index::OpenReadOnly(root)) {
      store = std::move(*s);
      retriever = buildVaultRetriever(*store, dedupVault, root, errOut);
    }
  }
  // Locals go in reverse order of declaration: this closes the store first, then the retriever
  // reference is dropped, then the store object is destroyed. Declaring the retriever before the
  // store would leave it pointing at a destroyed store for a moment.
  Defer closer{[&] {
    if (store) (void)store->Close();
  }};

  const auto panel = llm::NewJudgePanelFromEnv(client);
  if (!asJSON) {
    errOut << fmt::format("grading {} transcripts: extractor {}, judge panel [{}] (independent={}, majority keep)\n",
                          paths.size(), client->Describe(), joinDescribe(panel.judges), boolText(panel.independent));
    // Without an independent panel the extractor judges its own notes, so the precision is
    // labelled "self-grade, inflated" in the text report too.
    if (!panel.independent) {
      errOut << "WARNING: judge panel == extractor (self-grade). Set QELT_JUDGE_AGENT/QELT_JUDGE_MODEL (and "
                "QELT_JUDGE2_*/QELT_JUDGE3_*) for an honest, model-diverse number.\n";
    }
  }
  if (concurrency < 1) concurrency = 1;
  // Borrows from panel, client and retriever, which all live until this function returns. In JSON
  // mode the null stream keeps the row lines off errOut.
  rowsJob job{ctx, *client, retriever.get(), maxChars, panel.judges, concurrency, samples, asJSON ? nullptr : &errOut};
  if (repeat > 1) return runVarianceBenchmark(job, paths, panel.independent, repeat, asJSON, out, errOut);

  const auto rows = benchmarkRows(job, paths);
  const auto st = computeStats(rows);
  int errors = 0;
  for (const auto& r : rows) {
    // Counts rows that failed before yielding a candidate. A row that has candidates and a judge
    // error is not among them.
    if (!r.err.empty() && r.candidates == 0) errors++;
  }
  const int fresh = st.totalC - st.totalDup;
  const double precision = precisionPct(st);
  const std::string verdict = verdictFor(precision);

  if (asJSON) {
    json::Writer w;
    w.BeginObject();
    w.Key("candidates").Int(st.totalC);
    w.Key("duplicates").Int(st.totalDup);
    w.Key("errors").Int(errors);
    w.Key("extraction_coverage_sessions").Int(st.extractCov);
    w.Key("fresh").Int(fresh);
    w.Key("independent_judge").Bool(panel.independent);
    w.Key("kept").Int(st.totalK);
    w.Key("manual_writeback_sessions").Int(st.manual);
    w.Key("precision_pct").Double(precision);
    w.Key("rows").BeginArray();
    for (const auto& r : rows) WriteJSON(w, r);
    w.EndArray();
    w.Key("sampled").Int(st.N);
    w.Key("unanimous").Int(st.totalU);
    w.Key("verdict").String(verdict);
    w.EndObject();
    out << json::Indent(w.str(), "", "  ") << "\n";
    return Ok();
  }

  const double cov = coveragePct(st), manual = manualPct(st);
  std::string lift;
  // Manual coverage is the divisor, so zero needs wording of its own. With fresh notes from 12 of
  // 40 transcripts and 5 of 40 written back by hand, 30% over 12.5% gives "2.4x".
  if (st.manual == 0 && st.extractCov == 0) {
    lift = "n/a";
  } else if (st.manual == 0) {
    lift = "from zero";
  } else {
    lift = f1(cov / manual) + "x";
  }
  out << "\nQelt write-back benchmark: auto-extraction vs the current manual (nudge) algo\n";
  out << fmt::format("transcripts graded: {}   (LLM errors: {})   dir: {}\n", st.N, errors, dir);
  out << "\nCURRENT ALGO (manual write-back, Stop-hook nudge)\n";
  out << fmt::format("  sessions that wrote back:        {} / {}   ({}% coverage)\n", st.manual, st.N, f0(manual));
  out << "\nAUTO-EXTRACTION\n";
  out << fmt::format("  sessions yielding >=1 fresh note: {} / {}   ({}% coverage)\n", st.extractCov, st.N, f0(cov));
  out << fmt::format("  candidate notes:                 {}   ({} per session)\n", st.totalC,
                     f1(static_cast<double>(st.totalC) / (st.N == 0 ? 1 : st.N)));
  if (!dedupVault.empty()) {
    out << fmt::format("  already-known (deduped out):     {}   ({}% of candidates)\n", st.totalDup,
                       f0(static_cast<double>(st.totalDup) / std::max(st.totalC, 1) * 100));
    out << fmt::format("  fresh (reach review):            {}\n", fresh);
  }
  out << fmt::format("  panel keep-worthy (of fresh):    {} / {}   (PRECISION {}%, {} 3-lens panel, majority)\n",
                     st.totalK, fresh, f0(precision), panel.independent ? "independent" : "self-grade, inflated");
  out << fmt::format("  of those, unanimous (3/3 lenses): {}   (the strictest bar)\n", st.totalU);
  out << fmt::format("\nCOVERAGE LIFT: {} ({}% of sessions get a note vs {}% manually)\n", lift, f0(cov), f0(manual));
  out << fmt::format("VERDICT: {}\n", verdict);
  return Ok();
}

// ---- the judge evaluation ----

Result<std::vector<judgeEvalCase>> parseFixture(std::string_view text) {
  auto fail = [](const std::string& why) { return Fail(Error::New("parse fixture: " + why)); };
  std::string perr;
  const nlohmann::json doc = json::Parse(text, &perr);
  if (!perr.empty()) return fail(perr);
  // A bare null decodes to no cases; runJudgeEval then stops because the fixture is empty.
  if (doc.is_null()) return std::vector<judgeEvalCase>{};
  if (!doc.is_object()) return fail("json: cannot unmarshal " + std::string(doc.type_name()) + " into the fixture object");
  std::vector<judgeEvalCase> out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!utf8::EqualFold(it.key(), "cases")) continue;
    const auto& list = it.value();
    if (list.is_null()) continue;
    if (!list.is_array()) return fail("json: cannot unmarshal " + std::string(list.type_name()) + " into field cases");
    // Keys match in any letter case, so "Cases" and "cases" can both be present. The one that
    // comes later in the object's order replaces the earlier list and does not extend it, while a
    // null one leaves the earlier list alone.
    out.clear();
    for (const auto& item : list) {
      judgeEvalCase c;
      if (item.is_null()) {
        // A null entry becomes a case with empty fields. It still goes to the panel, but its empty
        // label puts it on neither side in tally.
        out.push_back(c);
        continue;
      }
      if (!item.is_object()) return fail("json: cannot unmarshal " + std::string(item.type_name()) + " into a case");
      const std::pair<std::string_view, std::string*> fields[] = {
          {"label", &c.label}, {"type", &c.type}, {"title", &c.title},          {"do", &c.do_},
          {"dont", &c.dont},   {"why", &c.why},   {"confidence", &c.confidence}};
      // Unknown members are ignored and null leaves a field as it is, but a value of any other
      // type fails the whole fixture.
      for (auto f = item.begin(); f != item.end(); ++f) {
        for (const auto& [key, dst] : fields) {
          if (!utf8::EqualFold(f.key(), key)) continue;
          if (f.value().is_string()) {
            *dst = f.value().get<std::string>();
          } else if (!f.value().is_null()) {
            return fail("json: cannot unmarshal " + std::string(f.value().type_name()) + " into field " +
                        std::string(key) + " of type string");
          }
          break;
        }
      }
      out.push_back(std::move(c));
    }
  }
  return out;
}

// Sorts outcomes into the four cells, with "keep" as the positive label: a kept good note is TP, a
// kept bad one FP. The two vectors run in parallel, so outcomes needs at least as many entries as
// cases. A label other than the two adds to no counter.
evalResult tally(const std::vector<judgeEvalCase>& cases, const std::vector<caseOutcome>& outcomes) {
  evalResult r;
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& c = cases[i];
    const auto& o = outcomes[i];
    // Failed panel calls are set aside before the label is looked at, so they touch neither recall
    // nor specificity.
    if (!o.err.empty()) {
      r.Errs++;
      continue;
    }
    const std::string label = utf8::ToLower(c.label);
    if (label == "keep") {
      if (o.keep) {
        r.TP++;
      } else {
        r.FN++;
        r.OverRejected.push_back(c.title);
      }
    } else if (label == "reject") {
      if (o.keep) {
        r.FP++;
        r.Slipped.push_back(c.title);
      } else {
        r.TN++;
      }
    }
  }
  return r;
}

// Puts the labelled cases to the same panel and majority rule as the benchmark, so its recall and
// specificity tell how far the benchmark's precision can be relied on. A failed panel call is
// stored in the case's outcome; only an unreadable, malformed or empty fixture fails the run.
Status runJudgeEval(const Context& ctx, const llm::ClientPtr& client, const std::string& fixturePath, int concurrency,
                    bool asJSON, std::ostream& out, std::ostream& errOut) {
  QELT_ASSIGN_OR_RETURN(std::string text, fileutil::ReadFile(fixturePath));
  QELT_ASSIGN_OR_RETURN(auto cases, parseFixture(text));
  if (cases.empty()) return Fail(Errorf("no cases in {}", fixturePath));
  const auto panel = llm::NewJudgePanelFromEnv(client);
  if (!asJSON) {
    errOut << fmt::format("judge-eval: {} cases via panel [{}] (independent={})\n", cases.size(),
                          joinDescribe(panel.judges), boolText(panel.independent));
  }
  // Below 1 means 4 here, whereas the extraction benchmark falls back to 1.
  if (concurrency < 1) concurrency = 4;
  std::vector<caseOutcome> outcomes(cases.size());
  BoundedFor(cases.size(), concurrency, [&](size_t i) {
    const auto& c = cases[i];
    // The fields are filled by position, so this order must follow the declaration of Candidate.
    const Candidate cand{c.type, c.title, c.do_, c.dont, c.why, c.confidence};
    PanelVerdict v;
    if (auto st = JudgePanel(ctx, panel.judges, PanelMajority, cand, v)) {
      outcomes[i].keep = v.Keep;
    } else {
      outcomes[i].err = st.error().Message();
    }
  });
  const evalResult r = tally(cases, outcomes);
  // Failed cases and unknown labels are missing from these totals, so labelled can be lower than
  // the number of cases. With 18 of 20 good notes kept and 15 of 20 bad ones rejected, recall is
  // 90, specificity 75 and accuracy 82.5 (33 of 40).
  const int good = r.TP + r.FN, bad = r.TN + r.FP, labelled = good + bad;
  const double recall = pct(r.TP, good), specificity = pct(r.TN, bad), accuracy = pct(r.TP + r.TN, labelled);

  if (asJSON) {
    json::Writer w;
    w.BeginObject();
    w.Key("accuracy_pct").Double(accuracy);
    w.Key("bad_that_slipped_through");
    stringListOrNull(w, r.Slipped);
    w.Key("bad_total").Int(bad);
    w.Key("cases").Int(static_cast<int64_t>(cases.size()));
    w.Key("errors").Int(r.Errs);
    w.Key("good_over_rejected");
    stringListOrNull(w, r.OverRejected);
    w.Key("good_total").Int(good);
    w.Key("independent_judge").Bool(panel.independent);
    w.Key("kept_bad").Int(r.FP);
    w.Key("kept_good").Int(r.TP);
    w.Key("recall_pct").Double(recall);
    w.Key("rejected_bad").Int(r.TN);
    w.Key("rejected_good").Int(r.FN);
    w.Key("specificity_pct").Double(specificity);
    w.EndObject();
    out << json::Indent(w.str(), "", "  ") << "\n";
    return Ok();
  }
  out << fmt::format("\nJudge-panel discrimination benchmark (majority keep, independent={})\n",
                     boolText(panel.independent));
  out << fmt::format("cases: {}   (LLM errors: {})\n", cases.size(), r.Errs);
  out << fmt::format("\nKEEPS THE GOOD (recall):       {} / {}   ({}%)\n", r.TP, good, f0(recall));
  out << fmt::format("REJECTS THE BAD (specificity): {} / {}   ({}%)   <- the discrimination signal\n", r.TN, bad,
                     f0(specificity));
  out << fmt::format("accuracy:                      {} / {}   ({}%)\n", r.TP + r.TN, labelled, f0(accuracy));
  if (!r.Slipped.empty()) {
    out << fmt::format("\nBAD notes the panel WRONGLY KEPT ({}):\n", r.Slipped.size());
    for (const auto& t : r.Slipped) out << fmt::format("  - {}\n", t);
  }
  if (!r.OverRejected.empty()) {
    out << fmt::format("\nGOOD notes the panel WRONGLY REJECTED ({}):\n", r.OverRejected.size());
    for (const auto& t : r.OverRejected) out << fmt::format("  - {}\n", t);
  }
  return Ok();
}

}  // namespace qelt::extract
