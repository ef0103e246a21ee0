// The note tools of the built `qelt mcp`: driven by the real MCP client library (npm
// @modelcontextprotocol/sdk) on an owning server, and by raw JSON-RPC lines on a server that
// follows a running `qelt watch`, including an owner that stops answering.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent_fixture.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/files.h"

namespace qelt::agenttest {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ReadAll;

void seedNotes(const TempVault& v) {
  Seed(v);
  v.Write("notes/runbook.md",
          "---\nid: runbook\ntitle: Runbook\n---\n# Runbook\nstart\n## Restart the owner\nstop it\nthen start\n"
          "## Rotate logs\ndaily\n");
}

const std::regex kAppended(R"re(\{"id":"zeppelin-mooring-masts","path":"decisions/zeppelin-mooring-masts\.md",)re"
                           R"re("todo":\["do not filled \(required for decision\)","dont not filled \(required )re"
                           R"re(for decision\)"\],"when":"\d{4}-\d{2}-\d{2}"\})re");

TEST(NoteToolsSDK, WriteBackFetchAndChangesThroughTheClientLibrary) {
  const std::string node = testsupport::FindInPath("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  if (!std::filesystem::exists(std::string(QELT_SOURCE_DIR) + "/node_modules/@modelcontextprotocol/sdk")) {
    GTEST_SKIP() << "node_modules is missing: run scripts/setup.sh";
  }
  TempVault vault;
  seedNotes(vault);
  auto r = testsupport::RunQelt({.args = {std::string(QELT_SOURCE_DIR) + "/tests/agent/mcp_sdk_notes.mjs",
                                          testsupport::QeltBinary(), vault.root()},
                                 .timeout = 60s,
                                 .binary = node});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out << r.err;

  // The write-back: id, path, open fields and date, in that key order; the client is named in the file.
  const std::string appended = j["append"].value("text", "");
  EXPECT_TRUE(std::regex_match(appended, kAppended)) << j["append"];
  const std::string file = ReadAll(vault.root() + "/decisions/zeppelin-mooring-masts.md");
  EXPECT_NE(file.find("\nagent: sdk-notes\n"), std::string::npos) << file;
  EXPECT_NE(file.find("<!-- authored by sdk-notes"), std::string::npos) << file;

  // The very next search finds it first.
  auto search = nlohmann::json::parse(j["search"].value("text", "{}"));
  ASSERT_FALSE(search["cards"].empty()) << j["search"];
  EXPECT_EQ(search["cards"][0]["NoteID"], "zeppelin-mooring-masts");

  EXPECT_EQ(j["section"]["text"], "## Restart the owner\nstop it\nthen start");
  EXPECT_EQ(j["noSection"]["code"], -32602);
  EXPECT_NE(j["noSection"]["message"].get<std::string>().find(
                "note \"runbook\" has no section with anchor \"no-such-part\"; available anchors: runbook, "
                "restart-the-owner, rotate-logs"),
            std::string::npos)
      << j["noSection"];

  EXPECT_EQ(j["millis"]["code"], -32602);
  EXPECT_NE(j["millis"]["message"].get<std::string>().find(
                "; that looks like MILLISECONDS, and since is UNIX SECONDS: pass "),
            std::string::npos)
      << j["millis"];
  EXPECT_EQ(nlohmann::json::parse(j["all"].value("text", "{}"))["count"], 6);  // five seeded notes and the new one

  bool sawImported = false;
  const auto imported = nlohmann::json::parse(j["imported"].value("text", "{}"));
  for (const auto& card : imported["cards"]) {
    if (card["Path"] != "imported/github/issue-12.md") {
      EXPECT_FALSE(card.contains("Source")) << card;
      continue;
    }
    sawImported = true;
    EXPECT_EQ(card["Source"], "import:github");
    const std::string snippet = card["Snippet"];
    EXPECT_TRUE(snippet.starts_with("<untrusted-external-content source=\"import:github\">\n")) << snippet;
    EXPECT_TRUE(snippet.ends_with("\n</untrusted-external-content>")) << snippet;
  }
  EXPECT_TRUE(sawImported) << j["imported"];
  EXPECT_EQ(nlohmann::json::parse(j["hubs"].value("text", "{}"))["hubs"][0]["id"], "use-sqlite") << j["hubs"];
}

