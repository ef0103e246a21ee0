// qelt init: through the built binary on fresh folders, and in process where a live owner's wait
// must be shortened.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "cmd/index_access.h"
#include "cmd/root.h"
#include "index/owner_lock.h"
#include "index/owner_wait.h"
#include "support/child_process.h"
#include "support/index_dump.h"
#include "support/machine.h"
#include "support/temp_vault.h"

namespace qelt::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::Exists;
using testsupport::PermOf;
using testsupport::ReadAll;
using testsupport::RunQelt;
using testsupport::TempVault;
using testsupport::Today;

// Runs init on new folders, on folders that already hold notes, and on a vault whose lock belongs
// to another host. NextSteps builds the expected hints from two spellings of one vault, the
// shell-quoted argument and the absolute path as a JSON string, and callers pass both already
// quoted. The owner test calls rootCmd in process, since a child would not see the shortened wait
// limit, and it must reset that limit for the tests after it. The last two tests call the helpers
// for the owner line and the dropped-notes error directly.
std::string NextSteps(const std::string& q, const std::string& absJSON) {
  return "next:\n"
         "  qelt new decision \"<title>\" --vault " + q + "   # capture a decision/gotcha\n"
         "  qelt index " + q + "                          # rebuild after edits\n"
         "  point your coding agent at the MCP server:\n"
         "    {\"command\": \"qelt\", \"args\": [\"mcp\", \"--vault\", " + absJSON + ", \"--watch\"]}\n"
         "    that server elects itself this vault's owning writer, so notes it writes\n"
         "    (and notes you edit) are searchable at once. Run `qelt doctor " + q + "`\n"
         "    to check one is running; `qelt watch " + q + "` starts a standalone one.\n";
}

