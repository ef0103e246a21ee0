// What each built command shows a user before it runs: its use line, help texts, argument rule and
// flags (name, type, default, help text, hidden or not), read from the tree that the program builds.
#include <gtest/gtest.h>

#include <algorithm>

#include "cmd/root.h"

namespace qelt::cmd {
namespace {

// One expected flag. The rows fill it by position, so the order of the members is part of every
// table entry. All values but the last are texts compared word for word with the built flag, so a
// default is written as the flag set prints it: five minutes is "5m0s", not "5m".
struct FlagRow {
  std::string name;
  std::string type;
  std::string def;
  std::string usage;
  // Stays last with a default, so that rows for visible flags can leave it out and a hidden flag
  // adds a fifth value, true.
  bool hidden = false;
};

// One expected command, also filled by position. The path holds the words that lead to it from the
// root, such as "scope" then "backfill", and its last word must be the command's own name.
struct CmdRow {
  std::vector<std::string> path;
  std::string use;
  std::string short_help;
  std::string long_start;  // the long help begins with this ("" = none)
  Args bad_args;           // arguments the argument rule refuses...
  std::string bad_msg;     // ...with this message ("" = every argument list is accepted)
  std::vector<FlagRow> flags;
};

// Shared by the two commands that write only with --apply, migrate and scope backfill, so their
// wording cannot drift apart unnoticed.
const std::string kApply = "write the changes into the notes (without it this is a dry run)";
const std::string kDryRunCompat = "compatibility: a dry run is the default now, and this still forces one";
// The count in this message is that of the refused arguments, so a row that uses it must give
// exactly two, as the {"a", "b"} rows do.
const std::string kAtMostOne = "accepts at most 1 arg(s), received 2";

// The flags that watch and mcp have in common. Both rows are built from this list, so a flag or
// default changed in one command but not in the other fails the test.
std::vector<FlagRow> WatchFlags() {
  return {
      {"debounce", "duration", "300ms", "quiet window to coalesce a burst of saves"},
      {"full-reconcile", "duration", "5m0s",
       "how often the safety net escalates to the authoritative content-hash pass over every note"},
      {"reconcile", "duration", "8s",
       "periodic reconcile safety net (0 to disable); keep it under the write-back bound so a note that missed "
       "its file event is still indexed in time"},
  };
}

// Builds the expected table. The flags of a row may stand in any order, because the test sorts
// their names before comparing, but each flag of the command has to be listed.
std::vector<CmdRow> Rows() {
  std::vector<FlagRow> mcpFlags = WatchFlags();
  // The mcp command has the watch flags and five of its own. They go at the end without regard to
  // the alphabet; "owner-wait" is the hidden one among them.
  mcpFlags.insert(mcpFlags.end(),
                  {
                      {"http", "string", "", "serve MCP over HTTP at host:port (POST /mcp) instead of stdio"},
                      // Lets tests bound the waits for another owner without waiting the full 10 s.
                      {"owner-wait", "duration", "10s", "bound of every wait for the owning writer to index a change",
                       true},
                      {"token", "string", "",
                       "bearer token for --http (or QELT_MCP_TOKEN); REQUIRED when binding beyond loopback"},
                      {"vault", "string", ".", "vault root"},
                      {"watch", "bool", "false",
                       "live-reindex the vault in the background so editor changes are searchable without a "
                       "restart (needs this server to be the owning writer, which it elects itself to be unless "
                       "another one is running)"},
                  });
  // Values run in the order path, use line, short help, start of the long help, refused arguments,
  // message, flags. Where the message is empty, the test turns round and demands that the
  // arguments are accepted: scope and mcp must both let {"a", "b"} pass their rule.
  return {
      {{"version"}, "version", "Print the build version and the runtime version", "", {"extra"},
       "unknown command \"extra\" for \"qelt version\"", {}},
      {{"init"}, "init [path]", "Bootstrap a new Qelt vault (starter index + first build)", "", {"a", "b"},
       kAtMostOne, {}},
      {{"new"},
       "new <type> <title...>",
       "Scaffold a note with auto-filled id, timestamp, placement, and skeleton",
       "Create a note where Qelt fills everything derivable (id, when, created, placement, filename, skeleton) so "
       "the author only supplies judgment: type, title, and the do/dont/why one-liners.",
       {"decision"},
       "requires at least 2 arg(s), only received 1",
       {
           {"by", "string", "", "author/contributor"},
           {"do", "string", "", "flywheel: what to do next time"},
           {"dont", "string", "", "flywheel: what to avoid and the failure it caused"},
           {"related", "string", "", "comma-separated [[basename]] links"},
           {"severity", "string", "", "severity (post-mortem)"},
           {"status", "string", "", "status (decision/post-mortem)"},
           {"tags", "string", "", "comma-separated tags"},
           {"vault", "string", ".", "vault root"},
           {"why", "string", "", "flywheel: the reason or root cause"},
       }},
      {{"index"},
       "index [vault]",
       "Parse a markdown vault into the knowledge graph",
       "",
       {"a", "b"},
       kAtMostOne,
       {
           {"dry-run", "bool", "false", "parse and report without writing .qelt/qelt.db"},
           {"workers", "int", "0", "parse workers (0 = NumCPU)"},
       }},
      {{"search"},
       "search <query>",
       "Fused retrieval over the indexed vault (FTS + graph, tier-0 boosted, budget-packed)",
       "",
       {},
       "requires at least 1 arg(s), only received 0",
       {
           {"budget", "int", "0", "token budget for packing (0 = all ranked)"},
           {"limit", "int", "20", "candidates per signal"},
           {"vault", "string", ".", "vault root"},
       }},
      {{"migrate"},
       "migrate [vault]",
       "Bring a legacy pre-Qelt markdown vault up to the Qelt schema (dry run unless --apply; idempotent)",
       "",
       {"a", "b"},
       kAtMostOne,
       {{"apply", "bool", "false", kApply}, {"dry-run", "bool", "false", kDryRunCompat, true}}},
      {{"scope"}, "scope", "Access-scope tools (label notes for the team scope model)", "", {"a", "b"}, "", {}},
      {{"scope", "backfill"},
       "backfill [vault]",
       "Stamp an explicit scope on every note that has none (dry run unless --apply; idempotent; default dev)",
       "",
       {"a", "b"},
       kAtMostOne,
       {{"apply", "bool", "false", kApply},
        {"dry-run", "bool", "false", kDryRunCompat, true},
        {"scope", "string", "dev", "scope to stamp on unlabeled notes"}}},
      {{"lint"},
       "lint [vault]",
       "Check vault health: ERRORS break retrieval, NOTICES are authoring debt",
       "Check vault health.\n\nLint reports two different things and does not conflate them:\n",
       {"a", "b"},
       kAtMostOne,
       {{"all", "bool", "false", "list every item instead of the first 15 per section"}}},
      {{"mcp"},
       "mcp",
       "Serve the agent retrieval contract over MCP (JSON-RPC on stdio, or HTTP with --http)",
       "Serve the vault to a coding agent",
       {"a", "b"},
       "",
       mcpFlags},
      {{"watch"},
       "watch [vault]",
       "Watch the vault and live-reindex on every change (local-first immediacy)",
       "A long-running reindexer",
       {"a", "b"},
       kAtMostOne,
       WatchFlags()},
  };
}

// Checks definitions only: commands are looked up and their argument rules called directly, but
// none is executed. The table drives the loop, so a command that is built but has no row here is
// not noticed.
TEST(CommandDefs, UseLinesHelpArgumentRulesAndFlags) {
  // Holds the tree for the whole loop; the command and flag pointers taken below point into it.
  auto root = rootCmd();
  for (const auto& row : Rows()) {
    std::string name;
    // Joins the path with spaces for the failure trace, so {"scope", "backfill"} is reported as
    // "scope backfill".
    for (const auto& p : row.path) name += (name.empty() ? "" : " ") + p;
    SCOPED_TRACE(name);
    auto found = root->Find(row.path);
    ASSERT_TRUE(found) << found.error().Message();
    Command& c = *found->cmd;
    // Makes sure the lookup went all the way down. Were it to stop at a parent, the checks below
    // would compare the wrong command's texts and flags with this row.
    ASSERT_EQ(c.Name(), row.path.back());
    EXPECT_EQ(c.use, row.use);
    EXPECT_EQ(c.short_help, row.short_help);
    // An empty start has to be handled apart: every text starts with "", so the prefix check alone
    // would accept a long help that should not be there.
    if (row.long_start.empty()) {
      EXPECT_EQ(c.long_help, "");
    } else {
      EXPECT_TRUE(c.long_help.starts_with(row.long_start)) << c.long_help;
    }

    // A command may have no rule at all, which counts here as accepting every list; the test for
    // one must come before the call.
    const Status rule = c.args ? c.args(c, row.bad_args) : Ok();
    if (row.bad_msg.empty()) {
      EXPECT_TRUE(rule) << rule.error().Message();
    } else {
      // Stops the test if the rule accepted the arguments, since the next line reads an error that
      // would not exist.
      ASSERT_FALSE(rule);
      EXPECT_EQ(rule.error().Message(), row.bad_msg);
    }

    // Compares the complete sets of names, which catches an extra flag as well as a missing one.
    // No row lists "help", so the built tree must not hold such a flag before a command is
    // executed.
    std::vector<std::string> names;
    for (const Flag* f : c.Flags().Sorted()) names.push_back(f->name);
    std::vector<std::string> want;
    for (const auto& f : row.flags) want.push_back(f.name);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    for (const auto& f : row.flags) {
      SCOPED_TRACE(f.name);
      const Flag* got = c.Flags().Lookup(f.name);
      // A missing flag ends the test here, because the lines below read through the pointer.
      ASSERT_NE(got, nullptr);
      // The table has no column for one-letter forms: none of these flags may have one, and adding
      // one has to be decided here.
      EXPECT_EQ(got->shorthand, "");
      EXPECT_EQ(got->type, f.type);
      EXPECT_EQ(got->def_value, f.def);
      EXPECT_EQ(got->usage, f.usage);
      EXPECT_EQ(got->hidden, f.hidden);
    }
  }
}

}  // namespace
}  // namespace qelt::cmd
