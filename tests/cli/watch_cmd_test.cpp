// qelt watch as a real child process on a throw-away vault: live passes after edits, adds (also in
// a new folder), moves and deletes; the claim that refuses `qelt index`; queued ops; stopping.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "index/ops.h"
#include "support/child_process.h"
#include "support/index_dump.h"
#include "support/machine.h"
#include "support/temp_vault.h"

namespace qelt::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::Hostname;
using testsupport::IndexDump;
using testsupport::IndexRows;
using testsupport::RunQelt;
using testsupport::TempVault;

// Saves a note as an editor would, a few seconds ahead of the last indexed version, so that a
// pass trusting modification times sees it whatever second the test runs in.
int64_t clockAhead = 10;
void Save(const std::string& p, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  testsupport::WriteAll(p, text);
  testsupport::SetMtime(p, ::time(nullptr) + clockAhead++);
}

TEST(WatchCmd, KeepsTheIndexLiveUntilStopped) {
  TempVault dir;
  const std::string v = dir.Path("v");
  Save(v + "/a.md", "---\nid: a\ntitle: Alpha\n---\nlinks [[b]] and [[c]]\n");
  Save(v + "/b.md", "---\nid: b\n---\nbeta text\n");
  Save(v + "/sub/c.md", "---\nid: c\n---\ngamma [[a]]\n");

  auto w = ChildProcess::Start({.args = {"watch", v, "--debounce", "100ms", "--reconcile", "0"}});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->WaitForStdout("reindexed +3 ~0 -0 in ")) << w->Stdout() << w->Stderr();
  ASSERT_TRUE(w->WaitForStdout("(startup)\n"));
  EXPECT_TRUE(w->Stdout().starts_with("watching " + v + " (0 notes indexed); edits reindex live. Ctrl-C to stop.\n"))
      << w->Stdout();
  EXPECT_TRUE(std::filesystem::exists(v + "/.qelt/owner.lock"));

  // While it runs, the vault is its: a one-shot writer is refused at once.
  auto idx = RunQelt(testsupport::RunOptions{.args = {"index", v}});
  EXPECT_EQ(idx.exit_code, 1);
  EXPECT_NE(idx.err.find(fmt::format("another qelt process already owns this vault's index: qelt watch (pid {} on {})",
                                     w->pid(), Hostname())),
            std::string::npos)
      << idx.err;

  size_t mark = w->Stdout().size();
  auto waitPass = [&](const std::string& counts) {
    const bool ok = w->WaitForStdout("reindexed " + counts + " in ", 10s, mark);
    mark = w->Stdout().size();
    return ok;
  };

  Save(v + "/a.md", "---\nid: a\ntitle: Alpha\n---\nnow mentions zebra and [[b]]\n");
  ASSERT_TRUE(waitPass("+0 ~1 -0")) << w->Stdout();
  EXPECT_EQ(IndexRows(v, "SELECT node_id FROM search_index WHERE search_index MATCH 'zebra'"),
            std::vector<std::string>{"note:a"});

  Save(v + "/fresh/deeper/d.md", "---\nid: d\n---\nnew folder [[a]]\n");
  ASSERT_TRUE(waitPass("+1 ~0 -0")) << w->Stdout();
  EXPECT_EQ(IndexRows(v, "SELECT path FROM notes WHERE id='d'"), std::vector<std::string>{"fresh/deeper/d.md"});
  // The new folder is watched now: an edit inside it is seen too.
  Save(v + "/fresh/deeper/d.md", "---\nid: d\n---\nnew folder, edited [[a]] [[b]]\n");
  ASSERT_TRUE(waitPass("+0 ~1 -0")) << w->Stdout();

  std::filesystem::rename(v + "/b.md", v + "/b-renamed.md");
  ASSERT_TRUE(waitPass("+1 ~0 -1")) << w->Stdout();
  EXPECT_EQ(IndexRows(v, "SELECT path FROM notes WHERE id='b'"), std::vector<std::string>{"b-renamed.md"});

  std::filesystem::remove(v + "/sub/c.md");
  ASSERT_TRUE(waitPass("+0 ~0 -1")) << w->Stdout();
  EXPECT_TRUE(IndexRows(v, "SELECT id FROM notes WHERE id='c'").empty());

  // An op file dropped into the queue is applied by the next pass.
  index::Op op;
  op.Kind = std::string(index::opKindTelemetry);
  op.Counts = {{"queries", 3}};
  auto name = index::EnqueueOpIn(v + "/.qelt", op);
  ASSERT_TRUE(name) << name.error().Message();
  Save(v + "/a.md", "---\nid: a\ntitle: Alpha\n---\nzebra again\n");
  ASSERT_TRUE(waitPass("+0 ~1 -0")) << w->Stdout();
  EXPECT_FALSE(std::filesystem::exists(v + "/.qelt/ops/" + *name));
  EXPECT_EQ(IndexRows(v, "SELECT value FROM metrics WHERE key='queries'"), std::vector<std::string>{"3"});

  w->Signal(SIGINT);
  EXPECT_EQ(w->Wait(), 0) << w->Stderr();
  EXPECT_TRUE(w->Stdout().ends_with("stopped.\n")) << w->Stdout();
  EXPECT_FALSE(std::filesystem::exists(v + "/.qelt/owner.lock"));
  for (const auto& line : {std::string("reindexed +3 ~0 -0"), std::string("(change)\n")}) {
    EXPECT_NE(w->Stdout().find(line), std::string::npos) << line;
  }

  // The live index is the one a fresh full index of the same files gives.
  const std::string copy = dir.Path("copy");
  testsupport::CopyVaultFiles(v, copy);
  auto fresh = RunQelt(testsupport::RunOptions{.args = {"index", copy}});
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_EQ(IndexDump(v), IndexDump(copy));
}

