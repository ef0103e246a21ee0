// qelt_health in process on an owner and a follower: the no-owner finding once nobody indexes the
// vault, a follower that computes without storing, and a reindex whose owner is frozen.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent_fixture.h"
#include "index/owner_lock.h"
#include "index/owner_wait.h"
#include "mcp/server.h"
#include "support/child_process.h"
#include "support/corpus.h"
#include "support/files.h"
#include "support/index_dump.h"

namespace qelt::agenttest {
namespace {

using namespace std::chrono_literals;
using mcp::Server;
using nlohmann::json;

// ADD_FAILURE is used because ASSERT macros need a function returning void. Null comes back only
// when construction fails; a server that did not become ready is still returned, with the failure
// recorded.
std::unique_ptr<Server> newServer(const TempVault& v) {
  auto s = Server::NewOwningServer(v.root(), "qelt mcp");
  if (!s) ADD_FAILURE() << s.error().Message();
  if (s && !(*s)->awaitReady(Context::Background())) ADD_FAILURE() << "not ready";
  return s ? std::move(*s) : nullptr;
}

mcp::Reply health(Server& s, const std::string& args) {
  // args is pasted in as raw JSON, so it must be a complete JSON value, such as "{}".
  mcp::Request req{"2.0", "1", "tools/call", R"({"name":"qelt_health","arguments":)" + args + "}"};
  return s.dispatch(mcp::CallContext{}, req);
}

// Parses twice, because the reply's result is JSON whose first content item holds the findings as
// a string of JSON. A protocol error fails the test and yields a null value instead of parsing a
// reply that has no result.
json healthJSON(Server& s, const std::string& args) {
  auto r = health(s, args);
  EXPECT_FALSE(r.error) << r.error->Message;
  if (r.error) return {};
  return json::parse(json::parse(r.result)["content"][0]["text"].get<std::string>());
}

class OperatorServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Seed(vault);
    vault.Write("notes/late.md", "---\nid: late\ntitle: Late\nreview_by: 2000-01-01\n---\nDue long ago.\n");
    // The limit is set through a free function and so outlives the fixture; TearDown sets it to
    // zero so that 400 ms does not carry over into later tests.
    index::setDefaultOwnerWaitLimit(400ms);
  }
  void TearDown() override { index::setDefaultOwnerWaitLimit(0ns); }
  TempVault vault;
};

TEST_F(OperatorServerTest, FollowerComputesWithoutStoringAndNamesAVaultNobodyIndexes) {
  // Creation order decides the roles: the first server on the vault takes the index, so the second
  // one follows.
  auto owner = newServer(vault);
  ASSERT_TRUE(owner && owner->OwnsIndex());
  auto follower = newServer(vault);
  ASSERT_TRUE(follower && !follower->OwnsIndex());

  // With a live owner: the findings, no no-owner; the follower stores nothing.
  json got = healthJSON(*follower, "{}");
  EXPECT_EQ(got["counts"], json::parse(R"({"overdue":1})")) << got;
  // The overdue finding was in the reply, yet note_health has no row: the follower worked it out
  // for this call alone.
  EXPECT_EQ(testsupport::IndexRows(vault.root(), "SELECT COUNT(*) FROM note_health"), std::vector<std::string>{"0"});

  ASSERT_TRUE(owner->Close());
  got = healthJSON(*follower, "{}");
  EXPECT_EQ(got["counts"], json::parse(R"({"no-owner":1,"overdue":1})")) << got;
  ASSERT_EQ(got["findings"].size(), 2u);
  EXPECT_EQ(got["findings"][1]["issue"], "no-owner");
  EXPECT_EQ(got["findings"][1]["detail"], index::NoOwnerRemedy(""));
  // A filter on another kind leaves the no-owner finding out of both list and counts.
  got = healthJSON(*follower, R"({"issue":"overdue"})");
  EXPECT_EQ(got["counts"], json::parse(R"({"overdue":1})")) << got;

  // Stale: stale-index, then no-owner; nothing else is judged.
  vault.Write("notes/late.md", "---\nid: late\ntitle: Late\n---\nEdited.\n");
  // Ten seconds ahead puts the mtime clearly past the indexed one, even if both writes fall within
  // one clock tick.
  testsupport::SetMtime(vault.Path("notes/late.md"), ::time(nullptr) + 10);
  got = healthJSON(*follower, "{}");
  EXPECT_EQ(got["counts"], json::parse(R"({"no-owner":1,"stale-index":1})")) << got;
  ASSERT_EQ(got["findings"].size(), 2u);
  EXPECT_EQ(got["findings"][0]["issue"], "stale-index");
  EXPECT_EQ(got["findings"][1]["issue"], "no-owner");
  ASSERT_TRUE(follower->Close());
}

