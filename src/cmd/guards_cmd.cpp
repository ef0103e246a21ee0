// qelt guards: the gotchas that name an anti-pattern, and the curator model's proposals to turn them
// into grep-based pre-commit guards. Nothing is written: the index is opened read-only and the
// script only goes to standard output.
#include <ostream>

#include <fmt/format.h>

#include "base/defer.h"
#include "base/format.h"
#include "base/json.h"
#include "cmd/commands.h"
#include "guards/guards.h"
#include "index/lookups.h"
#include "index/store.h"
#include "llm/llm.h"
#include "vault/walk.h"

namespace qelt::cmd {

namespace {

// A single positional argument wins over the --vault flag; with none, the flag's value (default
// ".") is resolved instead. RequireRoot runs before the path is handed back, so both subcommands
// stop on a bad root before they try to open an index.
Result<std::string> guardsVault(const Args& args, const std::string& flag) {
  std::string root = vault::ResolveRoot(args.size() == 1 ? args[0] : flag);
  QELT_TRY(vault::RequireRoot(root));
  return root;
}

Status runList(Command& cmd, const Args& args, const std::string& vault, bool all) {
  QELT_ASSIGN_OR_RETURN(const std::string root, guardsVault(args, vault));
  QELT_ASSIGN_OR_RETURN(auto store, index::OpenReadOnly(root));
  // Declared right after the store is opened, so the store is closed on every later return,
  // including the early ones taken by the TRY macros. The result of Close is dropped on purpose:
  // it does not change the command's status.
  Defer closer{[&] { (void)store->Close(); }};
  QELT_ASSIGN_OR_RETURN(auto gotchas, index::Gotchas(*store, !all));
  auto& out = cmd.OutOrStdout();
  for (const auto& g : gotchas) {
    // A gotcha with no recorded confidence is shown as [?] rather than as empty brackets.
    out << fmt::format("- [{}] {}\n    dont: {}\n", g.Confidence.empty() ? "?" : g.Confidence, g.Title, g.Dont);
  }
  out << fmt::format("({} gotchas with an anti-pattern{})\n", gotchas.size(), all ? "" : ", high-confidence only");
  return Ok();
}

// Pointers to the values registered on the suggest command's flag set, not copies of them. They
// are dereferenced only when the command runs; reading them while the command is being built would
// give just the defaults.
struct SuggestFlags {
  std::string* vault;
  bool* all;
  bool* json;
  int* concurrency;
};

// Reads the gotchas, asks the model for one guard each, then sorts the answers into all results
// and applicable ones before printing either JSON or text. Partial failure still returns Ok; only
// a run in which every proposal failed returns an error.
Status runSuggest(Command& cmd, const Args& args, const SuggestFlags& f) {
  QELT_ASSIGN_OR_RETURN(const std::string root, guardsVault(args, *f.vault));
  QELT_ASSIGN_OR_RETURN(auto store, index::OpenReadOnly(root));
  Defer closer{[&] { (void)store->Close(); }};
  // The model is configured before the gotchas are read, so a misconfigured model fails even an
  // empty vault.
  QELT_ASSIGN_OR_RETURN(auto client, llm::NewFromEnv());
  QELT_ASSIGN_OR_RETURN(auto gotchas, index::Gotchas(*store, !*f.all));
  auto& out = cmd.OutOrStdout();
  auto& errOut = cmd.ErrOrStderr();
  if (gotchas.empty()) {
    out << "no gotchas with an anti-pattern to propose guards for.\n";
    return Ok();
  }
  // Progress and per-proposal failures go to the error stream, so they do not mix with the JSON or
  // the script on standard output.
  errOut << fmt::format("proposing guards for {} gotchas via {}...\n", gotchas.size(), client->Describe());
  const auto proposals = guards::SuggestAll(cmd.Context(), *client, gotchas, *f.concurrency);

  // A failed proposal is named on its own line rather than only lowering the count, so a dead
  // endpoint does not read as a vault with nothing to enforce.
  size_t failed = 0;
  // Keeps the earliest error in proposal order; allFailed uses it to choose its message.
  Error firstErr;
  std::vector<guards::Guard> results;
  std::vector<guards::Guard> applicable;
  for (const auto& p : proposals) {
    if (p.err) {
      failed++;
      if (!firstErr) firstErr = p.err;
      errOut << fmt::format("guard proposal failed for {}: {}\n", fmtx::Quote(p.guard.Title), p.err.Message());
    }
    // Failed proposals are kept here too, which is how the JSON comes to list them.
    results.push_back(p.guard);
    if (guards::Applicable(p.guard)) applicable.push_back(p.guard);
  }
  // Every proposal failed: the text report would read as a vault with nothing to enforce, so it is
  // not printed; the JSON still lists each gotcha with its error.
  auto allFailed = [&]() -> Status {
    // A missing agent keeps its own error as the cause, since advice about an endpoint would not
    // help there. Printing failed twice is correct because this runs only when failed equals the
    // number of proposals.
    if (errors::Is(firstErr, llm::ErrAgentNotFound)) {
      return Fail(Error::Wrap(firstErr, fmt::format("every guard proposal failed ({} of {})", failed, failed)));
    }
    return Fail(Errorf(
        "every guard proposal failed ({} of {}): check the curator model settings (QELT_CURATOR_*) and that its "
        "endpoint is reachable",
        failed, proposals.size()));
  };
  // With 3 proposals, 3 failures make this true and 2 leave it false. The empty check matters
  // because 0 == 0 would otherwise count as total failure.
  const bool noneWorked = !proposals.empty() && failed == proposals.size();
  if (noneWorked && !*f.json) return allFailed();

  if (*f.json) {
    json::Writer w;
    w.BeginObject();
    // This is a count, while "guards" below holds every proposal, so the two can differ.
    w.Key("applicable").Int(static_cast<int64_t>(applicable.size()));
    w.Key("guards").BeginArray();
    for (const auto& g : results) guards::WriteJSON(w, g);
    w.EndArray();
    w.EndObject();
    out << json::Indent(w.str(), "", "  ") << "\n";
  } else {
    // The total is the gotchas read, failed ones included: 5 gotchas with 1 failure and 2
    // applicable guards print "2 of 5".
    out << fmt::format("\n{} of {} gotchas are mechanically enforceable:\n\n", applicable.size(), gotchas.size());
    for (const auto& g : applicable) {
      out << fmt::format("- {}  [{}]\n    pattern: {}\n    globs:   {}\n    message: {}\n", g.Title, g.Severity,
                         g.Pattern, g.Globs, g.Message);
    }
    out << "\n--- paste-ready guard script (review first) ---\n" << guards::ShellSnippet(applicable);
  }
  // Only JSON mode gets here with noneWorked set; the document is already written, and the command
  // must still fail.
  if (noneWorked) return allFailed();
  return Ok();
}

}  // namespace

std::unique_ptr<Command> guardsCmd() {
  auto guards = std::make_unique<Command>(CommandDef{
      .use = "guards",
      .short_help = "Turn gotchas into candidate pre-commit guards (knowledge -> enforcement)",
      .long_help = std::string("Turn gotchas into candidate pre-commit guards (knowledge -> enforcement): list shows "
                               "the gotchas that name an anti-pattern, suggest asks the model for a grep-based guard "
                               "per gotcha.\n\n") +
                   kModelEnvHelp,
  });

  auto list = std::make_unique<Command>(CommandDef{
      .use = "list [vault]",
      .short_help = "List gotchas that have an anti-pattern (guard candidates)",
      .args = MaximumNArgs(1),
  });
  // The flag pointers must be taken before the move below, which leaves this unique_ptr null. The
  // move hands over ownership without relocating the Command.
  std::string* lVault = list->Flags().String("vault", ".", "vault root");
  bool* lAll = list->Flags().Bool("all", false, "include all confidences, not just high");
  list->run = [lVault, lAll](Command& cmd, const Args& args) { return runList(cmd, args, *lVault, *lAll); };
  guards->AddCommand(std::move(list));

  auto suggest = std::make_unique<Command>(CommandDef{
      .use = "suggest [vault]",
      .short_help = "Propose pre-commit guards for high-confidence gotchas (BYOAI; review before enabling)",
      .long_help = std::string("Propose pre-commit guards for high-confidence gotchas (BYOAI; review before "
                               "enabling).\n\n") +
                   kModelEnvHelp,
      .args = MaximumNArgs(1),
  });
  SuggestFlags sf;
  sf.vault = suggest->Flags().String("vault", ".", "vault root");
  sf.all = suggest->Flags().Bool("all", false, "include all confidences, not just high");
  sf.json = suggest->Flags().Bool("json", false, "emit JSON (all proposals, including non-applicable)");
  sf.concurrency = suggest->Flags().Int("concurrency", 4, "parallel LLM calls");
  // Captured by value, since sf is a local that is gone by the time the command runs.
  suggest->run = [sf](Command& cmd, const Args& args) { return runSuggest(cmd, args, sf); };
  guards->AddCommand(std::move(suggest));
  return guards;
}

}  // namespace qelt::cmd