TEST(WatchCmd, SigtermAndSighupStopAndReleaseTheVault) {
  for (int sig : {SIGTERM, SIGHUP}) {
    TempVault dir;
    dir.Write("v/a.md", "# A\n");
    auto w = ChildProcess::Start({.args = {"watch", "--reconcile", "0"}, .cwd = dir.Path("v")});
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->WaitForStdout("(startup)\n")) << w->Stdout() << w->Stderr();
    w->Signal(sig);
    EXPECT_EQ(w->Wait(), 0) << sig << w->Stderr();
    EXPECT_TRUE(w->Stdout().ends_with("stopped.\n")) << w->Stdout();
    EXPECT_FALSE(std::filesystem::exists(dir.Path("v/.qelt/owner.lock"))) << sig;
  }
  // Started to outlive its terminal (SIGHUP ignored, as nohup does), a hangup does not stop it.
  if (testsupport::FindInPath("nohup").empty()) return;
  TempVault dir;
  dir.Write("v/a.md", "# A\n");
  auto w = ChildProcess::Start(
      {.args = {testsupport::QeltBinary(), "watch", "--reconcile", "0"}, .cwd = dir.Path("v"), .binary = "nohup"});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->WaitForStdout("(startup)\n")) << w->Stdout() << w->Stderr();
  w->Signal(SIGHUP);
  EXPECT_FALSE(w->Wait(std::chrono::milliseconds(300)));
  w->Signal(SIGTERM);
  EXPECT_EQ(w->Wait(), 0) << w->Stderr();
  EXPECT_FALSE(std::filesystem::exists(dir.Path("v/.qelt/owner.lock")));
}

TEST(WatchCmd, RefusesBadArguments) {
  TempVault dir;
  auto two = RunQelt(testsupport::RunOptions{.args = {"watch", "a", "b"}, .cwd = dir.root()});
  EXPECT_EQ(two.exit_code, 1);
  EXPECT_EQ(two.err, "Error: accepts at most 1 arg(s), received 2\n");
  auto missing = RunQelt(testsupport::RunOptions{.args = {"watch", "nope"}, .cwd = dir.root()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(missing.err.starts_with("Error: ")) << missing.err;
  EXPECT_TRUE(std::filesystem::is_empty(dir.root()));
}

}  // namespace
}  // namespace qelt::cmd
