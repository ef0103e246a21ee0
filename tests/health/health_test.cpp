// Knowledge health over a real index, real note files and a real git repository as the code root:
// the dead-reference rules, overdue dates, contradictions, the stored rows and the git runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "code/code_index.h"
#include "health/health.h"
#include "index/pipeline.h"
#include "support/files.h"
#include "support/owned_vault.h"
#include "support/scoped_env.h"

namespace qelt::health {
namespace {

using Clock = std::chrono::system_clock;

// Hands back the raw std::system status, which is 0 only when the whole command line succeeded;
// with commands chained by && a failure in any of them shows as non-zero.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Gives the calendar day in the machine's own time zone, so a moment near midnight may fall on
// another day than in UTC. tm_year counts from 1900 and tm_mon from 0, so 125 and 0 print as
// 2025-01.
std::string localDate(Clock::time_point t) {
  const time_t secs = Clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Fills in the path and language alone: these tests hang on which paths are indexed, so symbols
// stay empty and no file need exist behind the record.
code::CodeFile record(const std::string& path) {
  code::CodeFile f;
  f.Path = path;
  f.Lang = "go";
  return f;
}

// extraFM is spliced in just before the closing fence, so it must be empty or whole lines that
// each end in a newline; without the last newline the fence would join the final member. The id
// doubles as the title.
std::string note(const std::string& id, const std::string& extraFM, const std::string& body) {
  return fmt::format("---\nid: {}\ntype: gotcha\ntitle: {}\n{}---\n{}\n", id, id, extraFM, body);
}

class HealthTest : public testsupport::OwnedVault {
 protected:
  // A code root "svc" in a git repository with one committed file that is no longer in the work
  // tree, indexed with the paths given.
  void SetUpCode(const std::vector<std::string>& indexPaths, const std::string& rootName = "svc") {
    // The root's last folder name is also the first segment of the indexed paths, so callers that
    // pass "build" here index "build/..." paths.
    root_ = repo_.Path(rootName);
    repo_.Write(rootName + "/internal/a.go", "package internal\n");
    repo_.Write(rootName + "/pkg/store/deleted.go", "package store\n");
    // Both files are on disk before git add, so both are committed; the rm afterwards leaves
    // deleted.go known to git only. The identity is passed with -c so the commit does not depend
    // on the machine's git configuration.
    ASSERT_EQ(sh(fmt::format("cd '{}' && git init -q && git add . && git -c user.email=t@t -c user.name=t commit -qm "
                             "init && rm pkg/store/deleted.go",
                             root_)),
              0);
    // Written after the commit, which makes it the opposite case: on disk but unknown to git.
    repo_.Write(rootName + "/pkg/store/untracked.go", "package store\n");
    std::vector<code::CodeFile> files;
    // The index is filled from the given list and not from the disk, so a path such as
    // svc/pkg/store/cache.go can be indexed without ever being written.
    for (const auto& p : indexPaths) files.push_back(record(p));
    ASSERT_TRUE(IndexCodeFull(S(), files));
    ASSERT_TRUE(setCodeRoots(S(), {root_}));
  }

  // An ASSERT in a helper leaves only the helper: after a failed reindex the test body still goes
  // on, with the failure recorded.
  void Reindex() {
    auto r = ReindexFull(S(), v_.root());
    ASSERT_TRUE(r) << r.error().Message();
  }

  // Runs a fresh scan and keeps the findings of one issue as "id: detail", in the order the scan
  // gave them. A function that returns a value cannot use ASSERT, hence the EXPECT followed by an
  // early return of an empty list.
  std::vector<std::string> Details(const std::string& issue, Clock::time_point now = Clock::now()) {
    auto got = ScanHealth(S(), v_.root(), now);
    EXPECT_TRUE(got) << got.error().Message();
    std::vector<std::string> out;
    if (!got) return out;
    for (const auto& f : *got) {
      if (f.Issue == issue) out.push_back(f.NoteID + ": " + f.Detail);
    }
    return out;
  }

  // A folder of its own, apart from the note vault v_, so the code files are never among the
  // notes.
  testsupport::TempVault repo_;
  std::string root_;
};

// The frontmatter members the checks read come out as the parsed document gives them: the right
// kind or nothing, the last of repeated keys, nothing from a text that is not one JSON object.
TEST(HealthFrontmatterTest, ReadsWhatTheDocumentHolds) {
  // The reference reading: parses the whole text into a document and picks the members out, to be
  // compared with what readHealthFrontmatter returns for the same text.
  auto fromDocument = [](const std::string& text) {
    HealthFrontmatter want;
    // With exceptions turned off, malformed text gives a discarded value, which is not an object,
    // so it ends in the same defaults as an array or null.
    nlohmann::json j = text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return want;
    // A member of the wrong kind reads like a missing one: "Do":1 gives an empty string.
    auto str = [&](const char* k) {
      auto it = j.find(k);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Items are judged one by one: in ["a",1,null,["nested"],{...},"b"] only a and b are kept, and
    // nothing is taken from the nested values.
    auto list = [&](const char* k) {
      std::vector<std::string> out;
      auto it = j.find(k);
      if (it == j.end() || !it->is_array()) return out;
      for (const auto& v : *it) {
        if (v.is_string()) out.push_back(v.get<std::string>());
      }
      return out;
    };
    // Only a real JSON boolean counts; the string "true" and the number 0 both leave the default
    // false.
    if (auto it = j.find("ExpectDeadRefs"); it != j.end() && it->is_boolean()) want.expectDeadRefs = it->get<bool>();
    want.expectDeadRefPaths = list("ExpectDeadRefPaths");
    want.tags = list("Tags");
    want.doText = str("Do");
    want.dontText = str("Dont");
    return want;
  };
  // The repeated-key text ends with Do "second", no tags and ExpectDeadRefs false, because the
  // later null and 0 replace the earlier good values instead of being passed over.
  const std::vector<std::string> texts = {
      "",
      "{}",
      "null",
      "[{\"Do\":\"x\"}]",
      "\"Do\"",
      "{\"Do\":\"use the cache\",\"Dont\":\"skip it\",\"Tags\":[\"a\",\"B\"],\"ExpectDeadRefs\":true,"
      "\"ExpectDeadRefPaths\":[\"./a/b.go\"]}",
      "{\"Do\":1,\"Dont\":null,\"Tags\":\"a\",\"ExpectDeadRefs\":\"true\",\"ExpectDeadRefPaths\":{\"x\":\"y\"}}",
      "{\"Tags\":[\"a\",1,null,[\"nested\"],{\"Tags\":[\"deep\"]},\"b\"],\"Do\":\"\\u0041\\n\\ud83d\\ude00\"}",
      "{\"Do\":\"first\",\"Do\":\"second\",\"Tags\":[\"x\"],\"Tags\":null,\"ExpectDeadRefs\":true,\"ExpectDeadRefs\":0}",
      "{\"Inner\":{\"Do\":\"not top level\",\"Tags\":[\"no\"]},\"Dont\":\"top\"}",
      "{\"do\":\"other case\",\"Dont \":\"other key\"}",
      "{\"Do\":\"x\"} trailing",
      "{\"Do\":\"unclosed\"",
      "{\"Do\":\"bad utf-8 \xff\"}",
      "{\"Do\":\"x\",} ",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const HealthFrontmatter want = fromDocument(text), got = readHealthFrontmatter(text);
    EXPECT_EQ(got.expectDeadRefs, want.expectDeadRefs);
    EXPECT_EQ(got.expectDeadRefPaths, want.expectDeadRefPaths);
    EXPECT_EQ(got.tags, want.tags);
    EXPECT_EQ(got.doText, want.doText);
    EXPECT_EQ(got.dontText, want.dontText);
  }
}

TEST_F(HealthTest, DeadReferenceRules) {
  // These paths make internal, pkg/store and cmd the known folders; gone.go in pkg/store can
  // therefore be dead, while docs/old/x.py lies in no indexed folder and is left alone.
  SetUpCode({"svc/internal/a.go", "svc/pkg/store/cache.go", "svc/cmd/main.go"});
  // The name serves as both note id and file name, which matters for the cases where the name
  // itself exempts the note (log, Release-Log).
  struct Case {
    std::string name, fm, body;
    std::vector<std::string> dead;  // details, in text order
  };
  // A reference matches by its tail in either direction: internal/a.go is shorter than the indexed
  // svc/internal/a.go, and repo/svc/internal/a.go is longer. The same holds for folders, so
  // store/gone2.go is checked although the index has svc/pkg/store.
  const std::vector<Case> cases = {
      {"fenced", "", "```\npkg/store/gone.go\n```", {}},
      {"comment", "", "<!-- pkg/store/gone.go -->", {}},
      {"inline-code", "", "see `pkg/store/gone.go` here", {"pkg/store/gone.go"}},
      {"frontmatter", "why: was pkg/store/gone.go\n", "body", {"pkg/store/gone.go"}},
      {"no-directory", "", "main.go and cache.go", {}},
      {"dir-not-indexed", "", "docs/old/x.py", {}},
      {"suffix-both-ways", "", "internal/a.go svc/internal/a.go ./internal/a.go repo/svc/internal/a.go", {}},
      {"dot-prefix-cleaned", "", "../pkg/store/gone.go", {"pkg/store/gone.go"}},
      {"twice-once", "", "pkg/store/gone.go then pkg/store/gone.go and store/gone2.go",
       {"pkg/store/gone.go", "store/gone2.go"}},
      {"expect-dead-refs", "expect_dead_refs: true\n", "pkg/store/gone.go", {}},
      {"expect-paths", "expect_dead_ref_paths:\n    - ./pkg/store/gone.go\n", "pkg/store/gone.go pkg/store/other.go",
       {"pkg/store/other.go"}},
      {"log", "", "pkg/store/gone.go", {}},
      {"Release-Log", "", "pkg/store/gone.go", {}},
      {"committed-not-on-disk", "", "pkg/store/deleted.go", {}},
      {"on-disk-not-committed", "", "pkg/store/untracked.go", {}},
  };
  for (const auto& c : cases) v_.Write("notes/" + c.name + ".md", note(c.name, c.fm, c.body));
  Reindex();
  const auto got = Details("dead_ref");
  for (const auto& c : cases) {
    std::vector<std::string> mine;
    for (const auto& g : got) {
      // The ": " in the prefix keeps an id from claiming findings of a longer id that starts with
      // it; the 2 added to the length drops that separator again.
      if (g.starts_with(c.name + ": ")) mine.push_back(g.substr(c.name.size() + 2));
    }
    // Cases with an empty list are checked too, so an unexpected finding fails as surely as a
    // missing one.
    EXPECT_EQ(mine, c.dead) << c.name;
  }
}

TEST_F(HealthTest, EmptyCodeIndexGivesNoDeadRefsButOverdueStill) {
  // One moment serves both the dates in the notes and the scans, so a midnight passing during the
  // test cannot shift the result.
  const auto now = Clock::now();
  const std::string today = localDate(now);
  const std::string yesterday = localDate(now - std::chrono::hours(24));
  v_.Write("a.md", note("a", "review_by: " + today + "\n", "pkg/store/gone.go"));
  v_.Write("b.md", note("b", "review_by: " + yesterday + "\n", ""));
  v_.Write("c.md", note("c", "", ""));
  Reindex();
  EXPECT_EQ(Details("dead_ref", now), std::vector<std::string>{});
  // A review due today is not overdue yet; only yesterday's date is reported.
  EXPECT_EQ(Details("overdue", now), std::vector<std::string>{"b: review_by " + yesterday});
}

TEST_F(HealthTest, RootNamedBuildIsListedByGitButNotWalked) {
  // Committed deleted.go is spared through git's listing. untracked.go is on disk, yet only a walk
  // could find it, and a root of this name is skipped, so it is reported here although the same
  // file under "svc" is not.
  SetUpCode({"build/pkg/store/cache.go"}, "build");
  v_.Write("a.md", note("a", "", "pkg/store/deleted.go pkg/store/untracked.go"));
  Reindex();
  EXPECT_EQ(Details("dead_ref"), std::vector<std::string>{"a: pkg/store/untracked.go"});
}

TEST_F(HealthTest, UnreadableNoteGetsNoFinding) {
  SetUpCode({"svc/pkg/store/cache.go"});
  // Both the past date and the missing path would give a finding if the note could be read.
  v_.Write("a.md", note("a", "review_by: 2000-01-01\n", "pkg/store/gone.go"));
  Reindex();
  // Gone since it was indexed: neither a dead reference nor an overdue review is reported for it.
  std::filesystem::remove(v_.Path("a.md"));
  // Scans directly instead of through Details, so findings of every issue would show.
  auto got = ScanHealth(S(), v_.root(), Clock::now());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
}

TEST_F(HealthTest, Contradictions) {
  // The tag differs from b's only in case, so the pair is found only if tags are compared without
  // regard to case.
  v_.Write("a.md", note("a", "tags: [Uploads]\ndo: retry failed uploads with backoff\n", ""));
  v_.Write("b.md", note("b", "tags: [uploads]\ndont: retry failed uploads with backoff\ndo: retry failed uploads with backoff\n", ""));
  v_.Write("c.md", note("c", "tags: [other]\ndont: retry failed uploads with backoff\n", ""));
  // Stop words and short words alone give an empty word set.
  v_.Write("d.md", note("d", "tags: [uploads]\ndo: the and for it to\n", ""));
  v_.Write("e.md", note("e", "tags: [uploads]\ndont: the and for it to\n", ""));
  Reindex();
  auto got = ScanContradictions(S());
  ASSERT_TRUE(got);
  // a-b contradict both ways (and b contradicts itself nowhere): one finding; c shares no tag.
  ASSERT_EQ(got->size(), 1u);
  const auto& f = (*got)[0];
  EXPECT_TRUE((f.NoteID == "a" && f.Detail == "guidance may conflict with [[b]]") ||
              (f.NoteID == "b" && f.Detail == "guidance may conflict with [[a]]"))
      << f.NoteID << " " << f.Detail;
  // Case and punctuation go, "the" is a stop word, "ok" is too short, and the second "retry" adds
  // nothing to a set.
  EXPECT_EQ(tokenSet("Retry, the (failed) uploads! ok retry"), (std::set<std::string>{"retry", "failed", "uploads"}));
}

// Many notes with guidance drawn from a few words: the findings, and their order, are those of
// comparing every ordered pair of notes that share a tag.
TEST_F(HealthTest, ContradictionsAreThoseOfEveryPair) {
  // "the" and "ok" are dropped by tokenSet, so some phrases shrink or come out empty and exercise
  // that path as well.
  const std::vector<std::string> words = {"retry", "uploads", "cache", "deploy", "backoff", "queue",
                                          "lock",  "lease",   "index", "shard",  "the",     "ok"};
  const std::vector<std::string> tagNames = {"alpha", "Beta", "gamma"};
  // The fixed seed makes the notes, and so the expected pairs, the same on each run.
  std::mt19937 rng(7);
  auto phrase = [&] {
    std::string out;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; i++) out += (i ? " " : "") + words[rng() % words.size()];
    return out;
  };
  for (int i = 0; i < 300; i++) {
    std::string fm = fmt::format("tags: [{}]\n", tagNames[rng() % tagNames.size()]);
    // About one note in five lacks a do, and likewise a dont; those lacking both are skipped when
    // the rows are gathered below.
    if (rng() % 5) fm += "do: " + phrase() + "\n";
    if (rng() % 5) fm += "dont: " + phrase() + "\n";
    // 37 and 300 share no factor, so i = 0..299 hits each number once but out of order: 0, 37, 74,
    // and 33 at i = 9. Files are thus written in an order other than that of their names.
    v_.Write(fmt::format("n{:03d}.md", (i * 37) % 300), note(fmt::format("n{:03d}", (i * 37) % 300), fm, ""));
  }
  Reindex();
  auto got = ScanContradictions(S());
  ASSERT_TRUE(got);

  struct G {
    std::string id, path, doText, dontText;
    std::vector<std::string> tags;
  };
  std::vector<G> rows;
  for (const auto& r : Rows("SELECT id, path, frontmatter FROM notes")) {
    // Columns come joined by '|'. Only the first two bars are used as cuts, so a bar inside the
    // JSON would stay part of it.
    const auto cut1 = r.find('|'), cut2 = r.find('|', cut1 + 1);
    const HealthFrontmatter fm = readHealthFrontmatter(r.substr(cut2 + 1));
    if (fm.doText.empty() && fm.dontText.empty()) continue;
    rows.push_back({r.substr(0, cut1), r.substr(cut1 + 1, cut2 - cut1 - 1), fm.doText, fm.dontText, fm.tags});
  }
  std::vector<std::string> want;
  std::set<std::pair<std::string, std::string>> reported;
  for (size_t a = 0; a < rows.size(); a++) {
    for (size_t b = 0; b < rows.size(); b++) {
      if (a == b || !shareTag(rows[a].tags, rows[b].tags)) continue;
      const auto x = tokenSet(rows[a].doText), y = tokenSet(rows[b].dontText);
      // Needed before the division: two empty sets would give 0/0, and as NaN is not below 0.6 the
      // pair would wrongly count.
      if (x.empty() || y.empty()) continue;
      size_t both = 0;
      for (const auto& w : x) both += y.contains(w);
      // Shared words over the words in either set. Three shared words between sets of 3 and 4 give
      // 3/(3+4-3) = 0.75 and count; two shared between sets of 2 and 4 give 2/4 = 0.5 and do not.
      // Exactly 0.6 counts.
      if (static_cast<double>(both) / static_cast<double>(x.size() + y.size() - both) < 0.6) continue;
      // Putting the smaller id first makes (a, b) and (b, a) one key, so only the direction met
      // first is listed.
      if (!reported.insert(std::minmax(rows[a].id, rows[b].id)).second) continue;
      want.push_back(rows[a].id + " " + rows[b].id);
    }
  }
  std::vector<std::string> have;
  // Takes the id between the brackets: 2 skips "[[", and 4 leaves out both bracket pairs, so
  // "[[n005]]" gives n005.
  for (const auto& f : *got) have.push_back(f.NoteID + " " + f.Detail.substr(f.Detail.find("[[") + 2, f.Detail.size() - f.Detail.find("[[") - 4));
  // Keeps the comparison from passing on lists that are empty or nearly so.
  EXPECT_GT(want.size(), 20u);
  EXPECT_EQ(have, want);
}

TEST_F(HealthTest, StoringPassesReplaceOnlyTheirKinds) {
  SetUpCode({"svc/pkg/store/cache.go"});
  v_.Write("a.md", note("a", "review_by: 2000-01-01\ntags: [x]\ndo: retry failed uploads\n", "pkg/store/gone.go"));
  v_.Write("b.md", note("b", "tags: [x]\ndont: retry failed uploads\n", ""));
  Reindex();
  const auto now = Clock::now();
  ASSERT_TRUE(ComputeHealth(S(), v_.root(), now));
  ASSERT_TRUE(ComputeContradictions(S(), now));
  // Stores a row of a kind that neither pass above produces, to show later that a health pass
  // leaves it alone.
  ASSERT_TRUE(RecordHealth(S(), "other-kind", {{"z", "z.md", "other-kind", ""}}, now));
  auto all = ListHealth(S(), "");
  ASSERT_TRUE(all);
  std::vector<std::string> rows;
  for (const auto& f : *all) rows.push_back(f.Issue + " " + f.NoteID + " " + f.Detail);
  // Rows come back sorted by issue, not in the order the passes stored them. The entry for z ends
  // in a space because its detail is empty.
  EXPECT_EQ(rows, (std::vector<std::string>{"contradiction a guidance may conflict with [[b]]",
                                            "dead_ref a pkg/store/gone.go", "other-kind z ",
                                            "overdue a review_by 2000-01-01"}));
  // Clear the note's problems: the next health pass leaves no dead_ref/overdue rows, and keeps the rest.
  v_.Write("a.md", note("a", "tags: [x]\ndo: retry failed uploads\n", ""));
  Reindex();
  // Only the health pass is repeated; the contradiction row must survive from the earlier run, not
  // be computed again.
  ASSERT_TRUE(ComputeHealth(S(), v_.root(), now));
  auto counts = HealthCounts(S());
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{"contradiction", 1}, {"other-kind", 1}}));
  EXPECT_EQ(Rows("SELECT DISTINCT detected_at FROM note_health WHERE issue='contradiction'"),
            std::vector<std::string>{std::to_string(Clock::to_time_t(now))});
}