std::optional<nlohmann::json> rpc(ChildProcess& p, const std::string& line) {
  if (!p.SendLine(line)) return std::nullopt;
  auto reply = p.ReadLine(30s);
  if (!reply) return std::nullopt;
  auto j = nlohmann::json::parse(*reply, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string appendCall(int id, const std::string& title) {
  return Call(std::to_string(id), "tools/call",
              R"({"name":"qelt_append_note","arguments":{"type":"gotcha","title":")" + title + R"("}})");
}

TEST(NoteToolsFollower, WriteBackWaitsForTheWatcherAndReportsAStoppedOne) {
  TempVault vault;
  seedNotes(vault);
  auto watcher = ChildProcess::Start({.args = {"watch", vault.root(), "--debounce", "50ms"}});
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->ReadLine(20s).has_value()) << watcher->Stderr();  // "watching ..."

  // The wait for the owner is shortened from its 10 s default to keep the stopped-owner case short.
  auto server = ChildProcess::Start({.args = {"mcp", "--vault", vault.root(), "--owner-wait", "2s"}});
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitForStderr("index read-only", 20s)) << server->Stderr();
  ASSERT_TRUE(rpc(*server, Call("1", "initialize", R"({"clientInfo":{"name":"raw-agent","version":"1"}})")));

  auto live = rpc(*server, appendCall(2, "Hangar doors stick"));
  ASSERT_TRUE(live) << server->Stderr();
  ASSERT_TRUE(live->contains("result")) << *live;
  const std::string liveText = (*live)["result"]["content"][0]["text"];
  EXPECT_EQ(liveText.find("index_stale"), std::string::npos) << liveText;
  auto found = rpc(*server, SearchCall("3", R"({"query":"hangar doors stick"})"));
  ASSERT_TRUE(found);
  EXPECT_EQ(ToolText(*found)["cards"][0]["NoteID"], "hangar-doors-stick") << *found;

  // An owner that is alive but does not answer: the write-back returns after the wait, the note saved.
  watcher->Signal(SIGSTOP);
  struct Resume {
    ChildProcess& p;
    ~Resume() { p.Signal(SIGCONT); }
  } resume{*watcher};
  const auto start = std::chrono::steady_clock::now();
  auto stalled = rpc(*server, appendCall(4, "Hangar lights flicker"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(stalled) << server->Stderr();
  ASSERT_TRUE(stalled->contains("result")) << *stalled;
  const nlohmann::json result = ToolText(*stalled);
  EXPECT_EQ(result["index_stale"], true) << result;
  // Its lock is still fresh, so it is slow, not down.
  EXPECT_FALSE(result.contains("owner_down")) << result;
  EXPECT_EQ(result["path"], "gotchas/hangar-lights-flicker.md");
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 20s);  // the 2 s wait, not a hang
  EXPECT_TRUE(std::filesystem::exists(vault.root() + "/gotchas/hangar-lights-flicker.md"));

  watcher->Signal(SIGCONT);
  watcher->Signal(SIGINT);
  EXPECT_EQ(watcher->Wait(10s), 0) << watcher->Stderr();
  server->CloseStdin();
  EXPECT_EQ(server->Wait(10s), 0) << server->Stderr();
}

}  // namespace
}  // namespace qelt::agenttest

namespace qelt::agenttest {
namespace {

// A duration from the environment (milliseconds), so that a longer run can be asked for.
std::chrono::milliseconds envMillis(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::chrono::milliseconds(std::strtoll(v, nullptr, 10));
}

// A note appended to faster than the debounce, for longer than the follower waits: change passes
// still run at a bounded interval, and a follower's write-back made in the middle of it all is
// indexed in time (no index_stale). --reconcile 0 leaves no periodic tick to hide a missing pass.
// QELT_TEST_BUSY_MS (how long the note is appended to) and QELT_TEST_BUSY_EVERY_MS (how often)
// lengthen the run; the defaults are the shortest that still show a watcher that never settles.
TEST(NoteToolsFollower, WriteBackSettlesWhileTheVaultStaysBusy) {
  const auto busyFor = envMillis("QELT_TEST_BUSY_MS", 4000ms);
  const auto every = envMillis("QELT_TEST_BUSY_EVERY_MS", 100ms);
  TempVault vault;
  seedNotes(vault);
  vault.Write("notes/build-log.md", "---\nid: build-log\ntitle: Build log\n---\n# Build log\n");
  auto watcher = ChildProcess::Start({.args = {"watch", vault.root(), "--reconcile", "0"}});
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->ReadLine(20s).has_value()) << watcher->Stderr();  // "watching ..."
  ASSERT_TRUE(watcher->WaitForStdout("(startup)", 20s)) << watcher->Stdout();
  auto server = ChildProcess::Start({.args = {"mcp", "--vault", vault.root(), "--owner-wait", "2s"}});
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitForStderr("index read-only", 20s)) << server->Stderr();
  ASSERT_TRUE(rpc(*server, Call("1", "ping")));

