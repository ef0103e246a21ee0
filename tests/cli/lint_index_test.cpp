// `qelt lint` and `qelt index --dry-run` through the built binary, on throw-away vaults.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "support/child_process.h"
#include "support/corpus.h"
#include "support/temp_vault.h"

namespace qelt::cmd {
namespace {

using testsupport::RunQelt;
using testsupport::TempVault;

// The two-note vault: a decision that links b and carries a tag, and a plain note.
void WriteTwoNotes(const TempVault& v) {
  // The heading, the [[b]] link and #ops give the graph counts something to work on. The decision
  // leaves out do, dont and why, which is where lint gets its three notices for this vault.
  v.Write("a.md", "---\nid: a\ntype: decision\ntitle: A\nwhen: 2024-01-01\n---\n# A\n\nSee [[b]] #ops\n");
  v.Write("b.md", "---\nid: b\ntype: note\nwhen: 2024-01-02\n---\n## Intro\n");
}

// The report with its parse time replaced by "T".
std::string WithoutTime(const std::string& out) {
  // The number and its unit are matched together, including a minute form such as 1m2.5s, so "2
  // files in 1.25ms (3 workers" becomes "2 files in T (3 workers". Text that does not match comes
  // back unchanged, and the exact comparison then fails.
  return std::regex_replace(out, std::regex(R"(files in [0-9.]+(ns|µs|ms|s|m[0-9.]+s) \()"), "files in T (");
}

TEST(IndexDryRun, ReportsTheGraphAndCreatesNothing) {
  TempVault v;
  WriteTwoNotes(v);
  // The worker count is passed explicitly because the report prints it and the default varies with
  // the machine.
  auto r = RunQelt({"index", "--dry-run", "--workers", "3", v.root()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The node kinds add up to the total: 2 + 2 + 1 = 5. The decision a.md counts as a note node
  // there; the types section then splits the same two notes into one decision and one note.
  EXPECT_EQ(WithoutTime(r.out), fmt::format("vault:  {}\n"
                                            "parse:  2 files in T (3 workers, 0 errors)\n"
                                            "nodes:  5\n"
                                            "          heading  2\n"
                                            "          note     2\n"
                                            "          tag      1\n"
                                            "edges:  4\n"
                                            "communities: 1\n"
                                            "types:\n"
                                            "          decision     1\n"
                                            "          note         1\n",
                                            v.root()))
      << r.out;
  EXPECT_FALSE(std::filesystem::exists(v.Path(".qelt")));
}

TEST(IndexDryRun, DefaultWorkerCountIsOnePerCPU) {
  TempVault v;
  WriteTwoNotes(v);
  // Without the flag, or with 0 or less, the report names one worker per CPU, never 0.
  std::vector<std::string> shown;
  // The first element is spelled out because the list's element type is deduced from it; the bare
  // brace lists after it then convert to that type.
  for (auto extra : {std::vector<std::string>{}, {"--workers", "0"}, {"--workers=-2"}}) {
    std::vector<std::string> args = {"index", "--dry-run"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(v.root());
    auto r = RunQelt(args);
    std::smatch m;
    // Only digits match, so a printed -2 would fail here. This has to be an ASSERT: without a
    // match m[1] is empty and stoi would throw.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(\((\d+) workers, 0 errors\))"))) << r.out << r.err;
    EXPECT_GE(std::stoi(m[1]), 1);
    shown.push_back(m[1]);
  }
  // Three matches are certain by now, so the indexes are valid. The number itself depends on the
  // machine, so the runs are compared with each other.
  EXPECT_EQ(shown[0], shown[1]);
  EXPECT_EQ(shown[0], shown[2]);
}

TEST(IndexDryRun, ParseFailuresAndDuplicateIds) {
  TempVault v;
  WriteTwoNotes(v);
  v.Write("broken.md", "---\nid: broken\nnever closed\n");
  v.Write("z/a.md", "---\nid: a\n---\nsame id as a.md\n");
  v.Write("links.md", "---\nid: links\n---\n[[nowhere]]\n");
  // Five files are read, the two base notes and these three. broken.md and z/a.md make up the 2
  // errors; links.md parses and only adds an issue.
  auto r = RunQelt({"index", "--dry-run", "--workers", "2", v.root()});
  EXPECT_EQ(r.exit_code, 1);
  // A parse failure is named by its full path, a quarantined note by its path inside the vault.
  // The closing line counts only the duplicate, which is what makes the exit status 1.
  EXPECT_EQ(r.err, fmt::format("parse {}/broken.md: frontmatter: frontmatter opened with --- but is never closed, so "
                               "every declared field (type, title, tags, related) would be read as body prose; add "
                               "a closing --- line\n"
                               "quarantined z/a.md: duplicate note id \"a\": already claimed by \"a.md\"; give one "
                               "of the two notes a different id (edit its `id:` frontmatter, or rename the file if "
                               "it has none), then reindex\n"
                               "Error: 1 note(s) share an id with another note and would not be indexed\n",
                               v.root()));
  EXPECT_NE(r.out.find("parse:  5 files in "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" (2 workers, 2 errors)\n"), std::string::npos) << r.out;
  // The [[b]] link in a.md resolves, so [[nowhere]] is the only broken one.
  EXPECT_NE(r.out.find("issues: 1\n          broken-link    1\n"), std::string::npos) << r.out;

  // A parse failure alone does not fail the dry run.
  std::filesystem::remove(v.Path("z/a.md"));
  auto ok = RunQelt({"index", "--dry-run", v.root()});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  // The worker count is left to the default here, so only the tail of the line is fixed. The
  // leading space keeps "11 errors" from matching.
  EXPECT_NE(ok.out.find(" 1 errors)\n"), std::string::npos) << ok.out;
}

TEST(IndexCommand, AcceptsAtMostOneVault) {
  auto two = RunQelt({"index", "--dry-run", "a", "b"});
  EXPECT_EQ(two.exit_code, 1);
  EXPECT_EQ(two.out, "");
  EXPECT_EQ(two.err, "Error: accepts at most 1 arg(s), received 2\n");
}

TEST(Lint, CountsOnlyRealNotes) {
  TempVault v;
  WriteTwoNotes(v);
  // Six entries must stay out of the count: three for their folder, one for its sync-conflict
  // name, one for its extension and one for being a symbolic link. The link leads to b.md, a valid
  // note, so its content gives no reason to skip it.
  v.Write(".obsidian/x.md", "x\n");
  v.Write("node_modules/y.md", "y\n");
  v.Write("_archive/z.md", "z\n");
  v.Write("a.sync-conflict-x.md", "conflict\n");
  v.Write("c.txt", "text\n");
  v.Symlink(v.Path("b.md"), "link.md");
  auto r = RunQelt({"lint", v.root()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // All three notices belong to a.md; b.md has its id and when and adds none. Notices alone leave
  // the exit status at 0 and still allow the closing "no errors" line.
  EXPECT_EQ(r.out, fmt::format("lint {}: 2 files, 0 errors, 3 notices\n"
                               "\n"
                               "NOTICES (work, not damage) (3):\n"
                               "  a.md: do not filled (required for decision)\n"
                               "  a.md: dont not filled (required for decision)\n"
                               "  a.md: why not filled (required for decision)\n"
                               "\n"
                               "no errors: retrieval is healthy\n",
                               v.root()));
  EXPECT_EQ(r.err, "");
}

TEST(Lint, ErrorsFailAndComeFirst) {
  TempVault v;
  // my-note.md has no id, yet the link to it resolves through its filename, so this note yields
  // one notice and not two.
  v.Write("README.md", "---\nid: readme\nwhen: 2024-01-01\n---\n[[my-note]] [[not-written-yet]]\n");
  v.Write("my-note.md", "no frontmatter\n");
  v.Write("My_Note.md", "---\nid: other\ntype: Decision\nwhen: 2024-01-01\n---\n");
  v.Write("notes.old.md", "---\nid: old\nwhen: 2024-01-01\n---\n");
  // This note lacks when as well, but a file that does not parse is reported for that alone.
  v.Write("bad.md", "---\nid: a#b\n---\n");
  auto r = RunQelt({"lint", v.root()});
  EXPECT_EQ(r.exit_code, 1);
  // One file can appear in both sections: my-note.md has a missing id as an error and a missing
  // when as a notice. The root is needed twice, in the header and in the full path of bad.md,
  // hence the numbered {0}.
  EXPECT_EQ(r.out,
            fmt::format("lint {0}: 5 files, 3 errors, 4 notices\n"
                        "\n"
                        "ERRORS (these break retrieval) (3):\n"
                        "  {0}/bad.md: will not parse, so it is invisible to search and the graph: frontmatter: "
                        "invalid id \"a#b\": # is reserved for heading anchors\n"
                        "  my-note.md: missing-id: no frontmatter id; using filename (run qelt migrate)\n"
                        "  My_Note.md: invalid type \"Decision\"\n"
                        "\n"
                        "NOTICES (work, not damage) (4):\n"
                        "  README.md: [[not-written-yet]] resolves to nothing\n"
                        "  My_Note.md: filename is not kebab-case\n"
                        "  my-note.md: missing when\n"
                        "  notes.old.md: filename is not kebab-case\n",
                        v.root()));
  EXPECT_EQ(r.err, "Error: 3 error(s) break retrieval\n");
}

TEST(Lint, FifteenItemsPerSectionUnlessAll) {
  // 15 is the largest section printed whole and 16 the first that is cut.
  for (int n : {15, 16}) {
    SCOPED_TRACE(n);
    TempVault v;
    std::string body;
    // Two digits keep alphabetical and numeric order the same, so gone-14 is the fifteenth item
    // either way. The id and when of hub.md prevent other notices, which leaves exactly n.
    for (int i = 0; i < n; i++) body += fmt::format("[[gone-{:02d}]]\n", i);
    v.Write("hub.md", "---\nid: hub\nwhen: 2024-01-01\n---\n" + body);
    auto r = RunQelt({"lint", v.root()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The heading gives the full count even when the list below it is cut.
    EXPECT_NE(r.out.find(fmt::format("NOTICES (work, not damage) ({}):\n", n)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  hub.md: [[gone-14]] resolves to nothing\n"), std::string::npos);
    const bool cut = n > 15;
    const std::string last = fmt::format("  hub.md: [[gone-{:02d}]] resolves to nothing\n", n - 1);
    // For n = 15 the last link is gone-14 and must be shown; for n = 16 it is gone-15 and must
    // give way to the "1 more" line.
    EXPECT_EQ(r.out.find(last) != std::string::npos, !cut);
    EXPECT_EQ(r.out.find("  ... and 1 more (--all to list every one)\n") != std::string::npos, cut) << r.out;
    auto all = RunQelt({"lint", "--all", v.root()});
    EXPECT_NE(all.out.find(last), std::string::npos);
    EXPECT_EQ(all.out.find("more (--all"), std::string::npos);
  }
}

TEST(Lint, MissingVaultFails) {
  TempVault v;
  auto r = RunQelt({"lint", v.Path("nope")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
}

// The real vaults: the report is the same whatever the worker count (only the parse line, with its
// time and worker count, may differ), and lint gets through every one of them.
TEST(IndexDryRun, RealVaultsGiveTheSameReportWhateverTheWorkerCount) {
  for (const std::string& rel : testsupport::CorpusVaults()) {
    SCOPED_TRACE(rel);
    const std::string v = testsupport::CorpusDir() + "/" + rel;
    // FAIL returns from the whole test, so a missing vault stops the run and is not skipped.
    if (!std::filesystem::is_directory(v)) FAIL() << "corpus not found at " << v;
    std::string first;
    for (const char* workers : {"1", "3", "0"}) {
      auto r = RunQelt({.args = {"index", "--dry-run", "--workers", workers, v}, .timeout = std::chrono::seconds(60)});
      ASSERT_FALSE(r.timed_out);
      // A real vault may hold duplicate ids, for which the dry run exits with 1, so both statuses
      // count as a finished run.
      ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.err;
      // Standard error is appended so that the messages and their order have to agree between
      // worker counts too.
      const std::string report = std::regex_replace(r.out, std::regex("parse:  [^\n]*\n"), "") + r.err;
      EXPECT_NE(report.find("communities: "), std::string::npos) << report;
      // The run with one worker comes first and sets the reference for the other two.
      if (first.empty()) {
        first = report;
      } else {
        EXPECT_EQ(report, first);
      }
    }
    auto lint = RunQelt({.args = {"lint", v}, .timeout = std::chrono::seconds(60)});
    ASSERT_FALSE(lint.timed_out);
    EXPECT_TRUE(lint.exit_code == 0 || lint.exit_code == 1) << lint.err;
    EXPECT_TRUE(lint.out.starts_with("lint " + v + ": ")) << lint.out;
  }
}

}  // namespace
}  // namespace qelt::cmd
