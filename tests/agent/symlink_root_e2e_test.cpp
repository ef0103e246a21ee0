// A vault reached through a symbolic link (`~/notes` pointing into a synced folder): every surface
// indexes and writes what it would for the folder itself.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "agent/agent_fixture.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/index_dump.h"

namespace qelt::agenttest {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::IndexRows;
using testsupport::RunQelt;

// Limit for each wait on a watcher or server line; it covers child startup as well as the reindex
// after a new note.
constexpr auto kStart = 20s;

// Ordering by id makes row order independent of indexing order, so two dumps can be compared with
// plain ==. SELECT * brings every column into that comparison.
std::vector<std::string> notesTable(const std::string& vault) {
  return IndexRows(vault, "SELECT * FROM notes ORDER BY id");
}

// Sends one request line and takes the next stdout line as its answer. The reply's id is not
// compared, so requests must go one at a time. A failed send, 30 s without a line and text that is
// not JSON all give nullopt; the false argument makes parse return a discarded value instead of
// throwing.
std::optional<nlohmann::json> rpc(ChildProcess& p, const std::string& line) {
  if (!p.SendLine(line)) return std::nullopt;
  auto reply = p.ReadLine(30s);
  if (!reply) return std::nullopt;
  auto j = nlohmann::json::parse(*reply, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// SetUp indexes the real folder once, keeps its rows in want_, then deletes that index. Each test
// works through link_ and reads the result back through real_, so a separate index made beside the
// link would not satisfy it.
class SymlinkedRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    real_ = dir_.Path("real");
    link_ = dir_.Path("v");
    std::filesystem::create_directories(real_);
    std::filesystem::create_symlink("real", link_);  // relative, as `ln -s real v` makes it
    Seed(vault());
    auto r = RunQelt({"index", real_});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    want_ = notesTable(real_);
    // One row for each seeded file, including top.md, which has no front matter. The count also
    // stops later comparisons from passing on two empty tables.
    ASSERT_EQ(want_.size(), 4u);
    // Without this the tests could read the baseline's own rows and pass although nothing was
    // indexed through the link.
    fresh();
  }
  // The seeded notes, written through the real folder.
  struct Writer {
    std::string root;
    void Write(const std::string& rel, const std::string& text) const {
      std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
      testsupport::WriteAll(root + "/" + rel, text);
    }
  };
  Writer vault() const { return Writer{real_}; }
  // remove_all accepts a path that does not exist, so this can run before any index has been made.
  void fresh() const { std::filesystem::remove_all(real_ + "/.qelt"); }

  // Two notes link to each other, and only deploy.md contains "nightly", the word the searches
  // rely on.
  static void Seed(const Writer& v) {
    v.Write("decisions/use-sqlite.md",
            "---\nid: use-sqlite\ntype: decision\ntitle: Use SQLite for the index\n---\nOne writer. [[caching]]\n");
    v.Write("notes/caching.md", "---\nid: caching\ntitle: Caching layer\n---\nBefore the index. [[use-sqlite]]\n");
    v.Write("notes/deploy.md", "---\nid: deploy\ntitle: Deploy steps\n---\nDeploys run nightly.\n");
    v.Write("top.md", "plain note at the root\n");
  }

  TempVault dir_;
  std::string real_, link_;
  std::vector<std::string> want_;
};

TEST_F(SymlinkedRoot, IndexWritesWhatTheRealFolderGets) {
  // The trailing slash matters to path lookup: "v" can be examined as the link itself, while "v/"
  // resolves to the folder behind it.
  for (const std::string& arg : {link_, link_ + "/"}) {
    SCOPED_TRACE(arg);
    fresh();
    auto r = RunQelt({"index", arg});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(notesTable(real_), want_);
    auto s = RunQelt({"search", "--vault", arg, "nightly"});
    EXPECT_EQ(s.exit_code, 0) << s.err;
    EXPECT_NE(s.out.find("notes/deploy.md"), std::string::npos) << s.out;
  }
  // The link itself is the working directory's vault too.
  fresh();
  auto r = RunQelt({.args = {"index"}, .cwd = link_});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(notesTable(real_), want_);
}

TEST_F(SymlinkedRoot, WatchIndexesTheRealFolderAndSeesNewNotes) {
  auto w = ChildProcess::Start({.args = {"watch", link_, "--debounce", "50ms", "--reconcile", "0"}});
  ASSERT_TRUE(w);
  // +4 is the four seeded notes, all new because SetUp removed the earlier index.
  ASSERT_TRUE(w->WaitForStdout("reindexed +4 ~0 -0 in ", kStart)) << w->Stdout() << w->Stderr();
  EXPECT_EQ(notesTable(real_), want_);

  // Measured before the note is written, so the next wait can start after the output already
  // printed.
  const size_t mark = w->Stdout().size();
  auto n = RunQelt({"new", "gotcha", "Hangar doors stick", "--vault", link_});
  ASSERT_EQ(n.exit_code, 0) << n.err;
  ASSERT_TRUE(w->WaitForStdout("reindexed +1 ~0 -0 in ", kStart, mark)) << w->Stdout() << w->Stderr();
  // The title becomes the id and file name, and the stored path is relative to the vault, with no
  // trace of the link.
  EXPECT_EQ(IndexRows(real_, "SELECT path FROM notes WHERE id='hangar-doors-stick'"),
            std::vector<std::string>{"gotchas/hangar-doors-stick.md"});
  // An interrupt counts as a normal stop, so the exit code must be 0.
  w->Signal(SIGINT);
  EXPECT_EQ(w->Wait(10s), 0) << w->Stderr();
}

TEST_F(SymlinkedRoot, McpServesTheRealFolderAndIndexesItsWriteBack) {
  auto p = ChildProcess::Start({.args = {"mcp", "--vault", link_}});
  ASSERT_TRUE(p);
  // No request is sent until this line appears. It comes on stderr, which leaves stdout to the
  // replies that rpc() reads line by line.
  ASSERT_TRUE(p->WaitForStderr("index OWNED", kStart)) << p->Stderr();
  ASSERT_TRUE(rpc(*p, Call("1", "initialize", R"({"clientInfo":{"name":"raw-agent","version":"1"}})")));
  auto found = rpc(*p, SearchCall("2", R"({"query":"deploys nightly"})"));
  ASSERT_TRUE(found) << p->Stderr();
  EXPECT_EQ(ToolText(*found)["cards"][0]["Path"], "notes/deploy.md") << *found;
  EXPECT_EQ(notesTable(real_), want_);

  auto wrote = rpc(*p, Call("3", "tools/call",
                            R"({"name":"qelt_append_note",)"
                            R"("arguments":{"type":"gotcha","title":"Hangar doors stick"}})"));
  ASSERT_TRUE(wrote) << p->Stderr();
  ASSERT_TRUE(wrote->contains("result")) << *wrote;
  const std::string text = (*wrote)["result"]["content"][0]["text"];
  // The new note must be searchable at once, as the next query expects, so the reply may not
  // report a stale index.
  EXPECT_EQ(text.find("index_stale"), std::string::npos) << text;
  EXPECT_TRUE(std::filesystem::is_regular_file(real_ + "/gotchas/hangar-doors-stick.md"));
  auto again = rpc(*p, SearchCall("4", R"({"query":"hangar doors stick"})"));
  ASSERT_TRUE(again);
  EXPECT_EQ(ToolText(*again)["cards"][0]["NoteID"], "hangar-doors-stick") << *again;
  // End of input is the server's signal to finish; no kill is needed for exit code 0.
  p->CloseStdin();
  EXPECT_EQ(p->Wait(10s), 0) << p->Stderr();
}

}  // namespace
}  // namespace qelt::agenttest
