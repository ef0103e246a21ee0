// qelt ingest as a user runs it: the built binary against stand-ins of the services, reached
// through the loopback seam QELT_INGEST_<TYPE>_API.
#include <gtest/gtest.h>

#include <signal.h>

#include "base/format.h"
#include "index/dropped.h"
#include "index/store.h"
#include "ingest/ingest.h"
#include "support/child_process.h"
#include "support/connector_stand_ins.h"
#include "support/files.h"
#include "support/temp_vault.h"
#include "vault/create.h"
#include "vault/parse_md.h"

namespace qelt::testsupport {
namespace {

using nlohmann::json;

std::string today() { return fmtx::FormatTime(vault::Now(), "2006-01-02"); }

RunResult ingest(const TempVault& v, std::vector<std::string> args,
                 std::map<std::string, std::optional<std::string>> env = {}) {
  // The subcommand has to come first and the vault flag goes last, so a test passes only what lies
  // between: {"slack"} becomes ingest slack --vault <root>.
  args.insert(args.begin(), "ingest");
  args.push_back("--vault");
  args.push_back(v.root());
  // Every connector has a token unless a test takes it away: without one nothing is pulled.
  for (const char* t : {"GITHUB", "SLACK", "LINEAR", "JIRA", "NOTION"}) {
    // try_emplace leaves a key the caller already set alone, so a test's own address or token wins
    // over these defaults. A test that wants no token must say so with "" or std::nullopt; leaving
    // the key out gives it "test-token".
    env.try_emplace(std::string("QELT_INGEST_") + t + "_API", std::nullopt);
    env.try_emplace(std::string("QELT_INGEST_") + t + "_TOKEN", "test-token");
  }
  return RunQelt({.args = args, .env = env});
}

// The last argument of the second item makes it a pull request, so the pair becomes
// github-o-r-issue-1 and github-o-r-pr-7; the tests below rely on those names, on the count of 2
// and on the two dates. The second time has an offset: 08:00+02:00 is 06:00 UTC, still 2024-03-06,
// so the expected day is the same in either zone.
json twoGitHubItems() {
  return json::array({GitHubStandIn::Issue(1, "Crash on start", "It crashes.\n", "ada", "2024-03-05T10:11:12Z"),
                      GitHubStandIn::Issue(7, "Fix the crash", "Fixes #1", "bob", "2024-03-06T08:00:00+02:00", true)});
}

TEST(IngestCommand, FlagErrorsNeedNoNetwork) {
  TempVault v;
  GitHubStandIn gh;
  const std::map<std::string, std::optional<std::string>> env = {{"QELT_INGEST_GITHUB_API", gh.Base()},
                                                                 {"QELT_INGEST_SLACK_API", gh.Base()}};
  // Standard error is compared whole, final newline included, so a stray extra line fails a row as
  // surely as a wrong message. The last row needs the vault's real path, which is why the table is
  // built after v.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"slack"}, "Error: --channel (a channel id) is required\n"},
      {{"github", "--owner", "o"}, "Error: --owner and --repo are required\n"},
      {{"github", "--repo", "r"}, "Error: --owner and --repo are required\n"},
      {{"github", "--owner", "o", "--repo", "r", "--since", "yesterday"},
       "Error: bad --since \"yesterday\" (use YYYY-MM-DD or RFC3339)\n"},
      {{"jira"}, "Error: --site is required (e.g. https://your-team.atlassian.net)\n"},
      {{"jira", "--site", "http://jira.example"}, "Error: jira site must be an https URL, e.g. https://your-team.atlassian.net\n"},
      {{"all"}, "Error: no connectors in " + v.root() + "/.qelt/ingest.json\n"},
  };
  for (const auto& c : cases) {
    auto r = ingest(v, c.args, env);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(gh.Requests().empty());
}

// The steps build on each other: the first run writes the notes, the index and the saved mark, and
// the three reruns differ only in how they treat that mark. Moving a rerun ahead of loadState
// would change what the later checks compare with.
TEST(IngestCommand, GitHubEndToEnd) {
  TempVault v;
  GitHubStandIn gh;
  gh.SetItems(twoGitHubItems());
  // A token of its own, different from the helper's default, lets the header check below show that
  // the value from the environment is the one sent.
  const std::map<std::string, std::optional<std::string>> env = {{"QELT_INGEST_GITHUB_API", gh.Base()},
                                                                 {"QELT_INGEST_GITHUB_TOKEN", "tok-123"}};
  auto r = ingest(v, {"github", "--owner", "o", "--repo", "r"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ingested 2 github item(s) -> imported/github/ (2 written)\nreindexed; imported notes are searchable\n");

  // The file name is the connector's name, a hyphen and the item's external id: github plus
  // o-r-issue-1. The note's id is the same text without .md.
  const std::string issue = ReadAll(v.Path("imported/github/github-o-r-issue-1.md"));
  auto n = vault::Parse("github-o-r-issue-1.md", issue);
  // ASSERT, not EXPECT, because the lines below dereference the result.
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)->FM.ID, "github-o-r-issue-1");
  EXPECT_EQ((*n)->FM.Title, "[ISSUE #1] Crash on start");
  EXPECT_EQ((*n)->FM.When, "2024-03-05");
  EXPECT_EQ((*n)->FM.Created, "2024-03-05");
  EXPECT_EQ((*n)->FM.Tags.items(), (std::vector<std::string>{"imported", "github"}));
  EXPECT_EQ((*n)->FM.Author, "ada");
  EXPECT_EQ((*n)->FM.Source, "import:github");
  EXPECT_EQ((*n)->FM.SourceURL, "https://github.example/o/r/issues/1");
  EXPECT_EQ((*n)->FM.ImportedAt, today());
  // Only the tail is compared byte for byte: heading, body, then the link to the source. The front
  // matter above it was checked field by field after parsing, so the order of its keys does not
  // matter here.
  EXPECT_TRUE(issue.ends_with("\n# [ISSUE #1] Crash on start\n\nIt crashes.\n\n[source](https://github.example/o/r/issues/1)\n"))
      << issue;
  auto pr = vault::ParseFile(v.Path("imported/github/github-o-r-pr-7.md"));
  ASSERT_TRUE(pr);
  EXPECT_EQ((*pr)->FM.Title, "[PR #7] Fix the crash");
  EXPECT_EQ((*pr)->FM.When, "2024-03-06");

  auto reqs = gh.Requests();
  // Two items are fewer than the 100 asked for, and such a short page ends the pull without a
  // second request.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The first run has no mark yet, so the target carries no since parameter.
  EXPECT_EQ(reqs[0].target, "/repos/o/r/issues?state=all&per_page=100&page=1");
  EXPECT_EQ(reqs[0].headers["accept"], "application/vnd.github+json");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer tok-123");
  // Octal 0600: only the owner may read or write the state file.
  EXPECT_EQ(PermOf(v.Path(".qelt/ingest-state.json")), 0600u);
  // Read before the reruns below, because a successful pull can move the mark; marks keeps the
  // value that the next run has to send. The ASSERT on the key protects the marks.at() call
  // further down, which throws when it is absent.
  const auto marks = ingest::loadState(v.root());
  ASSERT_EQ(marks.count("github:o/r"), 1u);

  // The notes are in the index.
  auto s = RunQelt({"search", "--vault", v.root(), "crash on start"});
  EXPECT_NE(s.out.find("github-o-r-issue-1"), std::string::npos) << s.out << s.err;

  // A rerun asks from the mark; --since wins over it.
  r = ingest(v, {"github", "--owner", "o", "--repo", "r"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  reqs = gh.Requests();
  // The state holds whole seconds, so the expected text is rebuilt from them as RFC 3339. The
  // check for a closing Z matters in a query string: a zone written as +02:00 would have its plus
  // sign read as a space unless escaped.
  const std::string mark = fmtx::RFC3339(ingest::Time(std::chrono::seconds(marks.at("github:o/r"))), true);
  EXPECT_EQ(reqs.back().target, "/repos/o/r/issues?state=all&per_page=100&page=1&since=" + mark);
  EXPECT_TRUE(mark.ends_with("Z"));
  // A bare date stands for midnight UTC of that day, so 2024-05-01 is sent as 2024-05-01T00:00:00Z
  // although a saved mark exists.
  r = ingest(v, {"github", "--owner", "o", "--repo", "r", "--since", "2024-05-01"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(gh.Requests().back().target, "/repos/o/r/issues?state=all&per_page=100&page=1&since=2024-05-01T00:00:00Z");
  // --full drops the lower bound altogether: the target equals that of the very first run, mark or
  // no mark.
  r = ingest(v, {"github", "--owner", "o", "--repo", "r", "--full"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(gh.Requests().back().target, "/repos/o/r/issues?state=all&per_page=100&page=1");
}

TEST(IngestCommand, GitHubReadsWithoutATokenAndNamesTheVariableWhenRefused) {
  TempVault v;
  GitHubStandIn gh;
  gh.SetItems(twoGitHubItems());
  // The empty token has to be spelled out here, or the helper would fill in its default and the
  // request would carry an Authorization header.
  const std::map<std::string, std::optional<std::string>> noToken = {{"QELT_INGEST_GITHUB_API", gh.Base()},
                                                                     {"QELT_INGEST_GITHUB_TOKEN", ""}};
  // A public repository needs no token: the request goes without Authorization.
  auto r = ingest(v, {"github", "--owner", "o", "--repo", "r"}, noToken);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ingested 2 github item(s) -> imported/github/ (2 written)\nreindexed; imported notes are searchable\n");
  EXPECT_TRUE(Exists(v.Path("imported/github/github-o-r-issue-1.md")));
  EXPECT_TRUE(Exists(v.Path("imported/github/github-o-r-pr-7.md")));
  ASSERT_EQ(gh.Requests().size(), 1u);
  EXPECT_EQ(gh.Requests()[0].headers.count("authorization"), 0u);

  // ingest all runs such an entry too.
  TempVault all;
  // A second vault has no mark and no notes from the run above, so both items count as written and
  // as new to the index.
  all.Write(".qelt/ingest.json", R"({"connectors": [{"type": "github", "owner": "o", "repo": "r"}]})");
  // The token is std::nullopt this time where the run above passed "", so both ways of having none
  // are covered.
  r = ingest(all, {"all"}, {{"QELT_INGEST_GITHUB_API", gh.Base()}, {"QELT_INGEST_GITHUB_TOKEN", std::nullopt}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "  github: 2 pulled, 2 written\nreindexed (2 new/updated notes)\n");
  EXPECT_EQ(gh.Requests().back().headers.count("authorization"), 0u);

  // A refusal, or the rate limit, names the variable: set it without a token, check it with one.
  const std::string set = "set QELT_INGEST_GITHUB_TOKEN to a GitHub token that can read the repository's issues";
  // body is what the service answers and must come back word for word in the first error line;
  // hint is the advice expected on a second line, or "" when there should be none.
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> token;
    std::string hint;
  } cases[] = {
      {404, "{\"message\":\"Not Found\"}", "", ""},
      {401, "{\"message\":\"Requires authentication\"}", "",
       "the service refused a request without a token: " + set + " (tokens come only from the environment)"},
      {403, "{\"message\":\"API rate limit exceeded for 127.0.0.1.\"}", "",
       "the service's rate limit for requests without a token was reached: " + set +
           " for a higher limit, or wait for it to reset"},
      {429, "slow down", "", "the service's rate limit for requests without a token was reached: " + set +
                                  " for a higher limit, or wait for it to reset"},
      {401, "{\"message\":\"Bad credentials\"}", "tok",
       "the service refused the token in QELT_INGEST_GITHUB_TOKEN: check that it is current and may read this source"},
      {403, "{\"message\":\"API rate limit exceeded for user ID 1.\"}", "tok",
       "the service's rate limit for the token in QELT_INGEST_GITHUB_TOKEN was reached: wait for it to reset"},
  };
  for (const auto& c : cases) {
    // Replaces the previous row's failure, and takes precedence over the items set at the top of
    // the test.
    gh.SetFailure(c.status, c.body);
    r = ingest(v, {"github", "--owner", "o", "--repo", "r"},
               {{"QELT_INGEST_GITHUB_API", gh.Base()}, {"QELT_INGEST_GITHUB_TOKEN", c.token}});
    EXPECT_EQ(r.exit_code, 1);
    // With a hint, the text is the error, a line break, two spaces and the hint; the 404 row ends
    // right after the body.
    EXPECT_EQ(r.err, "Error: github: http " + std::to_string(c.status) + ": " + c.body +
                         (c.hint.empty() ? "" : "\n  " + c.hint) + "\n")
        << c.status;
  }
}

TEST(IngestCommand, OtherSourcesCheckTheirTokenBeforeAnyRequest) {
  TempVault v;
  SlackStandIn slack;
  slack.SetItems(json::array({SlackStandIn::Message("1709633472.000100", "U1", "deploy is green")}));
  auto r = ingest(v, {"slack", "--channel", "C1"}, {{"QELT_INGEST_SLACK_API", slack.Base()}, {"QELT_INGEST_SLACK_TOKEN", ""}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Error: no slack token: set QELT_INGEST_SLACK_TOKEN to a Slack bot token (xoxb-...) that can read the "
            "channel's history (tokens come only from the environment)\n");
  EXPECT_TRUE(slack.Requests().empty());
  // Not even the folder for imports may be left behind by a run that was turned away.
  EXPECT_FALSE(Exists(v.Path("imported")));

  // ingest all skips such an entry with the same words.
  v.Write(".qelt/ingest.json", R"({"connectors": [{"type": "slack", "channel": "C1"}]})");
  r = ingest(v, {"all"}, {{"QELT_INGEST_SLACK_API", slack.Base()}, {"QELT_INGEST_SLACK_TOKEN", std::nullopt}});
  // A skipped entry counts as one that did not run, so the command fails here too.
  EXPECT_EQ(r.exit_code, 1);
  // Only the start is compared, because a summary line for the whole run follows the skip line.
  EXPECT_TRUE(r.err.starts_with("skip slack: no slack token: set QELT_INGEST_SLACK_TOKEN to ")) << r.err;
  EXPECT_TRUE(slack.Requests().empty());
}

// Both names become segments of the request path /repos/<owner>/<repo>/issues, so characters with
// a meaning in a URL could send the request elsewhere. With repo r/../../admin the path would
// resolve to /repos/admin/issues; ? would start a query and # a fragment. Dots alone are refused
// for the same reason, and nothing may be sent in any of these cases.
TEST(IngestCommand, OwnerAndRepoMustBePlainNames) {
  TempVault v;
  GitHubStandIn gh;
  for (const auto& [owner, repo] : std::vector<std::pair<std::string, std::string>>{
           {"..", "r"}, {"o", "r/../../admin"}, {"o?x=1", "r"}, {"o", "r#frag"}, {"o", "."}}) {
    auto r = ingest(v, {"github", "--owner", owner, "--repo", repo}, {{"QELT_INGEST_GITHUB_API", gh.Base()}});
    EXPECT_EQ(r.exit_code, 1) << owner << " " << repo;
    EXPECT_NE(r.err.find("is not a plain name"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(gh.Requests().empty());
}

TEST(IngestCommand, TheAddressGuardHolds) {
  TempVault v;
  JiraStandIn jira;
  // A site on this machine is refused: flags never lift the guard.
  auto r = ingest(v, {"jira", "--site", "https://127.0.0.1:" + std::to_string(jira.port())});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("refusing to connect to non-public address 127.0.0.1 (SSRF guard)"), std::string::npos) << r.err;

  // The seam takes only a loopback IP literal.
  GitHubStandIn gh;
  for (const std::string& bad : {"http://localhost:" + std::to_string(gh.port()), std::string("http://10.0.0.1:80"),
                                 std::string("not a url"), std::string("ftp://127.0.0.1:21")}) {
    r = ingest(v, {"github", "--owner", "o", "--repo", "r"}, {{"QELT_INGEST_GITHUB_API", bad}});
    EXPECT_EQ(r.exit_code, 1) << bad;
    EXPECT_TRUE(r.err.starts_with("Error: QELT_INGEST_GITHUB_API=")) << r.err;
  }
  // Has to come before the redirect cases, which do send requests to gh.
  EXPECT_TRUE(gh.Requests().empty());

  // Redirects from the admitted stand-in still pass the guard: a private address, or another port
  // on this machine, is refused.
  GitHubStandIn other;
  for (const std::string& to : {std::string("http://10.1.2.3:8080/repos/o/r/issues"),
                                other.Base() + "/repos/o/r/issues", std::string("http://[::1]:1/x")}) {
    gh.SetRedirect(to);
    r = ingest(v, {"github", "--owner", "o", "--repo", "r"}, {{"QELT_INGEST_GITHUB_API", gh.Base()}});
    EXPECT_EQ(r.exit_code, 1) << to;
    EXPECT_NE(r.err.find("(SSRF guard)"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(other.Requests().empty());
}

}  // namespace
}  // namespace qelt::testsupport

namespace qelt::testsupport {
namespace {

// The order of the entries matters: the unknown type stands between two good ones, so the Slack
// line in the output shows that a skipped entry does not end the run.
TEST(IngestAll, RunsEveryEntryThenFailsForTheOnesThatDidNot) {
  TempVault v;
  GitHubStandIn gh;
  gh.SetItems(twoGitHubItems());
  SlackStandIn slack;
  slack.SetItems(json::array({SlackStandIn::Message("1709633472.000100", "U1", "deploy is green")}));
  // The extra top-level key "other" has to be tolerated; the file is still read and its connectors
  // are run.
  v.Write(".qelt/ingest.json", R"({"connectors": [
      {"type": "github", "owner": "o", "repo": "r"},
      {"type": "trello", "board": "b"},
      {"type": "slack", "channel": "C1"}], "other": true})");
  const std::map<std::string, std::optional<std::string>> env = {{"QELT_INGEST_GITHUB_API", gh.Base()},
                                                                 {"QELT_INGEST_SLACK_API", slack.Base()}};
  auto r = ingest(v, {"all"}, env);
  EXPECT_EQ(r.exit_code, 1);
  // Two GitHub notes and one Slack message make the 3 in the last line. There is one reindex for
  // the whole run, not one for each connector.
  EXPECT_EQ(r.out, "  github: 2 pulled, 2 written\n  slack: 1 pulled, 1 written\nreindexed (3 new/updated notes)\n");
  EXPECT_EQ(r.err,
            "skip trello: unknown connector type \"trello\"\n"
            "Error: 1 of 3 configured connector(s) did not run (0 failed, 1 skipped; see the lines above)\n");
  // The external id C1-1709633472.000100 is lowered and its dot becomes a hyphen to make the file
  // name.
  EXPECT_TRUE(Exists(v.Path("imported/slack/slack-c1-1709633472-000100.md")));
  auto s = RunQelt({"search", "--vault", v.root(), "deploy green"});
  EXPECT_NE(s.out.find("slack-c1-1709633472-000100"), std::string::npos) << s.out << s.err;

  // Nothing new: one line per connector, no reindex; a failing entry is reported and counted.
  slack.SetFailure(500, "down");
  TempVault fresh;
  fresh.Write(".qelt/ingest.json", R"({"connectors": [{"type": "github", "owner": "o", "repo": "r"},
      {"type": "slack", "channel": "C1"}]})");
  // GitHub now succeeds with nothing to import while Slack fails, so the two outcomes are seen
  // side by side in one run.
  gh.SetItems(json::array());
  r = ingest(fresh, {"all"}, env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "  github: 0 pulled, 0 written\nnothing new\n");
  // The doubled name is expected: the command puts the entry's type in front of an error that the
  // connector has already begun with its own name.
  EXPECT_EQ(r.err, "slack: slack: http 500: down\n"
                   "Error: 1 of 2 configured connector(s) did not run (1 failed, 0 skipped; see the lines above)\n");
  // With nothing written there is nothing to index, so not even the database file is created.
  EXPECT_FALSE(Exists(fresh.db()));

  // Status 0 takes the failure away again; with no items either, both connectors succeed and the
  // exit code turns to 0.
  slack.SetFailure(0, "");
  slack.SetItems(json::array());
  r = ingest(fresh, {"all"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "  github: 0 pulled, 0 written\n  slack: 0 pulled, 0 written\nnothing new\n");

  // The file is cut off inside the list, so reading it fails as a whole and no entry is run.
  fresh.Write(".qelt/ingest.json", "{\"connectors\": [");
  r = ingest(fresh, {"all"}, env);
  EXPECT_EQ(r.err, "Error: ingest.json: unexpected end of JSON input\n");
}

// Two vaults hold the same kind of id clash with opposite losers. In the first the imported note
// is left out, which fails the import; in the second the user's older note is left out, which is
// reported but leaves the exit code at 0.
TEST(IngestReport, AnImportedNoteTheIndexDropsFailsTheCommand) {
  TempVault v;
  GitHubStandIn gh;
  gh.SetItems(twoGitHubItems());
  const std::map<std::string, std::optional<std::string>> env = {{"QELT_INGEST_GITHUB_API", gh.Base()}};
  // An older note already holds the id the issue will get; an unrelated broken note is only a warning.
  v.Write("a/older.md", "---\nid: github-o-r-issue-1\ntype: note\ntitle: Older\nwhen: 2024-01-01\n---\nolder\n");
  v.Write("b/broken.md", "---\nid: [unclosed\n---\n");
  // The older note is in the index before the import begins. Its path a/older.md also sorts before
  // imported/, whereas zz/older.md in the second vault sorts after it and is not indexed
  // beforehand.
  auto idx = RunQelt({"index", v.root()});
  auto r = ingest(v, {"github", "--owner", "o", "--repo", "r"}, env);
  EXPECT_EQ(r.exit_code, 1);
  // Both files were written, so the count stays 2, but the line that promises searchable notes
  // must be absent.
  EXPECT_EQ(r.out, "ingested 2 github item(s) -> imported/github/ (2 written)\n");
  // The index's own log lines of the reconcile aside.
  std::vector<std::string> lines;
  for (auto& l : SplitLines(r.err)) {
    // The index's log lines begin with a digit, and the messages under test do not. The cast is
    // needed because std::isdigit is undefined for a negative char, which a byte of UTF-8 text can
    // be.
    if (l.empty() || !std::isdigit(static_cast<unsigned char>(l[0]))) lines.push_back(l);
  }
  // Exactly three lines, in this order: a warning for the broken note, the report of the dropped
  // import, and the error. The ASSERT also keeps the indexing below within bounds.
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_TRUE(lines[0].starts_with("warning: b/broken.md will not parse, so it stays invisible to search and the graph "
                                   "(it predates this import): "))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("ingest: imported/github/github-o-r-issue-1.md is NOT indexed and is invisible to "
                                   "search and the graph: "))
      << lines[1];
  // The count is 1, not 2: b/broken.md is invisible as well, but it was there before the import
  // and is not held against it.
  EXPECT_EQ(lines[2], "Error: 1 just-imported note(s) are invisible to search (they will not parse, or another note "
                      "already claims their id); the connector wrote them, so this is an import failure, not vault "
                      "damage");

  // When the index drops the older note instead, that note is reported and the import succeeds.
  TempVault w;
  w.Write("zz/older.md", "---\nid: github-o-r-pr-7\ntype: note\ntitle: Older\nwhen: 2024-01-01\n---\nolder\n");
  r = ingest(w, {"github", "--owner", "o", "--repo", "r"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The line break at the start of the searched text requires the report to begin a line of its
  // own.
  EXPECT_NE(r.err.find("\ningest: zz/older.md is NOT indexed and is invisible to search and the graph: duplicate "
                       "note id"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.out.ends_with("reindexed; imported notes are searchable\n"));
}

// A person's note that takes the id of an imported one, after the import: the next ingest reports
// it and records it among the notes the index left out, as a running watcher would.
TEST(IngestReport, ANoteThatTakesAnImportedIdLaterIsReportedAndRecorded) {
  TempVault v;
  GitHubStandIn gh;
  gh.SetItems(twoGitHubItems());
  const std::map<std::string, std::optional<std::string>> env = {{"QELT_INGEST_GITHUB_API", gh.Base()}};
  v.Write("notes/start.md", "---\nid: start\ntitle: Start\n---\nstart\n");
  // The vault is indexed before anything is imported, so the imports join an existing index.
  ASSERT_EQ(RunQelt({"index", v.root()}).exit_code, 0);
  auto r = ingest(v, {"github", "--owner", "o", "--repo", "r"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // By now the imported note holds this id in the index, so the newcomer is the one left out.
  v.Write("notes/mine.md", "---\nid: github-o-r-issue-1\ntitle: My analysis\n---\nmy own analysis of the crash\n");
  r = ingest(v, {"github", "--owner", "o", "--repo", "r"}, env);
  // The dropped note was not written by the connector, so this is a report and not a failed
  // import.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("ingest: notes/mine.md is NOT indexed and is invisible to search and the graph: duplicate "
                       "note id \"github-o-r-issue-1\""),
            std::string::npos)
      << r.err;
  auto store = index::OpenReadOnly(v.root());
  ASSERT_TRUE(store) << store.error().Message();
  // The store is closed before the result is asserted, because a failing ASSERT returns from the
  // test at once and would skip the Close.
  auto dropped = index::DroppedNotes(**store);
  (void)(*store)->Close();
  ASSERT_TRUE(dropped) << dropped.error().Message();
  // Exactly one entry: the imported note that keeps the id must not be listed beside the one that
  // lost it.
  ASSERT_EQ(dropped->size(), 1u);
  EXPECT_EQ((*dropped)[0].Path, "notes/mine.md");
  // Once the clash is gone, so is the record.
  v.Write("notes/mine.md", "---\nid: my-analysis\ntitle: My analysis\n---\nmy own analysis of the crash\n");
  r = ingest(v, {"github", "--owner", "o", "--repo", "r"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("NOT indexed"), std::string::npos) << r.err;
}

TEST(IngestWatch, KeepsPullingThroughFailuresUntilInterrupted) {
  TempVault v;
  GitHubStandIn gh;
  // Set before the process starts, so that the first pull is certain to meet it.
  gh.SetFailure(502, "bad gateway");
  // Started directly and not through ingest(), because a watching command does not end by itself
  // and the test has to act while it runs.
  auto p = ChildProcess::Start({.args = {"ingest", "github", "--owner", "o", "--repo", "r", "--watch", "2s", "--vault",
                                         v.root()},
                                .env = {{"QELT_INGEST_GITHUB_API", gh.Base()}, {"QELT_INGEST_GITHUB_TOKEN", "t"}}});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForStderr("ingest: github: http 502: bad gateway\n"));
  ASSERT_TRUE(p->WaitForStdout("next pull in 2s (Ctrl-C to stop)\n"));
  gh.SetFailure(0, "");
  gh.SetItems(twoGitHubItems());
  // The limit of 20 seconds leaves room for the 2-second wait, the pull and the reindex on a slow
  // machine.
  ASSERT_TRUE(p->WaitForStdout("reindexed; imported notes are searchable\n", std::chrono::seconds(20)));
  p->Signal(SIGINT);
  // An interrupt is the normal way to end a watch, so the exit code is 0 even though the first
  // pull failed.
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
  EXPECT_TRUE(Exists(v.Path("imported/github/github-o-r-pr-7.md")));
  // The later cycle started from the saved mark of... none: the failed first pull saved nothing.
  EXPECT_EQ(gh.Requests().back().target, "/repos/o/r/issues?state=all&per_page=100&page=1");
}

}  // namespace
}  // namespace qelt::testsupport

namespace qelt::testsupport {
namespace {

// One bad item among many: every good one is written and indexed, each bad one is named on
// standard error, and the command fails so that nobody takes the run for a clean one.
TEST(IngestCommand, WritesTheGoodItemsNamesTheBadOnesAndFails) {
  TempVault v;
  GitHubStandIn gh;
  json items = json::array();
  // Only item 9 has an impossible time (month 13, day 45). It sits in the middle, so items 10 to
  // 17 show that the run goes on after it.
  for (int i = 1; i <= 17; ++i) {
    items.push_back(GitHubStandIn::Issue(i, "Issue " + std::to_string(i), "body", "ada",
                                         i == 9 ? "2024-13-45T99:00:00Z" : "2024-03-05T10:11:12Z"));
  }
  gh.SetItems(items);
  auto r = ingest(v, {"github", "--owner", "o", "--repo", "r"}, {{"QELT_INGEST_GITHUB_API", gh.Base()}});
  EXPECT_EQ(r.exit_code, 1);
  // The first number counts what was pulled, the bad item included; the second counts what reached
  // the disk: 17 and 16.
  EXPECT_EQ(r.out, "ingested 17 github item(s) -> imported/github/ (16 written)\nreindexed; imported notes are searchable\n");
  EXPECT_NE(r.err.find("ingest: github: skipped o-r-issue-9: created_at: parsing time \"2024-13-45T99:00:00Z\""),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Error: 1 of 17 github item(s) could not be imported"), std::string::npos) << r.err;
  EXPECT_TRUE(Exists(v.Path("imported/github/github-o-r-issue-17.md")));
  EXPECT_FALSE(Exists(v.Path("imported/github/github-o-r-issue-9.md")));
  EXPECT_FALSE(Exists(v.Path(".qelt/ingest-state.json")));  // the mark stays for the retry

  NotionStandIn notion;
  json pages = json::array();
  for (int i = 1; i <= 7; ++i) {
    // Page 5 has an id of 5000 bytes, more than common file systems allow in a name, so this item
    // reads well and fails only when it is to be written.
    pages.push_back(NotionStandIn::Page(i == 5 ? std::string(5000, 'x') : "page-" + std::to_string(i),
                                        "Page " + std::to_string(i), "2024-03-05T10:11:12Z", "2024-03-05T10:11:12Z"));
  }
  notion.SetItems(pages);
  r = ingest(v, {"notion"}, {{"QELT_INGEST_NOTION_API", notion.Base()}, {"QELT_INGEST_NOTION_TOKEN", "t"}});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.out.find("ingested 7 notion item(s) -> imported/notion/ (6 written)"), std::string::npos) << r.out;
  // The file name would be notion- (7 bytes), the id (5000) and .md (3), 5010 in all. The message
  // shows just the first 80 bytes of the id, followed by its full length.
  EXPECT_NE(r.err.find("skipped " + std::string(80, 'x') + "... (5000 bytes): its id makes a file name of 5010 bytes"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(Exists(v.Path("imported/notion/notion-page-7.md")));
}

// A pull that stops at the 200-page cap says so; what it pulled is written.
TEST(IngestCommand, SaysWhenItStoppedAtThePageCap) {
  TempVault v;
  SlackStandIn slack;
  json msgs = json::array();
  // Each message gets its own second, so the ids, and with them the file names, stay distinct and
  // no note overwrites another.
  for (int i = 0; i < 201; ++i) msgs.push_back(SlackStandIn::Message(std::to_string(1709633472 + i) + ".0", "U1", "m"));
  slack.SetItems(msgs);
  // One message a page makes 201 pages of 201 messages, so the cap of 200 leaves exactly one
  // behind.
  slack.SetMaxPageSize(1);
  auto r = ingest(v, {"slack", "--channel", "C1"}, {{"QELT_INGEST_SLACK_API", slack.Base()}, {"QELT_INGEST_SLACK_TOKEN", "t"}});
  // Stopping at the cap is no failure: the exit code stays 0 and the notice goes to standard
  // error.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("ingested 200 slack item(s) -> imported/slack/ (200 written)"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("ingest: slack: stopped at the 200-page cap while the service had more; the high-water mark "
                       "was not moved, so the next run pulls the rest"),
            std::string::npos)
      << r.err;
  // The cap is checked before the next request, so page 201 is not asked for.
  EXPECT_EQ(slack.Requests().size(), 200u);
}

}  // namespace
}  // namespace qelt::testsupport
