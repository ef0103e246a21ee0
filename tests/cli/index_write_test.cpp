// `qelt index` writing the index, through the built binary on throw-away vaults.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "graph/build_graph.h"
#include "index/claim_ids.h"
#include "index/load_graph.h"
#include "index/owner_lock.h"
#include "index/parse_files.h"
#include "index/sqlite.h"
#include "index/store.h"
#include "support/child_process.h"
#include "support/corpus.h"
#include "support/graph_equal.h"
#include "support/index_dump.h"
#include "support/temp_vault.h"
#include "vault/walk.h"

namespace qelt::cmd {
namespace {

using testsupport::IndexRows;
using testsupport::RunQelt;
using testsupport::TempVault;

// Runs `qelt index` on small hand-made vaults and checks the exit code, the messages and the
// stored rows. Together the tests fix how each problem ends: a duplicate id is recorded and fails
// the command, a note that does not parse is recorded without failing it, a corrupt database is
// replaced, and a held owner lock stops the run before any note is read. The last test builds the
// graph in process from the same files and compares it with the one loaded from the database.
TEST(IndexWrite, WritesTheIndexAndReportsWhere) {
  TempVault dir;
  dir.Write("v2/a.md", "---\nid: a\ntype: decision\ntitle: A\nwhen: 2024-01-01\n---\n# A\n\nSee [[b]] #ops\n");
  dir.Write("v2/b.md", "---\nid: b\nwhen: 2024-01-02\n---\n## Intro\n");
  auto r = RunQelt({.args = {"index", "./v2/"}, .cwd = dir.root()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The vault line repeats the argument as typed, while the path in the last line is cleaned:
  // `./v2/` becomes `v2/.qelt/qelt.db`. The parse line goes on with text that varies, so only the
  // two ends of the output are compared.
  EXPECT_TRUE(r.out.starts_with("vault:  ./v2/\nparse:  2 files in ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("wrote:  2 notes to v2/.qelt/qelt.db\n")) << r.out;

  const std::string v = dir.Path("v2");
  // The column holds JSON with capitalised keys, and the prefix check below also fixes the order
  // of the first four.
  const auto fm = IndexRows(v, "SELECT frontmatter FROM notes WHERE id='a'");
  ASSERT_EQ(fm.size(), 1u);
  EXPECT_TRUE(fm[0].starts_with("{\"ID\":\"a\",\"Type\":\"decision\",\"Title\":\"A\",\"When\":\"2024-01-01\",")) << fm[0];
  // Note b has no title and its one heading is second level, so the expected title B shows that
  // `## Intro` is not taken as the title.
  EXPECT_EQ(IndexRows(v, "SELECT id, path, title FROM notes ORDER BY id"),
            (std::vector<std::string>{"a|a.md|A", "b|b.md|B"}));
  // The one tag is `#ops` in the body of a; neither note lists tags in its frontmatter.
  EXPECT_EQ(IndexRows(v, "SELECT count(*) FROM nodes WHERE kind='tag'"), std::vector<std::string>{"1"});

  // The lock is gone when the command ends: a second run claims it again.
  EXPECT_FALSE(std::filesystem::exists(v + "/.qelt/owner.lock"));
  auto again = RunQelt({.args = {"index", "v2"}, .cwd = dir.root()});
  EXPECT_EQ(again.exit_code, 0) << again.err;
}

TEST(IndexWrite, DuplicateIDsAreQuarantinedRecordedAndFailTheCommand) {
  TempVault dir;
  // The space in the folder name makes the hint at the end of the error need shell quotes.
  const std::string v = dir.Path("my vault");
  dir.Write("my vault/a.md", "---\nid: x\n---\nfirst\n");
  dir.Write("my vault/b.md", "---\nid: x\n---\nsecond\n");
  dir.Write("my vault/c.md", "---\nid: c\n---\n");
  // Three workers may finish the three files in any order, yet a.md must still win the id over
  // b.md.
  auto r = RunQelt({"index", "--workers", "3", v});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("quarantined b.md: duplicate note id \"x\": already claimed by \"a.md\"; give one of the two "
                       "notes a different id"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.err.ends_with("Error: 1 note(s) share an id with another note and were left out of the index; give "
                              "one of each pair a different id, then run qelt index '" +
                              v + "' again\n"))
      << r.err;
  // A duplicate id counts as an error in the parse line, although the file itself parses.
  EXPECT_NE(r.out.find("(3 workers, 1 errors)"), std::string::npos);
  EXPECT_NE(r.out.find("wrote:  2 notes to "), std::string::npos) << r.out;
  // The second column tells the two kinds of drop apart: 1 for a duplicate id, 0 for a note that
  // does not parse.
  EXPECT_EQ(IndexRows(v, "SELECT path, duplicate FROM dropped_notes"), std::vector<std::string>{"b.md|1"});
  EXPECT_EQ(IndexRows(v, "SELECT id, path FROM notes ORDER BY id"), (std::vector<std::string>{"c|c.md", "x|a.md"}));

  // The index records a.md as the owner of x: a claimant that now walks first does not take it.
  std::filesystem::rename(v + "/b.md", v + "/0.md");
  auto again = RunQelt({"index", v});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("quarantined 0.md: duplicate note id \"x\": already claimed by \"a.md\""),
            std::string::npos)
      << again.err;
  // The row for b.md from the first run must be gone as well, so the table describes the latest
  // run and does not grow from run to run.
  EXPECT_EQ(IndexRows(v, "SELECT path FROM dropped_notes"), std::vector<std::string>{"0.md"});

  // Fixed: the drop leaves the table and the command succeeds.
  dir.Write("my vault/0.md", "---\nid: y\n---\nsecond\n");
  auto fixed = RunQelt({"index", v});
  EXPECT_EQ(fixed.exit_code, 0) << fixed.err;
  EXPECT_TRUE(IndexRows(v, "SELECT * FROM dropped_notes").empty());
}

// A relative vault path that names a folder the vault also holds: each drop is recorded under its
// own vault-relative path, made relative exactly once.
TEST(IndexWrite, DropsInAFolderNamedLikeTheVault) {
  TempVault dir;
  dir.Write("notes/a.md", "---\nid: x\n---\n");
  dir.Write("notes/notes/dup.md", "---\nid: x\n---\n");
  dir.Write("notes/notes/bad.md", "---\nnever closed\n");
  auto r = RunQelt({.args = {"index", "notes"}, .cwd = dir.root()});
  // The duplicate alone causes the failure; a note like bad.md would leave the exit code at 0.
  EXPECT_EQ(r.exit_code, 1);
  // From the working directory the file is notes/notes/dup.md. Taking the vault off once gives
  // notes/dup.md; taking it off twice would give dup.md.
  EXPECT_NE(r.err.find("quarantined notes/dup.md: "), std::string::npos) << r.err;
  EXPECT_EQ(IndexRows(dir.Path("notes"), "SELECT path, duplicate FROM dropped_notes ORDER BY path"),
            (std::vector<std::string>{"notes/bad.md|0", "notes/dup.md|1"}));
}

TEST(IndexWrite, UnparseableNotesArePrintedAndRecordedButDoNotFail) {
  TempVault v;
  v.Write("good.md", "---\nid: good\n---\n");
  v.Write("bad.md", "---\nid: bad\ntitle: never closed\n");
  auto r = RunQelt({"index", "--workers", "2", v.root()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A parse error names the file by its full path, unlike the quarantine line, which uses the path
  // inside the vault.
  EXPECT_NE(r.err.find("parse " + v.root() + "/bad.md: frontmatter: "), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("(2 workers, 1 errors)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("wrote:  1 notes to "), std::string::npos) << r.out;
  EXPECT_EQ(IndexRows(v.root(), "SELECT path, duplicate FROM dropped_notes"), std::vector<std::string>{"bad.md|0"});
}

TEST(IndexWrite, ACorruptIndexIsReplacedWithAWarning) {
  TempVault v;
  v.Write("a.md", "---\nid: a\n---\n");
  // Two 4096-byte blocks of x have no SQLite header, so the file cannot be opened as a database.
  // The notes hold what is needed to build it again, hence the success below.
  v.Write(".qelt/qelt.db", std::string(8192, 'x'));
  auto r = RunQelt({"index", v.root()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("warning: " + v.root() + "/.qelt/qelt.db was corrupt and unreadable")) << r.err;
  EXPECT_EQ(IndexRows(v.root(), "SELECT id FROM notes"), std::vector<std::string>{"a"});
}

TEST(IndexWrite, RefusedWhileAnotherProcessOwnsTheVault) {
  TempVault v;
  v.Write("a.md", "---\nid: a\n---\n");
  // Were the vault read, this note would put a parse message in front of the `Error: ` that stderr
  // must start with.
  v.Write("bad.md", "---\nid: bad\ntitle: never closed\n");
  // This test process holds the lock and stays alive during the run, so the child meets a live
  // owner and not a leftover lock file.
  auto lock = index::AcquireOwnerLock(v.root() + "/.qelt", "qelt mcp", true);
  ASSERT_TRUE(lock) << lock.error().Message();
  auto r = RunQelt({"index", v.root()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("another qelt process already owns this vault's index"), std::string::npos) << r.err;
  // Refused before the vault is read: nothing was parsed, nothing reported.
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(v.root() + "/.qelt/qelt.db"));
  ASSERT_TRUE((*lock)->Release());
}

// Every real vault, indexed by the binary: the graph read back from the index is the graph built
// in memory from the same files.
TEST(IndexWrite, RealVaultsReadBackAsBuilt) {
  for (const std::string& root : testsupport::CorpusVaults()) {
    SCOPED_TRACE(root);
    const std::string src = testsupport::CorpusDir() + "/" + root;
    // FAIL returns from the test, so one absent vault also ends the loop for those after it.
    if (!std::filesystem::is_directory(src)) FAIL() << "no corpus at " << src;
    TempVault v;
    // Indexing writes a .qelt folder into the vault, so it works on a copy and the corpus stays as
    // it was.
    std::filesystem::copy(src, v.root(), std::filesystem::copy_options::recursive);
    auto r = RunQelt({"index", v.root()});
    // til holds one shared file name, which is a duplicate id.
    EXPECT_TRUE(r.exit_code == 0 || r.err.find("quarantined") != std::string::npos) << r.err;

    auto paths = vault::Walk(v.root());
    ASSERT_TRUE(paths);
    auto parsed = index::ParseFiles(*paths, 0);
    // The index stores paths relative to the vault, so the parsed notes must have theirs shortened
    // before the graph is built, or the two graphs would differ in their paths.
    for (auto& n : parsed.notes) n->Path = std::filesystem::relative(n->Path, v.root()).string();
    // Duplicates have to be taken out here as the binary did, or the built graph would hold a note
    // that the index left out.
    auto claimed = index::ClaimUniqueIDs(parsed.notes, nullptr);
    auto built = graph::BuildGraph(claimed.kept);
    // Done on the built graph alone; the test makes no such call on the loaded one before
    // comparing them.
    built.graph->DetectCommunities(0);

    auto ro = index::OpenReadOnly(v.root());
    ASSERT_TRUE(ro) << ro.error().Message();
    auto loaded = index::LoadGraph(**ro);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    testsupport::ExpectSameGraph(*built.graph, **loaded);
    (void)(*ro)->Close();
  }
}

}  // namespace
}  // namespace qelt::cmd
