// qelt structure through the built binary: the printed grade, the per-note list, and the three
// repairs on real note files (with a real index for the orphan repair and a real git repository
// for the timelines).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_vault.h"

namespace qelt::cmd {
namespace {

using testsupport::ReadAll;
using testsupport::RunOptions;
using testsupport::RunQelt;
using testsupport::RunResult;
using testsupport::TempVault;

// The child runs with the temporary folder as its working directory, so tests pass the relative
// name v and the expected messages can quote that name instead of an absolute path.
RunOptions inDir(const TempVault& dir, std::vector<std::string> args) {
  RunOptions o;
  o.args = std::move(args);
  o.cwd = dir.root();
  // A nullopt entry takes the variable out of the child's environment; weights or endpoints set on
  // the machine running the tests could otherwise change the results.
  for (const char* var : {"QELT_WEIGHT_FTS", "QELT_WEIGHT_GRAPH", "QELT_WEIGHT_VEC", "QELT_EMBED_ENDPOINT",
                          "QELT_RERANK_ENDPOINT", "QELT_FRESHNESS_HALFLIFE_DAYS"}) {
    o.env[var] = std::nullopt;
  }
  return o;
}

// Fills when, do, dont and why, so a note built here draws findings for its links and not for
// missing fields. The arguments go into the YAML unquoted, so an id or title must be a plain
// scalar, and the body has to bring its own final newline.
std::string tier0(const std::string& id, const std::string& type, const std::string& title, const std::string& body) {
  return fmt::format(
      "---\nid: {}\ntype: {}\ntitle: {}\nwhen: 2026-01-05\ndo: keep the cache warm\ndont: deploy cold\nwhy: the "
      "database falls over\n---\n{}",
      id, type, title, body);
}

// A decision and a gotcha that link to each other; two gotchas and a plain note that link nowhere.
void writeFiveNotes(const TempVault& dir) {
  // Each of this pair has a single neighbour, which makes them the 2 weak-link findings; the three
  // notes below have none and make the 3 orphans.
  dir.Write("v/decisions/warm-cache.md", tier0("warm-cache", "decision", "Warm the cache", "See [[cold-deploy]].\n"));
  dir.Write("v/gotchas/cold-deploy.md", tier0("cold-deploy", "gotcha", "Cold deploys", "See [[warm-cache]].\n"));
  dir.Write("v/gotchas/cache-stampede.md",
            tier0("cache-stampede", "gotcha", "Cache stampede", "Many clients refill the cache at once.\n"));
  dir.Write("v/gotchas/dns-ttl.md", tier0("dns-ttl", "gotcha", "DNS TTL", "Low TTLs hammer the resolver.\n"));
  // This note declares no type and is still counted, as "note 1" in the types line.
  dir.Write("v/notes/standup.md", "---\nid: standup\ntitle: Standup\n---\nNotes from the standup.\n");
}

TEST(StructureCmd, GradesFiveNotes) {
  TempVault dir;
  writeFiveNotes(dir);
  // No index run comes first: grading works from the note files alone.
  auto r = RunQelt(inDir(dir, {"structure", "v"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The cluster count depends on community detection; everything else is fixed.
  const auto nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // Cuts out the second line without its newline. For "ab\ncd\n" the newlines sit at 2 and 5, so
  // the length is 5 - 2 - 1 = 2. The assertion above matters because npos + 1 wraps to 0 and would
  // select the first line.
  const std::string second = r.out.substr(nl + 1, r.out.find('\n', nl + 1) - nl - 1);
  int clusters = 0;
  // sscanf returns the number of values it stored, so 1 means the cluster count was read. The
  // words after the number are checked by the full comparison below, which puts the count back in.
  ASSERT_EQ(std::sscanf(second.c_str(), "  5 notes, %d clusters,", &clusters), 1) << second;
  // Types and findings are listed by falling count, and both lines end in two blanks because the
  // separator also follows the last entry. Tier-0 is the one decision plus three gotchas, so 4.
  EXPECT_EQ(r.out, fmt::format("structure: grade F  (40/100)\n"
                               "  5 notes, {} clusters, 4 tier-0 (decisions/gotchas/post-mortems)\n"
                               "  types:  gotcha 3  decision 1  note 1  \n"
                               "  fix:    orphan 3  weak-link 2  \n"
                               "  run `qelt structure --verbose` for the per-note list\n",
                               clusters));
}

TEST(StructureCmd, FolderWithoutNotesIsRefused) {
  // No grade for a folder that holds nothing to grade: most likely the wrong path.
  TempVault dir;
  // The folder has to exist, so that the refusal comes from the lack of notes and not from a
  // missing path.
  dir.Mkdir("v");
  auto r = RunQelt(inDir(dir, {"structure", "v"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: no markdown notes in v: ")) << r.err;
}

TEST(StructureCmd, VerboseListsFindingsAndMaplessCluster) {
  TempVault dir;
  // Twenty notes that all link to n0 and n1 (and those two to each other): one community, no map.
  for (int i = 0; i < 20; i++) {
    std::string title = i == 0 ? "Über den Cache" : fmt::format("Note {}", i);
    std::string type = i == 0 ? "gotcha" : "concept";
    // n0 links to n1, n1 links back, and n2 to n19 link to both. Each of the two hubs thus has 19
    // neighbours while every other note has 2, which puts n0 and n1 at the head of the
    // most-connected list.
    std::string body = i == 0 ? "[[n1]]\n" : i == 1 ? "[[n0]]\n" : "[[n0]] [[n1]]\n";
    dir.Write(fmt::format("v/n{}.md", i), fmt::format("---\nid: n{}\ntype: {}\ntitle: {}\n---\n{}", i, type, title, body));
  }
  // The bracket opens a YAML list that is never closed, so the frontmatter can't be parsed. The
  // run still exits with 0, and the cluster below counts 20 notes, without this one.
  dir.Write("v/broken.md", "---\nid: [oops\n---\n");
  auto r = RunQelt(inDir(dir, {"structure", "--verbose", "v"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  !! 1 note(s) fail to parse and are INVISIBLE to search/the graph - fix these first (see "
                       "--verbose)\n"),
            std::string::npos)
      << r.out;
  // The match stops after the colon, since the parser's own message follows there.
  EXPECT_NE(r.out.find("    [high] unparseable      broken.md\n"
                       "              frontmatter/markdown fails to parse, so the note is invisible to search and the "
                       "graph: "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("    [med] mapless-cluster  (cluster)\n              cluster #"), std::string::npos) << r.out;
  // The blank line and the two-blank indent tell the cluster listing from the mapless-cluster
  // finding, whose "cluster #" text is indented deeper.
  const auto at = r.out.find("\n\n  cluster #");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" needs a map - 20 notes, most-connected first:\n"
                       "    gotcha    [[n0]]  Über den Cache\n"
                       "    concept   [[n1]]  Note 1\n"),
            std::string::npos)
      << r.out;
  // Counting starts at the listing, so nothing printed in the findings above can add to the
  // members.
  const std::string tail = r.out.substr(at);
  int members = 0;
  // Searching again from p + 1 steps past the row just found; starting at p would find the same
  // row forever.
  for (size_t p = tail.find("    concept   [["); p != std::string::npos; p = tail.find("    concept   [[", p + 1)) {
    members++;
  }
  EXPECT_EQ(members, 15);  // n0 plus 15 concepts make 16
  // The listing stops after 16 of the 20 notes, which leaves 4, and this line must be the last of
  // the whole output.
  EXPECT_TRUE(tail.ends_with("    ... and 4 more\n")) << tail;
}

TEST(StructureCmd, PaddingCountsCharacters) {
  TempVault dir;
  for (int i = 0; i < 6; i++) {
    std::string body;
    for (int j = 0; j < 6; j++) {
      // Every note links to the five others but not to itself, so the six form one tightly linked
      // cluster that is large enough to be listed.
      if (j != i) body += fmt::format("[[m{}]] ", j);
    }
    dir.Write(fmt::format("v/m{}.md", i),
              fmt::format("---\nid: m{}\ntype: {}\ntitle: T{}\n---\n{}\n", i, i == 0 ? "é-note" : "concept", i, body));
  }
  auto r = RunQelt(inDir(dir, {"structure", "--verbose", "v"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // "é-note" is six characters (seven bytes): three blanks to nine columns.
  EXPECT_NE(r.out.find("    é-note    [[m0]]  T0\n"), std::string::npos) << r.out;
  // The made-up type serves twice: it tests the padding and, being no known type, has to be
  // reported as well.
  EXPECT_NE(r.out.find("    [high] unknown-type     m0.md\n"), std::string::npos) << r.out;
}

// Two concepts that link to each other and one gotcha without links, so there is exactly one
// orphan. SetUp builds no index on purpose: NeedsAnIndex relies on that, and the other tests run
// index themselves.
class WireOrphans : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("v/notes/cache-warming.md",
               "---\nid: cache-warming\ntype: concept\ntitle: Cache warming\n---\nWarm the cache before deploys. "
               "See [[deploy-steps]].\n");
    dir_.Write("v/notes/deploy-steps.md",
               "---\nid: deploy-steps\ntype: concept\ntitle: Deploy steps\n---\nDeploy steps: warm the cache, then "
               "roll out. See [[cache-warming]].\n");
    // An orphan whose id differs from its file name; its own text matches its stem best.
    dir_.Write("v/notes/cache-deploy.md",
               "---\nid: cd-2024\ntype: gotcha\ntitle: Cache deploy\nwhen: 2026-01-05\ndo: warm the cache\ndont: "
               "deploy cold\nwhy: cache deploy cache deploy\n---\nCache deploy: cache deploy cache deploy.\n");
  }
  RunResult Q(std::vector<std::string> args) { return RunQelt(inDir(dir_, std::move(args))); }
  TempVault dir_;
};

TEST_F(WireOrphans, NeedsAnIndex) {
  auto r = Q({"structure", "--wire-orphans", "v"});
  EXPECT_EQ(r.exit_code, 1);
  // The advice repeats the vault as it was typed; what follows the colon is left open.
  EXPECT_TRUE(r.err.starts_with("Error: wire-orphans needs a built index (run: qelt index v): ")) << r.err;
}

TEST_F(WireOrphans, DryRunThenApplyThenIndex) {
  ASSERT_EQ(Q({"index", "v"}).exit_code, 0);
  const std::string before = ReadAll(dir_.Path("v/notes/cache-deploy.md"));

  // Even with a second repair flag given, the output must open with the orphan report and, without
  // --apply, no file may change.
  auto dry = Q({"structure", "--wire-orphans", "--fill-bodies", "v"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_TRUE(dry.out.starts_with("1 orphan(s); proposing up to 3 links each (dry run, pass --apply to write)\n\n"))
      << dry.out;
  EXPECT_NE(dry.out.find("  notes/cache-deploy.md\n      -> "), std::string::npos) << dry.out;
  // The note is never proposed as related to itself, by id or by file name.
  EXPECT_EQ(dry.out.find("-> cd-2024"), std::string::npos) << dry.out;
  // The newline limits the match to the bare file stem, so a proposal whose name only begins with
  // it would not trip the check.
  EXPECT_EQ(dry.out.find("-> cache-deploy\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("would wire 1 note(s), skipped 0 (0 with no candidate links, 0 already declaring related)\n"),
            std::string::npos)
      << dry.out;
  // Compares the whole content, so even a reformatted frontmatter would fail the dry run.
  EXPECT_EQ(ReadAll(dir_.Path("v/notes/cache-deploy.md")), before);

  auto apply = Q({"structure", "--wire-orphans", "--apply", "v"});
  ASSERT_EQ(apply.exit_code, 0) << apply.err;
  EXPECT_NE(apply.out.find("wired 1 note(s), skipped 0"), std::string::npos) << apply.out;
  EXPECT_NE(apply.out.find("run `qelt index v` to pick the new links up\n"), std::string::npos) << apply.out;
  const std::string after = ReadAll(dir_.Path("v/notes/cache-deploy.md"));
  EXPECT_NE(after.find("related:\n"), std::string::npos) << after;
  // Looks for the note's own id as the last entry before the closing fence. The id line at the top
  // doesn't match, because a type line follows it.
  EXPECT_EQ(after.find("cd-2024\n---"), std::string::npos) << after;

  // The new links become edges: the note is no orphan any more.
  ASSERT_EQ(Q({"index", "v"}).exit_code, 0);
  auto graded = Q({"structure", "v"});
  ASSERT_EQ(graded.exit_code, 0);
  // The fix line names orphans only when there are some, so the word must be missing from the
  // whole output.
  EXPECT_EQ(graded.out.find("orphan"), std::string::npos) << graded.out;
  auto none = Q({"structure", "--wire-orphans", "v"});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "no orphans: every note links to at least one other note\n");
}

TEST_F(WireOrphans, AlreadyDeclaringRelatedIsSkipped) {
  // An empty related list counts as a declaration, so the author's choice stands and the note is
  // skipped. Its text resembles the other notes, and the skip has to be counted under "already
  // declaring", not under "no candidate links". The fixture's gotcha is the one that gets wired.
  dir_.Write("v/notes/lonely-cache.md",
             "---\nid: lonely-cache\ntype: concept\ntitle: Lonely cache\nrelated: []\n---\nCache deploy notes.\n");
  ASSERT_EQ(Q({"index", "v"}).exit_code, 0);
  auto r = Q({"structure", "--wire-orphans", "--apply", "v"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("wired 1 note(s), skipped 1 (0 with no candidate links, 1 already declaring related)\n"),
            std::string::npos)
      << r.out;
}

TEST(StructureCmd, FillBodiesFromDoDontWhy) {
  TempVault dir;
  dir.Write("v/decisions/warm-cache.md",
            "---\nid: warm-cache\ntype: decision\ntitle: Warm the cache\nwhen: 2026-01-05\ndo: warm the cache before "
            "deploys\ndont: deploy with a cold cache\nwhy: the database falls over\n---\n"
            "## Context\n<!-- TODO: what forced a decision; the situation and constraints -->\n\n"
            "## Decision\n<!-- TODO: what was decided, stated plainly -->\n\n"
            "## Consequences\n<!-- TODO: trade-offs accepted; what this makes easy or hard -->\n");
  // Without frontmatter this note can't be filled. It shows that one failure is reported and makes
  // the exit code 1, even in a dry run, while the other note is still handled.
  dir.Write("v/plain.md", "no frontmatter here\n");
  const std::string before = ReadAll(dir.Path("v/decisions/warm-cache.md"));

  auto dry = RunQelt(inDir(dir, {"structure", "--fill-bodies", "v"}));
  EXPECT_EQ(dry.exit_code, 1);
  EXPECT_TRUE(dry.out.starts_with(
      "dry run (pass --apply to write); scanning for TODO-skeleton bodies with filled frontmatter\n"))
      << dry.out;
  EXPECT_NE(dry.out.find("  decisions/warm-cache.md\n      filled body section(s): "), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("  !! plain.md: "), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("\nwould fill 1 note body(ies), failed on 1\n"), std::string::npos) << dry.out;
  EXPECT_EQ(dry.err, "Error: 1 of 2 note(s) failed to fill\n");
  EXPECT_EQ(ReadAll(dir.Path("v/decisions/warm-cache.md")), before);

  // With the failing note gone, the apply run can exit with 0 and its summary has no "failed on"
  // part.
  std::filesystem::remove(dir.Path("v/plain.md"));
  auto apply = RunQelt(inDir(dir, {"structure", "--fill-bodies", "--apply", "v"}));
  ASSERT_EQ(apply.exit_code, 0) << apply.err;
  EXPECT_NE(apply.out.find("\nfilled 1 note body(ies)\nrun `qelt index v` to pick the new bodies up\n"),
            std::string::npos)
      << apply.out;
  const std::string after = ReadAll(dir.Path("v/decisions/warm-cache.md"));
  EXPECT_NE(after.find("## Decision\nwarm the cache before deploys"), std::string::npos) << after;
  EXPECT_NE(after.find("## Context\nthe database falls over"), std::string::npos) << after;
}

// Returns the raw status of std::system; callers compare it with 0 only, which means that the
// shell ran and the command succeeded.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

TEST(StructureCmd, FillTimelinesFromARealRepository) {
  TempVault dir;
  const std::string repo = dir.Path("repo");
  // The && chain makes any failing step fail the whole command. Name and email are passed with -c,
  // so no git configuration is needed. Only the committer date is fixed; the author date is the
  // time of the run, so the expected row can only come from the committer date.
  ASSERT_EQ(sh(fmt::format("git init -q {0} && cd {0} && GIT_COMMITTER_DATE=2024-03-05T14:22:10+01:00 git -c user.name=T -c user.email=t@example.com commit -q "
                           "--allow-empty -m 'Raise the pool size' && git rev-parse HEAD > {0}/../head.txt",
                           repo)),
            0);
  std::string head = ReadAll(dir.Path("head.txt"));
  // Keeps 12 digits of the hash and drops the newline; the note cites this short form and the
  // timeline row must show it.
  head = head.substr(0, 12);
  dir.Write("v/pm/outage.md",
            fmt::format("---\nid: outage\ntype: post-mortem\ntitle: Outage\nwhen: 2026-01-05\ndo: watch pools\ndont: "
                        "guess\nwhy: pool exhausted\n---\n## What happened\n<!-- TODO: the incident, plainly -->\n\n"
                        "Fixed in {0}; reverted {0} later.\n",
                        head));
  // A git on PATH that logs each run before handing it to the real one.
  const std::string real = testsupport::FindInPath("git");
  // The wrapper has to call the real git by its full path: a plain "git" would find the wrapper
  // again, since its folder comes first on PATH.
  ASSERT_FALSE(real.empty());
  // "$*" joins the arguments into one log line, while "$@" passes them on unchanged. With exec,
  // the caller gets the real git's output and exit code.
  dir.Write("bin/git", fmt::format("#!/bin/sh\necho \"$*\" >> {}\nexec {} \"$@\"\n", dir.Path("git.log"), real));
  std::filesystem::permissions(dir.Path("bin/git"), std::filesystem::perms::owner_all);
  auto opts = inDir(dir, {"structure", "--fill-timelines", "--repo", "repo", "--apply", "v"});
  opts.env["PATH"] = dir.Path("bin") + ":" + std::string(std::getenv("PATH"));
  // The commit's own offset must be printed: converted to this zone, 14:22 +01:00 would read
  // 13:22.
  opts.env["TZ"] = "UTC";
  auto r = RunQelt(opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("  pm/outage.md\n\nbuilt 1 timeline(s)\nrun `qelt index v` to pick the new bodies up\n"),
            std::string::npos)
      << r.out;
  const std::string after = ReadAll(dir.Path("v/pm/outage.md"));
  EXPECT_NE(after.find(fmt::format("| 2024-03-05 14:22 +01:00 | `{}` | Raise the pool size |", head)),
            std::string::npos)
      << after;
  const std::string log = ReadAll(dir.Path("git.log"));
  int shows = 0;
  // The blanks on both sides match show as a word of its own, so other git runs in the log aren't
  // counted. The note cites the commit twice, yet it may be looked up only once.
  for (size_t p = log.find(" show "); p != std::string::npos; p = log.find(" show ", p + 1)) shows++;
  EXPECT_EQ(shows, 1) << log;
}

TEST(StructureCmd, FillTimelinesRefusesANonRepositoryFirst) {
  TempVault dir;
  dir.Mkdir("not-a-repo");
  dir.Write("v/pm/outage.md", "---\nid: outage\ntype: post-mortem\n---\n");
  auto r = RunQelt(inDir(dir, {"structure", "--fill-timelines", "--repo", "not-a-repo", "v"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: --repo not-a-repo is not a git repository: ")) << r.err;
  // Empty output shows that the repository is checked before anything about the notes is printed.
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace qelt::cmd