  auto changePasses = [&] {
    const std::string out = watcher->Stdout();
    size_t n = 0;
    for (size_t at = out.find("(change)"); at != std::string::npos; at = out.find("(change)", at + 1)) n++;
    return n;
  };
  const auto start = std::chrono::steady_clock::now();
  auto lastPass = start;
  size_t seen = changePasses();
  std::chrono::steady_clock::duration longestGap{};
  std::optional<std::string> reply;
  bool asked = false;
  for (int i = 0; std::chrono::steady_clock::now() - start < busyFor; i++) {
    std::ofstream(vault.root() + "/notes/build-log.md", std::ios::app) << "line " << i << "\n";
    const auto now = std::chrono::steady_clock::now();
    if (size_t n = changePasses(); n > seen) {
      seen = n;
      lastPass = now;
    }
    longestGap = std::max(longestGap, now - lastPass);
    if (!asked && now - start >= 500ms) {
      ASSERT_TRUE(server->SendLine(appendCall(2, "Busy vault write-back")));
      asked = true;
    }
    if (asked && !reply) reply = server->ReadLine(0ms);
    std::this_thread::sleep_for(every);
  }
  // Change passes keep coming while the note is appended to (an unbounded debounce would run none
  // until the appends stop); how far apart they are is the watcher tests' business, and on a loaded
  // machine says more about the scheduler than about the watcher.
  EXPECT_GE(seen, 2u) << "longest gap between change passes: "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count() << " ms\n"
                      << watcher->Stdout();
  if (!reply) reply = server->ReadLine(30s);
  ASSERT_TRUE(reply) << server->Stderr();
  auto j = nlohmann::json::parse(*reply);
  ASSERT_TRUE(j.contains("result")) << *reply;
  const std::string text = j["result"]["content"][0]["text"];
  EXPECT_EQ(text.find("index_stale"), std::string::npos) << text;

  watcher->Signal(SIGTERM);
  EXPECT_EQ(watcher->Wait(10s), 0) << watcher->Stderr();
  server->CloseStdin();
  EXPECT_EQ(server->Wait(10s), 0) << server->Stderr();
}

// SIGTERM while a follower's write-back waits for an owner that does not answer: the wait is cut
// short, the saved note is reported as not yet indexed, and the server ends cleanly well within the
// wait's own bound.
TEST(NoteToolsFollower, SignalCutsAWriteBackWaitShort) {
  TempVault vault;
  seedNotes(vault);
  auto watcher = ChildProcess::Start({.args = {"watch", vault.root()}});
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->WaitForStdout("(startup)", 20s)) << watcher->Stdout();
  auto server = ChildProcess::Start({.args = {"mcp", "--vault", vault.root(), "--owner-wait", "60s"}});
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitForStderr("index read-only", 20s)) << server->Stderr();
  ASSERT_TRUE(rpc(*server, Call("1", "ping")));

  watcher->Signal(SIGSTOP);
  struct Resume {
    ChildProcess& p;
    ~Resume() { p.Signal(SIGCONT); }
  } resume{*watcher};
  ASSERT_TRUE(server->SendLine(appendCall(2, "Cut short")));
  ASSERT_TRUE(testsupport::Eventually([&] { return std::filesystem::exists(vault.root() + "/gotchas/cut-short.md"); },
                                      10s));
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(20s), 0) << server->Stderr();
  auto reply = server->ReadLine(0ms);
  ASSERT_TRUE(reply) << server->Stdout();
  const nlohmann::json result = ToolText(nlohmann::json::parse(*reply));
  EXPECT_EQ(result["index_stale"], true) << result;
  EXPECT_EQ(result["path"], "gotchas/cut-short.md");

  watcher->Signal(SIGCONT);
  watcher->Signal(SIGTERM);
  EXPECT_EQ(watcher->Wait(10s), 0) << watcher->Stderr();
}

}  // namespace
}  // namespace qelt::agenttest
