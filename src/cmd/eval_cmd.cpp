// qelt eval, qelt tune and qelt flywheel: offline reports on how well retrieval and write-back work
// on a real vault. All three open the index read-only and write nothing.
#include <sys/stat.h>

#include <cmath>
#include <memory>
#include <ostream>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/path.h"
#include "cmd/commands.h"
#include "eval/eval.h"
#include "index/load_graph.h"
#include "index/store.h"
#include "index/usage.h"
#include "retrieve/retriever.h"
#include "shellpath/shellpath.h"
#include "vault/walk.h"

namespace qelt::cmd {

namespace {

// A store opened read-only together with the graph and retriever the reports run on; the store is
// closed when this goes away.
struct ReadOnlyRetrieval {
  // The retriever is built on a raw pointer to this store, so the store has to outlive it. Moving
  // the struct moves just the owning pointer; the store itself keeps its address and the
  // retriever's pointer stays good.
  std::unique_ptr<index::Store> store;
  std::shared_ptr<retrieve::Retriever> retriever;
  ReadOnlyRetrieval() = default;
  ReadOnlyRetrieval(const ReadOnlyRetrieval&) = delete;
  // A move leaves the source with a null store, which the destructor tests for, so the store is
  // closed once, by the object that ends up holding it.
  ReadOnlyRetrieval(ReadOnlyRetrieval&&) = default;
  // The retriever is let go before the store it points into is closed. The result of Close is
  // dropped because a destructor has no way to return it.
  ~ReadOnlyRetrieval() {
    retriever.reset();
    if (store) (void)store->Close();
  }
};

// Resolves the root, opens the index, loads the graph from it and builds the retriever on both. If
// loading the graph fails, the destructor of out closes the store that is already open.
Result<ReadOnlyRetrieval> openRetrieval(const std::string& vaultDir) {
  ReadOnlyRetrieval out;
  QELT_ASSIGN_OR_RETURN(out.store, index::OpenReadOnly(vault::ResolveRoot(vaultDir)));
  QELT_ASSIGN_OR_RETURN(auto g, index::LoadGraph(*out.store));
  out.retriever = retrieve::Retriever::NewFromEnv(out.store.get(), g);
  return out;
}

// A read error is passed on as it came, while a decode error is wrapped in what, so the message
// tells which input or stage failed. The caller chooses that text, for example "parse train.json".
Result<std::vector<eval::Case>> readCases(const std::string& file, std::string_view what) {
  QELT_ASSIGN_OR_RETURN(auto text, fileutil::ReadFile(file));
  auto cases = eval::DecodeCases(text);
  if (!cases) return Fail(Error::Wrap(cases.error(), what));
  return cases;
}

const char* passFail(bool ok) { return ok ? "PASS" : "FAIL"; }

// Two decimals, the same precision as the export line that tune prints, so the weights in the
// report and in the command to apply read alike.
std::string weightSet(const eval::WeightSet& w) {
  return fmt::format("fts={:.2f} graph={:.2f} vec={:.2f}", w.FTS, w.Graph, w.Vec);
}

// Both counts share the denominator N, as in "answer@1 7/10, recall 9/10".
std::string score(const eval::Score& s) {
  return fmt::format("answer@1 {}/{}, recall {}/{}", s.Answer1, s.N, s.Recall, s.N);
}

constexpr const char* kTuneLong =
    "Grid-searches the fusion-weight simplex to maximize answer@1 on the training queries (rerank off, so the fused "
    "order is what is measured), then reports how the learned weights and the built-in defaults score on a held-out "
    "test split. Set the winner with QELT_WEIGHT_FTS/GRAPH/VEC. Tuning to the same queries you report on is "
    "p-hacking; pass --test (or use --holdout) so the headline number is held-out.";

// The cases of every file, concatenated in argument order; the first error stops the load.
Result<std::vector<eval::Case>> loadCases(const std::vector<std::string>& files) {
  std::vector<eval::Case> all;
  for (const auto& f : files) {
    QELT_ASSIGN_OR_RETURN(auto cases, readCases(f, fmt::format("parse {}", f)));
    // Cases are moved over without looking for duplicates, so a file named twice contributes its
    // cases twice.
    for (auto& c : cases) all.push_back(std::move(c));
  }
  return all;
}

}  // namespace

// The flag calls return pointers into storage that the flag set keeps. The lambda copies those
// pointers and reads through them when the command runs, so it sees the parsed values and not the
// defaults present at this point.
std::unique_ptr<Command> evalCmd() {
  auto c = std::make_unique<Command>(CommandDef{
      .use = "eval <cases.json>",
      .short_help = "Gate 1: measure Qelt retrieval vs the read-top-3-FTS baseline on a labelled query set",
      .args = MaximumNArgs(1),
  });
  std::string* vault = c->Flags().String("vault", ".", "vault root");
  int* budget = c->Flags().Int("budget", 0, "token budget for the Qelt arm (0 = unbudgeted)");
  c->run = [vault, budget](Command& cmd, const Args& args) -> Status {
    // MaximumNArgs(1) also lets zero arguments through, so the missing file is caught here with a
    // message that shows the usage.
    if (args.empty()) return Fail("provide a cases file: qelt eval <cases.json> --vault <dir>");
    // The cases are read before the index is opened, so a missing or malformed file ends the
    // command without touching the vault.
    QELT_ASSIGN_OR_RETURN(auto cases, readCases(args[0], "parse cases"));
    QELT_ASSIGN_OR_RETURN(auto rr, openRetrieval(*vault));
    const auto rep = eval::RunGate(*rr.store, *rr.retriever, *vault, cases, *budget);
    auto& out = cmd.OutOrStdout();
    out << fmt::format("Gate 1: Qelt vs FTS baselines  (vault: {}, {} cases, budget {}, tokenizer: estimate)\n",
                       *vault, rep.N, *budget);
    out << fmt::format("  surfacing recall @K={}:   qelt {}/{}   fts {}/{}\n", eval::surfaceK, rep.QeltSurfaced, rep.N,
                       rep.FTSSurfaced, rep.N);
    out << fmt::format("  answer@1 (one body read): qelt {}/{}   fts-top1 {}/{}\n", rep.QeltAnswer1, rep.N,
                       rep.FTSAnswer1, rep.N);
    out << fmt::format("  tokens median:  qelt {:.0f}   fts-top1 {:.0f} (matched)   fts-top3 {:.0f} (naive)\n",
                       rep.QeltMedian, rep.FTSTop1Median, rep.FTSTop3Median);
    out << fmt::format("  tokens mean:    qelt {:.0f}   fts-top1 {:.0f}             fts-top3 {:.0f}\n", rep.QeltMean,
                       rep.FTSTop1Mean, rep.FTSTop3Mean);
    out << fmt::format("  sub-claims: surfacing>=fts {} | answer@1>=fts-top1 {} | cheaper-than-naive-top3 {}\n",
                       passFail(rep.SurfacingWin), passFail(rep.AnswerWin), passFail(rep.NaiveCostWin));
    // The report is already printed when the verdict is decided. Anything short of a pass still
    // returns an error, so a caller that looks at the status alone sees the gate fail, while a
    // reader has the full figures.
    if (rep.Pass) {
      out << "  VERDICT: PASS (all three sub-claims hold)\n";
      return Ok();
    }
    out << "  VERDICT: PARTIAL (see sub-claims; matched fts-top1 cost shows the card overhead honestly)\n";
    return Fail("gate 1 not fully met");
  };
  return c;
}

// Gathers a training and a test set, lets TuneWeights search for weights, and prints default and
// learned scores side by side. The weights are only suggested through export lines; nothing here
// stores them.
std::unique_ptr<Command> tuneCmd() {
  auto c = std::make_unique<Command>(CommandDef{
      .use = "tune <train-cases.json> [more-cases.json ...]",
      .short_help = "Learn fusion weights (FTS/graph/vector) from labelled queries, validated on held-out",
      .long_help = kTuneLong,
      .args = MinimumNArgs(1),
  });
  std::string* vault = c->Flags().String("vault", ".", "vault root");
  std::string* testFile = c->Flags().String("test", "", "held-out test cases file (else --holdout splits the train set)");
  double* step = c->Flags().Float64("step", 0.05, "weight grid step (smaller = finer search)");
  double* holdout = c->Flags().Float64("holdout", 0.33, "test fraction when --test is not given");
  c->run = [vault, testFile, step, holdout](Command& cmd, const Args& args) -> Status {
    QELT_ASSIGN_OR_RETURN(auto loaded, loadCases(args));
    std::vector<eval::Case> train, test;
    if (!testFile->empty()) {
      QELT_ASSIGN_OR_RETURN(test, loadCases({*testFile}));
      // With --test the positional files all go to training, and --holdout is not consulted.
      train = std::move(loaded);
    } else {
      double h = *holdout;
      // Written as a negated range test so that NaN is caught too: 0, 1, negative numbers and NaN
      // all fall back to 0.33.
      if (!(h > 0 && h < 1)) h = 0.33;
      // The fraction becomes "every k-th case". 0.33 gives round(3.03) = 3 and 0.25 gives 4, so
      // the real share is 1/k and only near the one asked for.
      int64_t k = static_cast<int64_t>(std::round(1 / h));
      // A fraction such as 0.8 rounds to k = 1, which would send every case to the test set and
      // leave nothing to train on. With 2 as the floor, at most half of the cases are held out.
      if (k < 2) k = 2;
      for (size_t i = 0; i < loaded.size(); i++) {
        // Counting from one puts indexes 2, 5 and 8 in the test set for k = 3, so ten cases split
        // into 7 for training and 3 for testing. The split depends on order alone, so the same
        // files give the same split on each run.
        if ((static_cast<int64_t>(i) + 1) % k == 0) {
          test.push_back(std::move(loaded[i]));
        } else {
          train.push_back(std::move(loaded[i]));
        }
      }
    }
    // Reached with an empty cases file, or when fewer than k cases were loaded: two cases with k =
    // 3 leave 2 for training and 0 for testing.
    if (train.empty() || test.empty()) {
      return Fail(Errorf("need non-empty train and test sets (train {}, test {})", train.size(), test.size()));
    }
    QELT_ASSIGN_OR_RETURN(auto rr, openRetrieval(*vault));
    const bool vectors = rr.retriever->VectorsActive();
    double s = *step;
    // A step outside (0, 0.5], or NaN, is replaced by 0.05 without a message. The heading prints
    // s, the step really used, and not the flag's value.
    if (!(s > 0 && s <= 0.5)) s = 0.05;
    const auto rep = eval::TuneWeights(*rr.retriever, train, test, s, vectors);
    auto& out = cmd.OutOrStdout();
    out << fmt::format("qelt tune (vault {}, vectors {}, {} candidates, step {:.2f})\n", *vault, vectors,
                       rep.Candidates, s);
    out << fmt::format("  train {} cases, test {} cases (held-out)\n", train.size(), test.size());
    out << fmt::format("  default ({}):\n      train {} | test {}\n", weightSet(rep.Default), score(rep.DefaultTrain),
                       score(rep.DefaultTest));
    out << fmt::format("  learned ({}):\n      train {} | test {}\n", weightSet(rep.Best), score(rep.BestTrain),
                       score(rep.BestTest));
    // The verdict rests on held-out answer@1 alone; the training scores and recall are printed but
    // do not sway it. With 12 against 10 this branch reports +2.
    if (rep.BestTest.Answer1 > rep.DefaultTest.Answer1) {
      out << fmt::format("  VERDICT: learned weights beat default on held-out (+{} answer@1). Apply with:\n",
                         rep.BestTest.Answer1 - rep.DefaultTest.Answer1);
      out << fmt::format("      export QELT_WEIGHT_FTS={:.2f} QELT_WEIGHT_GRAPH={:.2f} QELT_WEIGHT_VEC={:.2f}\n",
                         rep.Best.FTS, rep.Best.Graph, rep.Best.Vec);
    } else if (rep.BestTest.Answer1 == rep.DefaultTest.Answer1) {
      out << "  VERDICT: learned weights TIE the default on held-out; keep the default (no evidence of a real gain).\n";
    } else {
      out << fmt::format(
          "  VERDICT: learned weights LOSE on held-out ({} vs {} answer@1); the train win did not generalize. Keep "
          "the default.\n",
          rep.BestTest.Answer1, rep.DefaultTest.Answer1);
    }
    // A tie or a loss is a finding, not a failure, so the command succeeds with each of the three
    // verdicts, unlike eval.
    return Ok();
  };
  return c;
}

std::unique_ptr<Command> flywheelCmd() {
  auto c = std::make_unique<Command>(CommandDef{
      .use = "flywheel [vault]",
      .short_help = "Show write-back reuse metrics: does the knowledge get reused by later sessions?",
      .args = MaximumNArgs(1),
  });
  bool* asJSON = c->Flags().Bool("json", false, "emit JSON");
  int* top = c->Flags().Int("top", 8, "show the N most-reused notes");
  c->run = [asJSON, top](Command& cmd, const Args& args) -> Status {
    QELT_ASSIGN_OR_RETURN(const std::string root, existingVaultArg(args));
    struct stat st {};
    // Tested before the open so that a vault without an index gets a message naming the command
    // that builds one.
    if (::stat(path::Join({root, ".qelt", "qelt.db"}).c_str(), &st) != 0) {
      return Fail(Errorf("no index (run: qelt index {})", shellpath::Quote(root)));
    }
    QELT_ASSIGN_OR_RETURN(auto store, index::OpenReadOnly(root));
    // Closes the store on each way out from here on, including a failed statistics query. It is
    // declared after the store pointer, so it runs before that pointer frees the store it refers
    // to.
    struct Closer {
      index::Store& s;
      ~Closer() { (void)s.Close(); }
    } closer{*store};
    index::FlywheelStats stats;
    QELT_TRY(index::FlywheelStatsContext(*store, Context::Background(), stats));
    const auto topNotes = index::TopReused(*store, *top);
    auto& out = cmd.OutOrStdout();
    if (*asJSON) {
      json::Writer w;
      w.BeginObject();
      w.Key("stats");
      index::WriteJSON(w, stats);
      w.Key("top_reused");
      // An empty list is written as null and not as [], so readers of the JSON have to accept both
      // forms for top_reused.
      if (topNotes.empty()) {
        w.Null();
      } else {
        w.BeginArray();
        for (const auto& n : topNotes) index::WriteJSON(w, n);
        w.EndArray();
      }
      w.EndObject();
      out << json::Indent(w.str(), "", "  ") << "\n";
      // Returning here keeps the output pure JSON, with none of the report text below.
      return Ok();
    }
    out << "Qelt write-back flywheel (does knowledge get reused by later sessions?)\n\n";
    out << fmt::format("  reuse rate:            {:.0f}%   ({} of {} write-backs reused in a later session)\n",
                       stats.ReuseRatePct, stats.Reused, stats.Authored);
    out << fmt::format("  total reuses:          {}\n", stats.TotalReuses);
    out << fmt::format("  median time to reuse:  {:.1f} h\n", stats.MedianHoursToReuse);
    out << fmt::format("  input health:          {:.0f} writes per 100 reads\n", stats.WritesPer100Reads);
    if (!topNotes.empty()) {
      out << "\n  most-reused notes:\n";
      // Counts are right-aligned in three columns, so the note ids line up for counts up to 999.
      for (const auto& n : topNotes) out << fmt::format("    {:>3}x  {}\n", n.ReuseCount, n.NoteID);
    }
    out << "\n  Reuse = a qelt_fetch of a note >=10min after it was written (a LATER session\n";
    out << "  inheriting it). Search-surfaced reuse is not counted, so this is a floor.\n";
    return Ok();
  };
  return c;
}

}  // namespace qelt::cmd