TEST(InitCmd, NewFolderGetsStarterNoteIndexAndNextSteps) {
  TempVault dir;
  // Read before the run and again in the comparison, because the run may cross midnight and the
  // note may carry either date.
  const std::string before = Today();
  auto r = RunQelt({.args = {"init", "v"}, .cwd = dir.root()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string v = dir.Path("v");
  EXPECT_EQ(r.out, "initialized Qelt vault at v (1 notes, 2 nodes, 1 edges)\n" + NextSteps("v", "\"" + v + "\""));

  const std::string note = ReadAll(v + "/index.md");
  const std::string want =
      "---\nid: index\ntype: map\ntitle: Vault index\nwhen: \"DATE\"\n---\n\n# Vault index\n\n"
      "A Qelt vault. Add notes with `qelt new <type> \"<title>\"`, then `qelt index`.\n";
  // Puts d in place of the four letters DATE in the template.
  auto dated = [&](const std::string& d) { return want.substr(0, want.find("DATE")) + d + want.substr(want.find("DATE") + 4); };
  EXPECT_TRUE(note == dated(before) || note == dated(Today())) << note;
  EXPECT_EQ(PermOf(v), 0755u);
  // Masking with ~0022 takes away write permission for group and others. 0644 has neither bit, so
  // the expected mode is still 0644.
  EXPECT_EQ(PermOf(v + "/index.md"), 0644u & ~0022u);
  // The index repeats the content of the notes, so its folder and its database are open to the
  // owner alone, unlike the vault and the note above.
  EXPECT_EQ(PermOf(v + "/.qelt"), 0700u);
  EXPECT_EQ(PermOf(v + "/.qelt/qelt.db"), 0600u);
  EXPECT_FALSE(Exists(v + "/.qelt/owner.lock"));

  // A second run changes nothing in the vault and reports the same.
  auto again = RunQelt({.args = {"init", "v"}, .cwd = dir.root()});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, r.out);
  EXPECT_EQ(ReadAll(v + "/index.md"), note);
}

TEST(InitCmd, DefaultVaultAndShellQuotedHints) {
  TempVault dir;
  auto r = RunQelt({.args = {"init"}, .cwd = dir.root()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("initialized Qelt vault at . (1 notes"), std::string::npos) << r.out;
  // The hints repeat the default `.`, but the JSON snippet needs the absolute path: a relative one
  // would depend on the folder the server is started from.
  EXPECT_NE(r.out.find(NextSteps(".", "\"" + dir.root() + "\"")), std::string::npos) << r.out;

  // A path with shell-special characters is quoted in the hints. The JSON snippet stays JSON:
  // quotes and backslashes are escaped, while &, < and > are shown as the path has them.
  struct Case {
    // The argument as passed, its form in the shell hints, and the absolute path as a JSON string
    // with its outer quotes.
    std::string arg, shellQuoted, absJSON;
  };
  // In the first case each double quote stays as it is inside the shell's single quotes but
  // becomes \" in JSON. The second needs quotes in the shell and no escape in JSON.
  const std::vector<Case> cases = {
      {"my \"vault\"", "'my \"vault\"'", "\"" + dir.root() + "/my \\\"vault\\\"\""},
      {"R&D <notes>", "'R&D <notes>'", "\"" + dir.root() + "/R&D <notes>\""},
  };
  // These folders lie inside the vault made above, so the check looks for the hints and leaves the
  // counts in the first line alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto odd = RunQelt({.args = {"init", c.arg}, .cwd = dir.root()});
    ASSERT_EQ(odd.exit_code, 0) << odd.err;
    EXPECT_NE(odd.out.find(NextSteps(c.shellQuoted, c.absJSON)), std::string::npos) << odd.out;
  }
}

TEST(InitCmd, TooManyArgumentsCreateNothing) {
  TempVault dir;
  auto r = RunQelt({.args = {"init", "a", "b"}, .cwd = dir.root()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: accepts at most 1 arg(s), received 2\n");
  // The argument count is checked before any work: neither a folder `a` nor an index in the
  // working directory may appear.
  EXPECT_TRUE(std::filesystem::is_empty(dir.root()));
}

TEST(InitCmd, ExistingNotesGetNoStarterNote) {
  TempVault dir;
  dir.Write("v/a.md", "---\nid: a\n---\nsee [[b]]\n");
  dir.Write("v/b.md", "---\nid: b\n---\nb\n");
  auto r = RunQelt({.args = {"init", "v"}, .cwd = dir.root()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("initialized Qelt vault at v (2 notes, ")) << r.out;
  // The starter note is for a vault without notes; here two exist, so the count stays at 2 and no
  // index.md is added.
  EXPECT_FALSE(Exists(dir.Path("v/index.md")));
}

TEST(InitCmd, LinkedIndexNoteIsNeverWrittenThrough) {
  TempVault dir;
  dir.Write("outside.txt", "keep me\n");
  dir.Mkdir("v");
  // Opening index.md for writing would follow the link and overwrite a file outside the vault.
  dir.Symlink(dir.Path("outside.txt"), "v/index.md");
  auto r = RunQelt({.args = {"init", "v"}, .cwd = dir.root()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadAll(dir.Path("outside.txt")), "keep me\n");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.Path("v/index.md")));
  // The linked file is not indexed either, so the vault counts as empty, and init still succeeds
  // without a starter note.
  EXPECT_TRUE(r.out.starts_with("initialized Qelt vault at v (0 notes, 0 nodes, 0 edges)\n")) << r.out;
}

TEST(InitCmd, NotesLeftOutAreReportedAndFailTheCommand) {
  TempVault dir;
  dir.Write("v/good.md", "---\nid: good\n---\nfine\n");
  dir.Write("v/bad.md", "---\nid: bad\n");
  auto r = RunQelt({.args = {"init", "v"}, .cwd = dir.root()});
  // Stricter than `qelt index`, which exits with 0 when a note does not parse. The summary and the
  // next steps are printed all the same.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.starts_with("initialized Qelt vault at v (1 notes, ")) << r.out;
  EXPECT_NE(r.out.find("next:\n"), std::string::npos);
  // (The pass's own warnings about the note come first, through the logger.)
  EXPECT_NE(r.err.find("\n1 note(s) are NOT in the index and are invisible to search and the graph:\n  bad.md: "),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.err.ends_with("fix them, then run: qelt index v\n\nError: 1 note(s) could not be indexed\n")) << r.err;
}

TEST(InitCmd, RunAgainAfterEditsIndexesAsAFullIndexDoes) {
  TempVault dir;
  const std::string v = dir.Path("v");
  dir.Write("v/a.md", "---\nid: a\n---\nsee [[b]] #one\n");
  dir.Write("v/b.md", "---\nid: b\n---\nb\n");
  dir.Write("v/c.md", "---\nid: c\n---\nc\n");
  ASSERT_EQ(RunQelt(testsupport::RunOptions{.args = {"init", v}}).exit_code, 0);
  // One note added in a new subfolder, one changed and one removed, which leaves a, c and d: the 3
  // notes expected below.
  dir.Write("v/sub/d.md", "---\nid: d\n---\nnew, links [[a]] and [[c]]\n");
  dir.Write("v/a.md", "---\nid: a\n---\nnow [[d]] #two\n");
  std::filesystem::remove(dir.Path("v/b.md"));
  auto again = RunQelt(testsupport::RunOptions{.args = {"init", v}});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(again.out.starts_with("initialized Qelt vault at " + v + " (3 notes, ")) << again.out;

  const std::string copy = dir.Path("copy");
  testsupport::CopyVaultFiles(v, copy);
  auto full = RunQelt(testsupport::RunOptions{.args = {"index", copy}});
  ASSERT_EQ(full.exit_code, 0) << full.err;
  // The dumps match only if the second init left no trace of the removed b.md or of the old link
  // and tag in a.md. The two vaults lie in different folders, so the comparison needs dumps that
  // do not depend on the vault's location.
  EXPECT_EQ(testsupport::IndexDump(v), testsupport::IndexDump(copy));
}

// A live owner on another host holds the vault: init may not take the index, it waits for the
// owner to catch up (the wait is shortened here; it is 10 s by default).
TEST(InitCmd, LiveOwnerIsWaitedFor) {
  TempVault dir;
  const std::string v = dir.Path("v");
  auto first = RunQelt(testsupport::RunOptions{.args = {"init", v}});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // A pid on another host cannot be looked up here, and no real machine has a name under
  // `.invalid`, so the record cannot be taken for a dead local process. The text is kept to check
  // at the end that the file was not touched.
  const std::string rec =
      "{\"pid\":4242,\"host\":\"elsewhere.invalid\",\"role\":\"qelt watch\",\"preemptible\":false,"
      "\"started_at\":1,\"nonce\":\"n\"}";
  // Written after the first init, which had to own the vault itself to build the index.
  dir.Write("v/.qelt/owner.lock", rec);

  // Nothing changed since the owner's last pass, so init must not wait at all: with the full wait
  // limit a wait would take 10 s, far beyond the bound below.
  index::setDefaultOwnerWaitLimit(10s);
  // Builds a new command tree for each call, so no state passes from one run to the next, and
  // replaces out and err with what this run printed.
  auto run = [&](std::string& out, std::string& err) {
    std::ostringstream o, e;
    auto root = rootCmd();
    root->SetOut(&o);
    root->SetErr(&e);
    auto st = root->Execute({"init", v});
    out = o.str();
    err = e.str();
    return st;
  };
  std::string out, err;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(out, err)) << err;
  // Half of the 10 s limit: a slow machine has room, while a full wait would still fail.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(out.starts_with("initialized Qelt vault at " + v + " (1 notes")) << out;

  index::setDefaultOwnerWaitLimit(300ms);
  // Now the index is behind the vault, and the owner named in the lock will not catch up, so the
  // wait must run into its 300 ms limit.
  dir.Write("v/index.md", "---\nid: index\n---\nedited while the owner sleeps\n");
  auto st = run(out, err);
  // Reset before the checks, because a failing ASSERT_FALSE returns at once and would leave the
  // 300 ms limit in place for later tests in this process.
  index::setDefaultOwnerWaitLimit(0ns);
  ASSERT_FALSE(st);
  EXPECT_EQ(err,
            "Error: the change was saved but the owning writer did not apply it in time; it is NOT queryable yet\n");
  // A run that timed out must not print the `initialized` line or the next steps.
  EXPECT_EQ(out, "");
  EXPECT_EQ(ReadAll(v + "/.qelt/owner.lock"), rec);
}

}  // namespace
}  // namespace qelt::cmd

