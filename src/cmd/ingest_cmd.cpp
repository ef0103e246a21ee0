// qelt ingest: import issues, pull requests, channel messages and page titles as notes under
// imported/<source>/, once or on a schedule, then bring the index up to date through its owner.
//
//   ingest github|slack|linear|jira|notion   one connector from flags (token from the environment)
//   ingest all                               every entry of .qelt/ingest.json
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <ostream>
#include <set>

#include "base/format.h"
#include "base/path.h"
#include "cmd/commands.h"
#include "cmd/signals.h"
#include "index/dropped.h"
#include "index/oneshot_reconcile.h"
#include "index/parse_files.h"
#include "index/store.h"
#include "ingest/config.h"
#include "ingest/connectors.h"
#include "ingest/ingest.h"
#include "vault/walk.h"

namespace qelt::cmd {

namespace {

// Turns command-line flags or the vault's ingest.json into connector runs and makes the imported
// notes searchable. Each subcommand settles the vault, then enters runConnector or runAll, which
// wrap one pull cycle in watchLoop so that single and scheduled runs share the same code. A cycle
// checks the token, pulls through ingest::RunIncremental, reports items that were not imported,
// and only then reindexes. Failures of single items are held back until after the reindex, so the
// notes that were written become searchable even when the command ends in an error.
constexpr const char* kIngestLong =
    "Sovereign ingestion: import from where your team already keeps knowledge, into YOUR vault on YOUR hardware. "
    "Each item becomes a note under imported/<source>/ with source/source_url/imported_at provenance, upserted (a "
    "re-pull updates, never duplicates). Pulls are incremental (a high-water mark per source in "
    ".qelt/ingest-state.json); --full re-pulls everything, --watch <dur> keeps pulling on a schedule, and `ingest "
    "all` runs every source listed in .qelt/ingest.json. Tokens come from env (never flags/config): "
    "QELT_INGEST_{GITHUB,SLACK,LINEAR,JIRA,NOTION}_TOKEN.";

// How .qelt/ingest.json is written, for the help of `ingest` and `ingest all`.
constexpr const char* kIngestConfigHelp =
    ".qelt/ingest.json lists the sources that `qelt ingest all` pulls, one entry per source:\n"
    "  {\"connectors\": [\n"
    "    {\"type\": \"github\", \"owner\": \"acme\", \"repo\": \"app\"},\n"
    "    {\"type\": \"slack\", \"channel\": \"C0123456\"},\n"
    "    {\"type\": \"jira\", \"site\": \"https://your-team.atlassian.net\", \"email\": \"you@acme.com\", "
    "\"jql\": \"project = APP\"},\n"
    "    {\"type\": \"linear\"},\n"
    "    {\"type\": \"notion\"}\n"
    "  ]}\n"
    "github needs owner and repo, slack a channel id, jira an https site (email and jql are optional); linear and "
    "notion need nothing but their token. Each type's token comes from QELT_INGEST_<TYPE>_TOKEN "
    "(QELT_INGEST_GITHUB_TOKEN, ...), never from the file.";

// The variable that holds a connector type's token.
std::string tokenVar(std::string_view type) {
  std::string up(type);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  // "github" gives QELT_INGEST_GITHUB_TOKEN.
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "QELT_INGEST_" + up + "_TOKEN";
}

// A variable that is unset and one set to nothing both come back empty, so callers treat them
// alike as no token. The environment is read at each call and nothing is cached.
std::string envToken(std::string_view type) {
  const char* v = std::getenv(tokenVar(type).c_str());
  return v ? v : "";
}

// What a token of a connector type must be able to do.
std::string tokenWhat(std::string_view type) {
  if (type == "github") return "a GitHub token that can read the repository's issues";
  if (type == "slack") return "a Slack bot token (xoxb-...) that can read the channel's history";
  if (type == "linear") return "a Linear API key";
  if (type == "jira") return "an Atlassian API token (the account's e-mail goes in --email)";
  if (type == "notion") return "a Notion integration token the pages are shared with";
  return "an API token for it";
}

// Without its token a connector would send its requests anyway and relay the service's refusal,
// which names no variable; the token is checked before any request instead. GitHub is the
// exception: a public repository's issues are read without one.
Status requireToken(std::string_view type) {
  // Only presence is tested here. A wrong or expired token passes and shows up later as a refusal,
  // which withTokenHint explains.
  if (type == "github" || !envToken(type).empty()) return Ok();
  return Fail(Errorf("no {} token: set {} to {} (tokens come only from the environment)", type, tokenVar(type),
                     tokenWhat(type)));
}

// A refusal of the service that a token would mend, or that means the token is wrong: say which
// variable holds it.
Error withTokenHint(std::string_view type, const Error& err) {
  // The service's message is kept in front, the hint goes on an indented second line, and the
  // original error stays attached as the cause. The wording depends on whether a token is set now:
  // with one the advice is to check it or wait, without one to set it.
  const std::string msg = err.Message();
  const std::string var = tokenVar(type);
  const bool token = !envToken(type).empty();
  std::string folded = msg;
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Rate limits are tested before refusals because a service may answer 403 for both. A message
  // with ": http 403" and "API rate limit exceeded" matches here and advises waiting; in the other
  // order it would blame the token. The folded copy lets "Rate Limit" match as well.
  if (folded.find(": http 429") != std::string::npos || folded.find("rate limit") != std::string::npos) {
    const std::string hint =
        token ? fmt::format("the service's rate limit for the token in {} was reached: wait for it to reset", var)
              : fmt::format("the service's rate limit for requests without a token was reached: set {} to {} for a "
                            "higher limit, or wait for it to reset",
                            var, tokenWhat(type));
    return Error::WithCause(msg + "\n  " + hint, err);
  }
  // These markers are matched against the message as it came, case included. The first one found
  // decides, and they all lead to the same hint.
  for (std::string_view m : {": http 401", ": http 403", "not_authed", "invalid_auth", "token_revoked",
                             "token_expired", "account_inactive"}) {
    if (msg.find(m) == std::string::npos) continue;
    const std::string hint =
        token ? fmt::format("the service refused the token in {}: check that it is current and may read this source",
                            var)
              : fmt::format("the service refused a request without a token: set {} to {} (tokens come only from "
                            "the environment)",
                            var, tokenWhat(type));
    return Error::WithCause(msg + "\n  " + hint, err);
  }
  // Other failures, such as a network error, pass through unchanged, since a token would not mend
  // them.
  return err;
}

// The vault of an ingest command (--vault, or its one argument), which must exist: an import never
// makes a vault out of a typo.
Status settleVault(const Command& cmd, std::string& vault, const Args& args) {
  // The result replaces the flag's value in place, so the later steps and every watch cycle use
  // the same settled vault.
  QELT_ASSIGN_OR_RETURN(vault, vaultFlagOrArg(cmd, vault, args));
  return vault::RequireRoot(vault);
}

// The flags shared by all ingest subcommands. Each subcommand has its own instance, so a value
// parsed for one never shows in another.
struct IngestFlags {
  std::string vault = ".";
  bool full = false;
  std::string since;
  std::chrono::nanoseconds watch{0};
};

// The flag set keeps pointers into *f, so f must live as long as c. ingestCmd ensures this by
// capturing the shared_ptr in c's run closure; a closure without that capture would leave the
// flags pointing at freed memory.
void bindIngestFlags(Command& c, IngestFlags* f) {
  c.Flags().StringVar(&f->vault, "vault", ".", "vault root");
  c.Flags().BoolVar(&f->full, "full", false, "ignore the saved high-water mark and re-pull everything");
  c.Flags().StringVar(&f->since, "since", "",
                      "only pull items changed since this date (YYYY-MM-DD or RFC3339); overrides the saved mark");
  c.Flags().DurationVar(&f->watch, "watch", std::chrono::nanoseconds(0),
                        "keep pulling on this interval (e.g. 15m, 1h); 0 = once and exit");
}

// Whether path lies within folder (both vault-relative).
bool within(std::string_view p, std::string_view folder) {
  while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  // A folder that is empty, or was only slashes, contains nothing. Without this test a path
  // starting with '/' would count as inside it.
  if (folder.empty()) return false;
  // The character after the prefix must be a slash, so that a sibling with a longer name does not
  // match. With folder "imported/slack", "imported/slack/a.md" is inside, but
  // "imported/slack-old/a.md" is not, because it has '-' at that place.
  return p == folder || (p.size() > folder.size() && p.starts_with(folder) && p[folder.size()] == '/');
}

// An empty folder list owns no path. Repeated folders do no harm, since the first match decides.
bool ownedPath(std::string_view p, const std::vector<std::string>& folders) {
  for (const auto& f : folders) {
    if (within(p, f)) return true;
  }
  return false;
}

// Brings the index up to date through its owner and reports every note it cannot show; a note this
// import wrote among them fails the step.
Status reindexVault(const Context& ctx, const std::string& vault, const std::vector<std::string>& folders,
                    std::ostream& err) {
  // The whole vault is parsed here only for its errors; the parsed notes are not used. This gives
  // a reason for each unreadable note before the index is touched.
  QELT_ASSIGN_OR_RETURN(std::vector<std::string> files, vault::WalkContext(ctx, vault));
  QELT_ASSIGN_OR_RETURN(index::ParsedFiles parsed, index::ParseFilesContext(ctx, files, 0));
  std::set<std::string> unparsable;
  int invisible = 0;
  for (const auto& fe : parsed.errors) {
    auto r = path::Rel(vault, fe.Path);
    // If no relative path can be formed, the path as walked is used, so the note is still
    // reported.
    const std::string rel = r ? *r : fe.Path;
    unparsable.insert(rel);
    // Ownership goes by folder, not by a list of written files, so a note left in the same folder
    // by an earlier pull counts as well.
    if (ownedPath(rel, folders)) {
      err << fmt::format("ingest: just-imported note {} will not parse, so it is invisible to search and the graph: {}",
                         rel, fmtx::ErrorText(fe.Err))
          << std::endl;
      // Counting instead of returning lets every bad note be listed, and the readable ones be
      // indexed, before the step fails.
      ++invisible;
    } else {
      err << fmt::format("warning: {} will not parse, so it stays invisible to search and the graph (it predates "
                         "this import): {}",
                         rel, fmtx::ErrorText(fe.Err))
          << std::endl;
    }
  }
  QELT_TRY(index::reconcileOneShotThroughOwner(ctx, vault, "qelt ingest"));
  {
    // The left-out notes are read only after the reconcile, so that the list describes the index
    // as it now stands. This is where notes that parse but lose their id to another note turn up.
    // The inner scope releases the read-only store before the verdict.
    QELT_ASSIGN_OR_RETURN(std::unique_ptr<index::Store> store, index::OpenReadOnly(vault));
    auto dropped = index::DroppedNotesContext(*store, ctx);
    (void)store->Close();
    if (!dropped) return Fail(dropped.error());
    for (const auto& d : *dropped) {
      // Notes that failed to parse were reported above. Skipping them avoids a second message and,
      // for imported ones, counting them twice.
      if (unparsable.contains(d.Path)) continue;
      err << fmt::format("ingest: {} is NOT indexed and is invisible to search and the graph: {}", d.Path,
                         fmtx::ErrorText(d.Err))
          << std::endl;
      // Left-out notes from elsewhere in the vault are printed but do not fail the import. One
      // imported note that will not parse plus one with a taken id gives 2, however many others
      // are listed.
      if (ownedPath(d.Path, folders)) ++invisible;
    }
  }
  if (invisible > 0) {
    return Fail(Errorf("{} just-imported note(s) are invisible to search (they will not parse, or another note "
                       "already claims their id); the connector wrote them, so this is an import failure, not vault "
                       "damage",
                       invisible));
  }
  return Ok();
}

// Reports what a run did not do: each item that was not imported (which, why) and a pull that
// stopped at the page cap. Returns the number of failed items.
size_t reportGaps(const ingest::RunResult& r, std::ostream& err) {
  // Only failed items enter the returned count. A pull cut off at the page cap is reported but
  // does not make the run a failure, because the next run continues it.
  for (const auto& f : r.Failed) {
    err << fmt::format("ingest: {}: skipped {}: {}", r.Connector, f.Item, f.Why) << std::endl;
  }
  if (r.Truncated) {
    err << fmt::format("ingest: {}: stopped at the {}-page cap while the service had more; the high-water mark was "
                       "not moved, so the next run pulls the rest",
                       r.Connector, ingest::maxIngestPages)
        << std::endl;
  }
  return r.Failed.size();
}

// Meant for a run with at least one failed item. With 2 failures among 10 pulled items it reads "2
// of 10", so the first number is part of the second, not in addition to it.
Error failedItems(const ingest::RunResult& r) {
  return Errorf("{} of {} {} item(s) could not be imported (see the lines above); the others were written and the "
                "high-water mark stays, so the next run tries them again",
                r.Failed.size(), r.Pulled, r.Connector);
}

// Runs cycle once, or every f.watch until a signal; the first cycle is told it is the first.
Status watchLoop(Command& cmd, const IngestFlags& f, const std::function<Status(const Context&, bool first)>& cycle) {
  // The signal handler cancels this derived context, which the cycle also receives, so one Ctrl-C
  // reaches both a pull in progress and the sleep between pulls.
  auto [ctx, cancel] = WithCancel(cmd.Context());
  auto signals = SignalStop::Start(cancel);  // without it Ctrl-C still ends the process, just less tidily
  bool first = true;
  for (;;) {
    Status st = cycle(ctx, first);
    // Cleared whatever the outcome, so a failed first cycle is not followed by another that counts
    // as first.
    first = false;
    if (!st) {
      // A single run returns its error and so fails the command. On a schedule the error is only
      // printed and the loop goes on, so a passing outage does not end the watch. Zero and
      // negative intervals both mean a single run.
      if (f.watch <= std::chrono::nanoseconds(0)) return st;
      cmd.ErrOrStderr() << "ingest: " << fmtx::ErrorText(st.error()) << std::endl;
    }
    if (f.watch <= std::chrono::nanoseconds(0)) return Ok();
    // Tested before the announcement, so that a run stopped during its cycle does not promise
    // another pull. Stopping by signal counts as success, here and when the sleep is interrupted.
    if (ctx.Done()) return Ok();
    cmd.OutOrStdout() << fmt::format("next pull in {} (Ctrl-C to stop)", fmtx::Duration(f.watch)) << std::endl;
    if (ctx.SleepFor(f.watch)) return Ok();
  }
}

// One connector from the command's flags.
Status runConnector(Command& cmd, const IngestFlags& f, const ingest::ConnectorConfig& cfg) {
  // The date and the token are checked once before the loop, so a mistake ends the command at
  // once. Inside the loop, --watch would only print the error and repeat it at every interval.
  QELT_ASSIGN_OR_RETURN(ingest::Since since, ingest::parseSince(f.since));
  QELT_TRY(requireToken(cfg.Type));
  return watchLoop(cmd, f, [&](const Context& ctx, bool first) -> Status {
    QELT_TRY(requireToken(cfg.Type));  // read anew every cycle, as the connector reads it
    QELT_ASSIGN_OR_RETURN(std::unique_ptr<ingest::Connector> conn, ingest::Build(cfg));
    ingest::Opts opts;
    // --full and --since apply to the first cycle only. Later cycles get default options and
    // continue from the saved mark; otherwise `--full --watch 15m` would pull everything again
    // every 15 minutes.
    if (first) {
      opts.Full = f.full;
      opts.SinceTime = since;
    }
    auto run = ingest::RunIncremental(ctx, f.vault, *conn, opts);
    // run.result is read only after this check. Here an error ends the cycle before the reindex.
    if (run.err) return Fail(withTokenHint(cfg.Type, run.err));
    const ingest::RunResult& r = *run.result;
    auto& out = cmd.OutOrStdout();
    out << fmt::format("ingested {} {} item(s) -> {}/ ({} written)", r.Pulled, r.Connector, r.Folder, r.Written)
        << std::endl;
    // The count is kept and turned into an error only after the reindex, so the items that did
    // arrive are searchable first. If the reindex fails too, its error is the one returned.
    const size_t failed = reportGaps(r, cmd.ErrOrStderr());
    QELT_TRY(reindexVault(ctx, f.vault, {r.Folder}, cmd.ErrOrStderr()));
    out << "reindexed; imported notes are searchable" << std::endl;
    if (failed > 0) return Fail(failedItems(r));
    return Ok();
  });
}

// Runs the configured entries one after another and reindexes once at the end for all of them. A
// bad entry is counted and passed over, so it cannot stop the ones after it.
Status runAll(Command& cmd, const IngestFlags& f) {
  QELT_ASSIGN_OR_RETURN(std::vector<ingest::ConnectorConfig> entries, ingest::LoadConfig(f.vault));
  if (entries.empty()) return Fail(Errorf("no connectors in {}/.qelt/ingest.json", f.vault));
  QELT_ASSIGN_OR_RETURN(ingest::Since since, ingest::parseSince(f.since));
  return watchLoop(cmd, f, [&](const Context& ctx, bool first) -> Status {
    auto& out = cmd.OutOrStdout();
    auto& err = cmd.ErrOrStderr();
    std::vector<std::string> folders;
    // total counts written notes, while the other three count entries. An entry raises at most one
    // of those three, so their sum never exceeds the number of entries.
    int total = 0, failed = 0, skipped = 0, partial = 0;
    for (const auto& e : entries) {
      auto conn = ingest::Build(e);
      if (conn) {
        // A missing token is stored as if the build had failed, so both cases share the skip
        // branch below. Since this happens in every cycle, a token problem costs only its own
        // entry.
        if (Status tok = requireToken(e.Type); !tok) conn = Fail(tok.error());
      }
      if (!conn) {
        err << fmt::format("skip {}: {}", e.Type, fmtx::ErrorText(conn.error())) << std::endl;
        ++skipped;
        continue;
      }
      ingest::Opts opts;
      if (first) {
        opts.Full = f.full;
        opts.SinceTime = since;
      }
      auto run = ingest::RunIncremental(ctx, f.vault, **conn, opts);
      if (run.err) {
        err << fmt::format("{}: {}", (*conn)->Name(), fmtx::ErrorText(withTokenHint(e.Type, run.err))) << std::endl;
        // An entry that fails while running may still carry a result, which is why run.result is
        // tested before use here, unlike on the success path.
        ++failed;
        // Notes written before a mark could not be saved are still new: index them.
        if (run.result && run.result->Written > 0) {
          folders.push_back(run.result->Folder);
          total += run.result->Written;
        }
        continue;
      }
      const ingest::RunResult& r = *run.result;
      out << fmt::format("  {}: {} pulled, {} written", r.Connector, r.Pulled, r.Written) << std::endl;
      // Failed items make the entry partial, not failed: its folder and its written notes still
      // count towards the reindex below.
      if (reportGaps(r, err) > 0) {
        err << fmt::format("{}: {}", r.Connector, fmtx::ErrorText(failedItems(r))) << std::endl;
        ++partial;
      }
      folders.push_back(r.Folder);
      total += r.Written;
    }
    Status reindexed = Ok();
    // With nothing written by any entry the vault is unchanged by this cycle, so the parse and the
    // reconcile are skipped. runConnector, by contrast, reindexes even after an empty pull.
    if (total == 0) {
      out << "nothing new" << std::endl;
    } else {
      reindexed = reindexVault(ctx, f.vault, folders, err);
      if (reindexed) out << fmt::format("reindexed ({} new/updated notes)", total) << std::endl;
    }
    // Entries that failed or were skipped fail the cycle once the others ran and were indexed, so a
    // broken source does not pass as a clean run.
    if (failed + skipped + partial > 0) {
      // Failed and skipped entries form one error and partial ones another. With 4 entries, of
      // which 1 failed, 1 was skipped and 1 was partial, the messages say "2 of 4 ... (1 failed, 1
      // skipped)" and "1 of 4".
      Error counted =
          failed + skipped > 0
              ? Errorf("{} of {} configured connector(s) did not run ({} failed, {} skipped; see the lines above)",
                       failed + skipped, entries.size(), failed, skipped)
              : Error();
      Error items = partial > 0 ? Errorf("{} of {} configured connector(s) had items that could not be imported "
                                         "(see the lines above)",
                                         partial, entries.size())
                                : Error();
      std::vector<Error> all;
      // A default Error tests false and stands for no problem, so only real errors are collected.
      // The reindex error comes first. The list cannot be empty, because the enclosing condition
      // guarantees that counted or items is set.
      for (const Error& e : {reindexed ? Error() : reindexed.error(), counted, items}) {
        if (e) all.push_back(e);
      }
      // A single error is returned as it is; only two or more are joined.
      return Fail(all.size() == 1 ? all[0] : Error::Join(all));
    }
    // All entries ran cleanly, so the reindex alone decides the outcome.
    return reindexed;
  });
}

// The one allowed argument is the vault, an alternative to --vault. The caller still has to bind
// the flags and set run.
std::unique_ptr<Command> subcommand(std::string use, std::string short_help) {
  return std::make_unique<Command>(CommandDef{.use = std::move(use), .short_help = std::move(short_help),
                                              .args = MaximumNArgs(1)});
}

}  // namespace

// Each block below binds a fresh IngestFlags, adds the connector's own flags, sets run and moves
// the command into the parent. The flag pointers stay valid after the move, because only the
// unique_ptr moves and the Command stays where it is.
std::unique_ptr<Command> ingestCmd() {
  auto parent = std::make_unique<Command>(CommandDef{
      .use = "ingest",
      .short_help = "Pull external knowledge (GitHub, Slack, Linear, Jira, Notion) into the vault",
      .long_help = std::string(kIngestLong) + "\n\n" + kIngestConfigHelp,
      .args = ArbitraryArgs,
  });

  {
    auto c = subcommand("github", "Import GitHub issues + pull requests for a repo");
    std::shared_ptr<IngestFlags> keep = std::make_shared<IngestFlags>();
    bindIngestFlags(*c, keep.get());
    auto* owner = c->Flags().String("owner", "", "GitHub repo owner");
    auto* repo = c->Flags().String("repo", "", "GitHub repo name");
    c->run = [keep, owner, repo](Command& cmd, const Args& args) -> Status {
      // Required flags are checked first, so a call without them fails before the vault is looked
      // up or the token is read.
      if (owner->empty() || repo->empty()) return Fail("--owner and --repo are required");
      QELT_TRY(settleVault(cmd, keep->vault, args));
      return runConnector(cmd, *keep, {.Type = "github", .Owner = *owner, .Repo = *repo});
    };
    parent->AddCommand(std::move(c));
  }
  {
    auto c = subcommand("slack", "Import a Slack channel's recent messages");
    std::shared_ptr<IngestFlags> keep = std::make_shared<IngestFlags>();
    bindIngestFlags(*c, keep.get());
    auto* channel = c->Flags().String("channel", "", "Slack channel id, e.g. C0123456");
    c->run = [keep, channel](Command& cmd, const Args& args) -> Status {
      if (channel->empty()) return Fail("--channel (a channel id) is required");
      QELT_TRY(settleVault(cmd, keep->vault, args));
      return runConnector(cmd, *keep, {.Type = "slack", .Channel = *channel});
    };
    parent->AddCommand(std::move(c));
  }
  {
    auto c = subcommand("linear", "Import Linear issues (token in QELT_INGEST_LINEAR_TOKEN)");
    std::shared_ptr<IngestFlags> keep = std::make_shared<IngestFlags>();
    bindIngestFlags(*c, keep.get());
    c->run = [keep](Command& cmd, const Args& args) -> Status {
      QELT_TRY(settleVault(cmd, keep->vault, args));
      return runConnector(cmd, *keep, {.Type = "linear"});
    };
    parent->AddCommand(std::move(c));
  }
  {
    auto c = subcommand("jira", "Import Jira issues (token in QELT_INGEST_JIRA_TOKEN)");
    std::shared_ptr<IngestFlags> keep = std::make_shared<IngestFlags>();
    bindIngestFlags(*c, keep.get());
    auto* site = c->Flags().String("site", "", fmt::format("Jira site URL, e.g. {}", ingest::kExampleJiraSite));
    auto* email = c->Flags().String("email", "", "Atlassian account email (for basic auth with the API token)");
    auto* jql = c->Flags().String("jql", "", "optional base JQL filter (default: order by created DESC)");
    c->run = [keep, site, email, jql](Command& cmd, const Args& args) -> Status {
      if (site->empty()) return Fail(Errorf("--site is required (e.g. {})", ingest::kExampleJiraSite));
      // The site is validated before the vault is settled and before any connector is built, so a
      // bad URL is refused without a request being sent.
      QELT_TRY(ingest::checkJiraSite(*site));
      QELT_TRY(settleVault(cmd, keep->vault, args));
      return runConnector(cmd, *keep, {.Type = "jira", .Site = *site, .Email = *email, .JQL = *jql});
    };
    parent->AddCommand(std::move(c));
  }
  {
    auto c = subcommand("notion", "Import Notion pages (token in QELT_INGEST_NOTION_TOKEN)");
    std::shared_ptr<IngestFlags> keep = std::make_shared<IngestFlags>();
    bindIngestFlags(*c, keep.get());
    c->run = [keep](Command& cmd, const Args& args) -> Status {
      QELT_TRY(settleVault(cmd, keep->vault, args));
      return runConnector(cmd, *keep, {.Type = "notion"});
    };
    parent->AddCommand(std::move(c));
  }
  {
    auto c = subcommand("all", "Run every connector configured in .qelt/ingest.json (incremental)");
    // subcommand sets only the short help, so the long text is added here. It repeats the config
    // format, letting `ingest all --help` stand on its own.
    c->long_help = std::string("Run every connector configured in .qelt/ingest.json (incremental).\n\n") +
                   kIngestConfigHelp;
    std::shared_ptr<IngestFlags> keep = std::make_shared<IngestFlags>();
    bindIngestFlags(*c, keep.get());
    c->run = [keep](Command& cmd, const Args& args) -> Status {
      QELT_TRY(settleVault(cmd, keep->vault, args));
      // No token is checked up front, since each entry needs a different one; runAll tests them
      // entry by entry.
      return runAll(cmd, *keep);
    };
    parent->AddCommand(std::move(c));
  }
  return parent;
}

}  // namespace qelt::cmd
