// qelt extract: candidate notes from an agent session transcript, printed as JSON or handed to a
// vault's review queue (what the Stop hook runs after each session), the report of problems that
// recur across a folder of transcripts, and the evaluation modes (the extraction benchmark and the
// judge evaluation).
#include <charconv>
#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "cmd/commands.h"
#include "extract/evaluate.h"
#include "extract/extract.h"
#include "extract/handoff.h"
#include "index/owner_wait.h"
#include "llm/llm.h"
#include "vault/walk.h"

namespace qelt::cmd {

namespace {

// QELT_EXTRACT_SAMPLES when it is an integer above 1, else samples.
int samplesFromEnv(int samples) {
  const char* v = std::getenv("QELT_EXTRACT_SAMPLES");
  if (v == nullptr) return samples;
  // Blanks around the number are dropped first, because from_chars does not skip them: " 3 "
  // counts as 3.
  const std::string_view s = utf8::TrimSpace(v);
  int n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Refuses text that is no integer or overflows int, text with something after the number such as
  // "3x", and values of 1 or less. Each leaves samples as it was; "+3" does too, since from_chars
  // takes no plus sign.
  if (ec != std::errc() || p != s.data() + s.size() || n <= 1) return samples;
  return n;
}

}  // namespace

// One command with four modes, tried in a fixed order: judge-eval, benchmark, recurring, then the
// single transcript. When several mode flags are given, the first in that order runs and the
// others are ignored.
std::unique_ptr<Command> extractCmd() {
  auto c = std::make_unique<Command>(CommandDef{
      .use = "extract [transcript.jsonl]",
      .short_help =
          "Extract candidate write-back notes from a session transcript (--benchmark to grade vs manual write-back)",
      .long_help =
          std::string("Extract candidate write-back notes from a session transcript (--benchmark to grade vs manual "
                      "write-back).\n\n") +
          kModelEnvHelp +
          "\n  QELT_EXTRACT_SAMPLES      extraction samples merged per transcript\n"
          "The judge panel reads the same variables under the prefixes QELT_JUDGE, QELT_JUDGE2 and QELT_JUDGE3 "
          "(QELT_JUDGE_AGENT, QELT_JUDGE_MODEL, ...); without any, the model above judges alone.",
      .args = MaximumNArgs(1),
  });
  auto& f = c->Flags();
  bool* benchmark = f.Bool("benchmark", false, "grade the extractor over a directory of transcripts vs manual write-back");
  int* n = f.Int("n", 15, "benchmark: max transcripts to sample");
  int* concurrency = f.Int("concurrency", 4, "benchmark: parallel LLM calls");
  int* maxChars = f.Int("max-chars", 48000, "max digest size fed to the model");
  bool* asJSON = f.Bool("json", false, "benchmark: emit JSON instead of a report");
  std::string* toPending =
      f.String("to-pending", "", "persist extracted candidates to this vault's review queue instead of printing");
  std::string* dedupVault =
      f.String("dedup-vault", "", "benchmark: dedup candidates against this vault and report fresh vs already-known");
  std::string* judgeEval = f.String(
      "judge-eval", "",
      "grade the judge PANEL's discrimination over a labeled good/bad fixture (JSON): keeps good AND rejects bad");
  int* repeat = f.Int("repeat", 1,
        "benchmark: run K times and report coverage/precision mean +/- stddev + per-session stability "
        "(variance-aware)");
  int* samples = f.Int("samples", 1,
                       "extraction self-consistency: union K extraction passes per session to lift coverage on "
                       "marginal sessions (also QELT_EXTRACT_SAMPLES)");
  bool* recurring = f.Bool("recurring", false, "find problems that RECUR across sessions (systemic issues), not one-offs");
  auto* ownerWait = f.Duration("owner-wait", std::chrono::seconds(10),
                               "bound of the wait for the owning writer to queue the candidates");
  // Hidden flags are left out of the usage listing but still parse as usual.
  f.MarkHidden("owner-wait");

  c->run = [=](Command& cmd, const Args& args) -> Status {
    // The client comes first since each mode below is handed one, so a model setup that cannot be
    // used stops the command before any file is read.
    QELT_ASSIGN_OR_RETURN(llm::ClientPtr client, llm::NewFromEnv());
    index::setDefaultOwnerWaitLimit(*ownerWait);
    // Only positive sizes below the minimum are refused. Zero passes, as the message promises, and
    // the check covers each of the modes that take maxChars.
    if (*maxChars > 0 && *maxChars < extract::minDigestBudget) {
      return Fail(Errorf("--max-chars {} is too small: use at least {}, or 0 for no limit", *maxChars,
                         extract::minDigestBudget));
    }
    // A flag value above 1 wins over the environment. Not giving --samples and giving --samples 1
    // look the same here, so with QELT_EXTRACT_SAMPLES=3 both end up with k = 3, while --samples 2
    // stays 2.
    int k = *samples;
    if (k <= 1) k = samplesFromEnv(k);
    auto& out = cmd.OutOrStdout();
    auto& err = cmd.ErrOrStderr();
    // This mode takes its input from the flag's own value, so it comes before the checks for a
    // positional argument.
    if (!judgeEval->empty()) {
      return extract::runJudgeEval(cmd.Context(), client, *judgeEval, *concurrency, *asJSON, out, err);
    }
    // The benchmark receives k as well as repeat: k is the number of extraction passes per
    // session, repeat the number of runs of the whole benchmark.
    if (*benchmark) {
      if (args.empty()) return Fail(Error::New("--benchmark needs a directory of transcripts"));
      return extract::runExtractBenchmark(cmd.Context(), client, args[0], *n, *concurrency, *maxChars, *asJSON,
                                          *dedupVault, *repeat, k, out, err);
    }
    // Unlike the benchmark, this mode is not given k, so --samples has no effect on it.
    if (*recurring) {
      if (args.empty()) return Fail(Error::New("--recurring needs a directory of transcripts"));
      return extract::runRecurring(cmd.Context(), *client,
                                   {.dir = args[0], .n = *n, .concurrency = *concurrency, .maxChars = *maxChars,
                                    .json = *asJSON},
                                   out, err);
    }
    if (args.empty()) return Fail(Error::New("usage: qelt extract <transcript.jsonl>  (or --benchmark <dir>)"));

    // A mistyped vault would otherwise become a new, empty vault whose queue nobody reviews; it is
    // refused before any model call is spent.
    std::string vaultRoot;
    // vaultRoot stays empty when the candidates are to be printed; it is read again only under the
    // same condition below.
    if (!toPending->empty()) {
      vaultRoot = vault::ResolveRoot(*toPending);
      QELT_TRY(vault::RequireRoot(vaultRoot));
    }
    // Filled in by Digest and shown in the JSON output; the queue path does not use it.
    extract::DigestStats stats;
    QELT_ASSIGN_OR_RETURN(std::string digest, extract::Digest(args[0], *maxChars, stats));
    QELT_ASSIGN_OR_RETURN(extract::Candidates cands, extract::ExtractConsistent(cmd.Context(), *client, digest, k));
    if (!toPending->empty()) {
      // The panel is built just for the queue path, so printed candidates have not been through
      // these judges. It gets the extraction client because, as the help text says, that model
      // judges alone when no judge variables are set.
      const llm::JudgePanel panel = llm::NewJudgePanelFromEnv(client);
      // Takes the vault both as typed and as resolved, with the transcript's path, and its status
      // becomes that of the command.
      return extract::writeToPending(cmd.Context(), *toPending, vaultRoot, args[0], cands, panel.judges, out, err);
    }
    // Without --to-pending nothing is stored: candidates and digest statistics go to standard
    // output as one object.
    json::Writer w;
    w.BeginObject();
    w.Key("candidates");
    extract::WriteJSON(w, cands);
    w.Key("stats");
    extract::WriteJSON(w, stats);
    w.EndObject();
    out << json::Indent(w.str(), "", "  ") << "\n";
    return Ok();
  };
  return c;
}

}  // namespace qelt::cmd