// A git wrapper that logs each run, or hangs, first on PATH.
class GitRunsTest : public HealthTest {
 protected:
  // Call it after SetUpCode, whose own git commands would otherwise be logged, or hang, as well.
  // The script needs the execute bit to be found as a command.
  void Wrap(const std::string& script) {
    bin_.Write("git", script);
    chmod(bin_.Path("git").c_str(), 0755);
    path_.emplace("PATH", bin_.root() + ":" + std::string(std::getenv("PATH")));
  }
  // Counts one run per line of the log; a log that does not exist yet means no run.
  int Runs() {
    std::string log = testsupport::Exists(bin_.Path("log")) ? testsupport::ReadAll(bin_.Path("log")) : "";
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }
  testsupport::TempVault bin_;
  // Declared after bin_ and so destroyed before it, while the folder it names still exists.
  std::optional<testsupport::ScopedEnv> path_;
};

TEST_F(GitRunsTest, GitRunsOnlyForCandidatesAndOncePerRevision) {
  SetUpCode({"svc/internal/a.go", "svc/pkg/store/cache.go"});
  // The real git is called by its full path, since a plain "git" would find this wrapper again and
  // loop.
  Wrap(fmt::format("#!/bin/sh\necho \"$*\" >> '{}'\nexec /usr/bin/git \"$@\"\n", bin_.Path("log")));
  v_.Write("a.md", note("a", "", "internal/a.go pkg/store/cache.go"));
  Reindex();
  EXPECT_EQ(Details("dead_ref"), std::vector<std::string>{});
  // Both references are in the index, so nothing is left for git to decide and it is not started
  // at all.
  EXPECT_EQ(Runs(), 0);
  v_.Write("b.md", note("b", "", "pkg/store/gone1.go pkg/store/gone2.go"));
  // deleted.go is known only to git, so its absence from the findings shows that git was really
  // asked and answered.
  v_.Write("c.md", note("c", "", "pkg/store/gone3.go pkg/store/deleted.go"));
  Reindex();
  EXPECT_EQ(Details("dead_ref"),
            (std::vector<std::string>{"b: pkg/store/gone1.go", "b: pkg/store/gone2.go", "c: pkg/store/gone3.go"}));
  // The log adds up over the reindex and the scan, so this bounds both together.
  EXPECT_LE(Runs(), 6);
  EXPECT_GE(Runs(), 1);
}

