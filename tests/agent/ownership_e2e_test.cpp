// Several `qelt` processes on one vault: the first server owns the index, later ones follow it, and a
// follower whose owner has gone brings the index up to date itself without a restart.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent_fixture.h"
#include "support/child_process.h"

namespace qelt::agenttest {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

constexpr auto kStart = 20s;

std::unique_ptr<ChildProcess> startMCP(const TempVault& v, const std::string& wantLine) {
  auto p = ChildProcess::Start({.args = {"mcp", "--vault", v.root()}});
  if (!p) return nullptr;
  EXPECT_TRUE(p->WaitForStderr(wantLine, kStart)) << p->Stderr();
  return p;
}

// Sends one search and returns the paths of its cards (empty on any failure).
std::vector<std::string> searchPaths(ChildProcess& p, int id, const std::string& query) {
  std::vector<std::string> out;
  if (!p.SendLine(SearchCall(std::to_string(id), R"({"query":")" + query + R"("})"))) {
    ADD_FAILURE() << "send failed: " << p.Stderr();
    return out;
  }
  auto line = p.ReadLine(30s);
  if (!line) {
    ADD_FAILURE() << "no reply: " << p.Stderr();
    return out;
  }
  auto reply = nlohmann::json::parse(*line, nullptr, false);
  if (reply.is_discarded() || !reply.contains("result")) {
    ADD_FAILURE() << *line;
    return out;
  }
  const nlohmann::json result = ToolText(reply);
  for (const auto& c : result["cards"]) out.push_back(c["Path"]);
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Searches every 100 ms until a card has path, for at most limit. The follower's own usage
// counters reach the queue as operation files, which its poller applies (and reconciles with)
// while no owner is alive.
bool searchUntil(ChildProcess& p, int& id, const std::string& query, const std::string& path, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (contains(searchPaths(p, ++id, query), path)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

const std::string kOwned = "qelt mcp: index OWNED by this process (nothing else holds this vault)";
const std::string kFollows = "qelt mcp: index read-only; another qelt process owns this vault and indexes for it";

TEST(Ownership, FollowerTakesOverAfterTheOwnerEnds) {
  TempVault vault;
  Seed(vault);
  auto owner = startMCP(vault, kOwned);
  ASSERT_TRUE(owner);
  int id = 0;
  ASSERT_FALSE(searchPaths(*owner, ++id, "sqlite").empty());  // the owner's initial index exists

  auto follower = startMCP(vault, kFollows);
  ASSERT_TRUE(follower);
  EXPECT_TRUE(contains(searchPaths(*follower, ++id, "sqlite"), "decisions/use-sqlite.md"));

  owner->CloseStdin();
  ASSERT_EQ(owner->Wait(10s), 0) << owner->Stderr();

  vault.Write("notes/zeppelin.md", "---\nid: zeppelin\ntitle: Zeppelin mooring\n---\nThe zeppelin mast.\n");
  EXPECT_TRUE(searchUntil(*follower, id, "zeppelin", "notes/zeppelin.md", 20s)) << follower->Stderr();
  follower->CloseStdin();
  EXPECT_EQ(follower->Wait(10s), 0) << follower->Stderr();
}

bool haveWatchCommand() {
  auto r = testsupport::RunQelt({"watch", "--help"});
  return r.exit_code == 0 && r.out.find("watch") != std::string::npos && r.err.find("unknown command") == std::string::npos;
}

TEST(Ownership, ServerFollowsAWatcherAndRecoversWhenItStops) {
  if (!haveWatchCommand()) GTEST_SKIP() << "this build has no watch command";
  TempVault vault;
  Seed(vault);
  auto watcher = ChildProcess::Start({.args = {"watch", vault.root()}});
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->ReadLine(kStart).has_value()) << watcher->Stderr();  // "watching ..."

  auto server = startMCP(vault, kFollows);
  ASSERT_TRUE(server);
  int id = 0;
  // "watching" is printed before the watcher's first pass has committed; the follower sees the
  // note as soon as that pass lands.
  EXPECT_TRUE(searchUntil(*server, id, "sqlite", "decisions/use-sqlite.md", 20s)) << server->Stderr();

  // The watcher indexes a new note; the follower reads full-text hits live from the index.
  vault.Write("notes/airship.md", "---\nid: airship\ntitle: Airship hangar\n---\nThe airship hangar.\n");
  EXPECT_TRUE(searchUntil(*server, id, "airship", "notes/airship.md", 20s));

  watcher->Signal(SIGINT);
  ASSERT_EQ(watcher->Wait(10s), 0) << watcher->Stderr();

  // With the watcher gone the same server brings the index up to date itself.
  vault.Write("notes/zeppelin.md", "---\nid: zeppelin\ntitle: Zeppelin mooring\n---\nThe zeppelin mast.\n");
  EXPECT_TRUE(searchUntil(*server, id, "zeppelin", "notes/zeppelin.md", 20s)) << server->Stderr();
  server->CloseStdin();
  EXPECT_EQ(server->Wait(10s), 0) << server->Stderr();
}

TEST(Ownership, WatcherPreemptsAServerThatGoesOnAnswering) {
  if (!haveWatchCommand()) GTEST_SKIP() << "this build has no watch command";
  TempVault vault;
  Seed(vault);
  auto server = startMCP(vault, kOwned);
  ASSERT_TRUE(server);
  int id = 0;
  ASSERT_FALSE(searchPaths(*server, ++id, "sqlite").empty());

  auto watcher = ChildProcess::Start({.args = {"watch", vault.root()}});
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->ReadLine(kStart).has_value()) << watcher->Stderr();

  vault.Write("notes/airship.md", "---\nid: airship\ntitle: Airship hangar\n---\nThe airship hangar.\n");
  EXPECT_TRUE(searchUntil(*server, id, "airship", "notes/airship.md", 20s)) << server->Stderr();
  watcher->Signal(SIGTERM);
  EXPECT_EQ(watcher->Wait(10s), 0);
  server->CloseStdin();
  EXPECT_EQ(server->Wait(10s), 0) << server->Stderr();
}

}  // namespace
}  // namespace qelt::agenttest

namespace qelt::agenttest {
namespace {

TEST(Ownership, WatchingServerSeesEditsWithoutARestart) {
  TempVault vault;
  Seed(vault);
  auto server = ChildProcess::Start({.args = {"mcp", "--vault", vault.root(), "--watch", "--debounce", "50ms"}});
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitForStderr(kOwned, kStart)) << server->Stderr();
  int id = 0;
  ASSERT_FALSE(searchPaths(*server, ++id, "sqlite").empty());
  vault.Write("notes/airship.md", "---\nid: airship\ntitle: Airship hangar\n---\nThe airship hangar.\n");
  EXPECT_TRUE(searchUntil(*server, id, "airship", "notes/airship.md", 20s)) << server->Stderr();
  EXPECT_NE(server->Stderr().find("qelt watch: "), std::string::npos) << server->Stderr();
  server->CloseStdin();
  EXPECT_EQ(server->Wait(10s), 0) << server->Stderr();
  EXPECT_EQ(server->PendingStdout(), "");
}

}  // namespace
}  // namespace qelt::agenttest