TEST_F(OperatorServerTest, ReindexOnAFollowerOfAFrozenOwnerReportsTheOwnerDown) {
  // The owner is a child process here because SIGSTOP halts a whole process and would freeze the
  // test along with an in-process owner.
  auto w = testsupport::ChildProcess::Start({.args = {"watch", vault.root(), "--debounce", "100ms", "--reconcile", "0"}});
  ASSERT_TRUE(w);
  // The watcher must hold the vault before the second server asks for it; otherwise newServer
  // could become the owner.
  ASSERT_TRUE(w->WaitForStdout("(startup)\n")) << w->Stdout() << w->Stderr();
  auto follower = newServer(vault);
  ASSERT_TRUE(follower && !follower->OwnsIndex());
  // A stopped process is still alive and keeps its open files and locks, unlike an owner that has
  // ended.
  w->Signal(SIGSTOP);
  vault.Write("notes/late.md", "---\nid: late\ntitle: Late\n---\nEdited while the owner sleeps.\n");
  testsupport::SetMtime(vault.Path("notes/late.md"), ::time(nullptr) + 10);
  mcp::Request req{"2.0", "1", "tools/call", R"({"name":"qelt_reindex","arguments":{}})"};
  auto r = follower->dispatch(mcp::CallContext{.localOperator = true}, req);
  // Resumed before the first ASSERT on the reply, since a failed ASSERT leaves the test at once
  // and the child would stay stopped.
  w->Signal(SIGCONT);
  ASSERT_FALSE(r.error) << r.error->Message;
  const json got = json::parse(json::parse(r.result)["content"][0]["text"].get<std::string>());
  EXPECT_EQ(got["index_stale"], true) << got;
  EXPECT_EQ(got["owner_down"], true);
  EXPECT_TRUE(got["warning"].get<std::string>().starts_with("Your edits on disk are NOT queryable yet")) << got;
  EXPECT_FALSE(got.contains("throttled"));
  ASSERT_TRUE(follower->Close());
  w->Signal(SIGINT);
  w->Wait();
}

TEST_F(OperatorServerTest, CorruptIndexIsRefusedWithTheRemedy) {
  // A real vault large enough that the damaged pages are not all held in a connection's cache.
  TempVault big;
  const std::string src = testsupport::CorpusDir() + "/dendron/vault";
  if (!std::filesystem::exists(src)) FAIL() << "corpus missing";
  std::filesystem::copy(src, big.root(), std::filesystem::copy_options::recursive);
  ASSERT_EQ(testsupport::RunQelt({"index", big.root()}).exit_code, 0);
  auto s = Server::NewOwningServer(big.root(), "qelt mcp");
  ASSERT_TRUE(s) << s.error().Message();
  auto& owner = **s;
  ASSERT_TRUE(owner.awaitReady(Context::Background()));
  const int fd = ::open(big.db().c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const off_t size = static_cast<off_t>(std::filesystem::file_size(big.db()));
  const std::string junk(4096, '\x5a');
  // Overwrites 20 blocks of 4096 bytes, 81,920 in all, from the middle of the file on. The start
  // of the file stays as it was, and the server already has the index open.
  for (off_t off = size / 2; off < size / 2 + 4096 * 20; off += 4096) {
    ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), off), 4096);
  }
  ::close(fd);
  // Calls health directly, because healthJSON would count the expected error as a test failure.
  auto r = health(owner, "{}");
  ASSERT_TRUE(r.error) << r.result.substr(0, 300);
  EXPECT_EQ(r.error->Code, -32603);
  EXPECT_EQ(r.error->Message,
            "qelt_health cannot verify this vault because its derived index is corrupt. Your Markdown notes are safe. "
            "Run `qelt index <vault>` in a terminal to discard and rebuild the index.");
  (void)owner.Close();
}

}  // namespace
}  // namespace qelt::agenttest