TEST_F(GitRunsTest, HungGitIsKilledAtTheTimeLimit) {
  SetUpCode({"svc/pkg/store/cache.go"});
  // Hangs after answering nothing; the pass must go on, treating each run as failed.
  Wrap(fmt::format("#!/bin/sh\necho x >> '{}'\nexec sleep 30\n", bin_.Path("log")));
  // The limit outlives this test, so it is put back at the end for those that follow.
  const auto before = gitTimeLimit();
  // Long enough for the wrapper to log its run on a loaded machine, far shorter than its hang.
  setGitTimeLimitForTest(std::chrono::milliseconds(500));
  v_.Write("a.md", note("a", "", "pkg/store/deleted.go"));
  const auto start = std::chrono::steady_clock::now();
  Reindex();
  // Each run is cut at the limit: the pass ends long before a single hung run would.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  // The committed file is not in the work tree, so with git failing it counts as dead.
  EXPECT_EQ(Details("dead_ref"), std::vector<std::string>{"a: pkg/store/deleted.go"});
  // Covers the reindex and the scan in Details, so it must be read after both.
  EXPECT_EQ(Runs(), 6);
  setGitTimeLimitForTest(before);
  EXPECT_EQ(gitTimeLimit(), std::chrono::seconds(30));
}

}  // namespace
}  // namespace qelt::health