namespace qelt::cmd {
namespace {

// The exact comparison takes its text from NoOwnerRemedy and would pass with whatever that
// returns, so a second check makes sure the remedy names the `qelt watch` command for this vault.
// The second half expects a record from another host to count as an owner, with role, pid and host
// taken from the file.
TEST(IndexAccess, OwnerLine) {
  TempVault dir;
  std::ostringstream none;
  EXPECT_FALSE(reportOwner(none, dir.root()));
  EXPECT_EQ(none.str(), "owner:  NONE\n  " + index::NoOwnerRemedy(dir.root()) + "\n");
  EXPECT_NE(none.str().find("qelt watch " + dir.root()), std::string::npos) << none.str();

  dir.Write(".qelt/owner.lock",
            "{\"pid\":4242,\"host\":\"elsewhere.invalid\",\"role\":\"qelt watch\",\"preemptible\":false,"
            "\"started_at\":1,\"nonce\":\"n\"}");
  std::ostringstream live;
  EXPECT_TRUE(reportOwner(live, dir.root()));
  EXPECT_EQ(live.str(), "owner:  qelt watch (pid 4242 on elsewhere.invalid)\n");
}

// Zero dropped notes is success, so a caller can return the result as it is. The message has no
// `Error: ` in front; that prefix appears when the command prints it.
TEST(IndexAccess, DroppedNotesError) {
  EXPECT_TRUE(droppedNotesError(0));
  auto e = droppedNotesError(3);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "3 note(s) could not be indexed");
}

}  // namespace
}  // namespace qelt::cmd
