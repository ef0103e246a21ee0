// The review queue, reindex and API page of `qelt ui` as a user runs it: the built binary in reader
// mode beside `qelt watch`, and alone with nothing indexing the vault.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <future>

#include "index/ops.h"
#include "index/owner_lock.h"
#include "index/pending.h"
#include "support/eventually.h"
#include "support/files.h"
#include "web/web_fixture.h"

namespace qelt::webtest {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;


// Interrupts the process and requires exit code 0 within 10 seconds, so every test that calls this
// also checks an orderly shutdown. A failed ASSERT leaves only this function, and the calling test
// goes on.
void stop(ChildProcess& p) {
  p.Signal(SIGINT);
  auto rc = p.Wait(10s);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0) << p.Stderr();
}

// Queues candidates as a short-lived owner would.
void addCandidates(const TempVault& v, const std::vector<std::string>& titles) {
  // Local to this function, so it is gone on return and the callers can start a watcher or a
  // viewer as the next owner.
  auto owner = web::NewOwningServerContext(Context::Background(), v.root());
  ASSERT_TRUE(owner) << owner.error().Message();
  for (const auto& t : titles) {
    index::PendingNote p;
    p.Type = "gotcha";
    p.Title = t;
    p.Do = "Check it";
    ASSERT_TRUE(index::AddPending((*owner)->store(), p));
  }
}

// Computes the id from type and title as the queue does, so no test has to read it back first. The
// type must stay the "gotcha" that addCandidates uses.
std::string idBody(const std::string& title) {
  return nlohmann::json{{"id", index::PendingID("gotcha", title)}}.dump();
}

// Returns a failure as JSON instead of asserting, since it often runs on async threads and the
// caller's checks then print the reason. Each call has its own client, so concurrent posts do not
// share a connection. The 60-second timeout leaves room for replies that wait for an owner.
nlohmann::json postJSON(int port, const std::string& path, const std::string& body) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60, 0);
  auto r = c.Post(path, body, "application/json");
  if (!r) return {{"failed", httplib::to_string(r.error())}};
  if (r->status != 200) return {{"status", r->status}, {"body", r->body}};
  return nlohmann::json::parse(r->body);
}

TEST(ReviewE2E, ReaderBesideARunningOwner) {
  TempVault v;
  SeedAndIndex(v);
  addCandidates(v, {"Watched promote"});
  auto watcher = ChildProcess::Start({.args = {"watch", v.root()}});
  ASSERT_TRUE(watcher);
  // The viewer starts only after the watcher reports that it is watching, so it finds a running
  // owner.
  ASSERT_TRUE(watcher->WaitForStdout("watching", 20s)) << watcher->Stderr();
  UI ui = StartUI({v.root()});
  ASSERT_NE(ui.port, 0) << ui.p->Stderr();

  auto p = postJSON(ui.port, "/api/pending/promote", idBody("Watched promote"));
  ASSERT_TRUE(p.is_object()) << p;
  EXPECT_EQ(p["promoted"], true);
  // Without owner_down, the owner applied the write within the viewer's wait.
  EXPECT_FALSE(p.contains("owner_down")) << p.dump();
  httplib::Client c("127.0.0.1", ui.port);
  // Searched at once, without polling: the promote may answer only when its note can be found.
  auto s = c.Get("/api/search?q=watched+promote");
  ASSERT_TRUE(s);
  auto cards = nlohmann::json::parse(s->body)["cards"];
  ASSERT_FALSE(cards.empty()) << s->body;
  EXPECT_EQ(cards[0]["NoteID"], p["id"]);
  EXPECT_EQ(nlohmann::json::parse(c.Get("/api/pending")->body)["pending"].size(), 0u);

  stop(*ui.p);
  watcher->Signal(SIGINT);
  EXPECT_EQ(watcher->Wait(10s), 0);
}

// Nothing indexes the vault: the viewer settles every write as the index's owner for the moment,
// concurrent ones too, and lets the claim go.
TEST(ReviewE2E, NoOwnerAppliesAtOnce) {
  TempVault v;
  SeedAndIndex(v);
  // The first title is promoted and titles 1 to 20 are discarded, so each request has a candidate
  // of its own.
  std::vector<std::string> titles{"Promote while alone"};
  for (int i = 0; i < 20; i++) titles.push_back("Discard " + std::to_string(i));
  addCandidates(v, titles);
  // Written after the last owner has closed, so only the reindex below can bring it into the
  // index.
  v.Write("notes/written-beside.md", "---\nid: written-beside\ntitle: Written beside the viewer\n---\nNew.\n");
  UI ui = StartUI({v.root()});
  ASSERT_NE(ui.port, 0) << ui.p->Stderr();

  auto promote = std::async(std::launch::async, [&] { return postJSON(ui.port, "/api/pending/promote", idBody(titles[0])); });
  std::vector<std::future<nlohmann::json>> discards;
  for (int i = 1; i <= 20; i++) {
    // The index is captured by value because the loop variable changes while the requests run; the
    // rest is captured by reference and outlives the futures.
    discards.push_back(
        std::async(std::launch::async, [&, i] { return postJSON(ui.port, "/api/pending/discard", idBody(titles[i])); }));
  }
  auto reindex = std::async(std::launch::async, [&] { return postJSON(ui.port, "/api/reindex", ""); });
  auto pj = promote.get();
  ASSERT_TRUE(pj.is_object()) << pj;
  EXPECT_EQ(pj["promoted"], true) << pj;
  EXPECT_FALSE(pj.contains("owner_down")) << pj;
  // Exact equality also rules out an owner_down key.
  for (auto& d : discards) EXPECT_EQ(d.get(), (nlohmann::json{{"discarded", true}}));
  auto rj = reindex.get();
  EXPECT_EQ(rj["reindexed"], true) << rj;
  EXPECT_FALSE(rj.contains("index_stale")) << rj;

  httplib::Client c("127.0.0.1", ui.port);
  EXPECT_EQ(c.Get("/api/pending")->body, "{\"pending\":[]}\n");
  // Nothing may be left queued, since no other process would apply it.
  EXPECT_EQ(index::opFiles(v.qelt() + "/ops")->size(), 0u);
  // One search finds the promoted note and the other the note that the reindex picked up, so both
  // writes reached the index.
  for (const auto& [q, id] : std::vector<std::pair<std::string, std::string>>{
           {"promote+while+alone", pj["id"].get<std::string>()}, {"written+beside", "written-beside"}}) {
    auto s = nlohmann::json::parse(c.Get("/api/search?q=" + q)->body);
    ASSERT_FALSE(s["cards"].empty()) << q;
    EXPECT_EQ(s["cards"][0]["NoteID"], id);
  }
  EXPECT_FALSE(index::OwnerStatus(v.qelt()).second) << "the viewer kept the claim";
  // An owner can start beside it at once.
  auto watcher = ChildProcess::Start({.args = {"watch", v.root()}});
  ASSERT_TRUE(watcher);
  // The viewer is still running here, so the watcher can start only if the claim is free.
  ASSERT_TRUE(watcher->WaitForStdout("watching", 20s)) << watcher->Stderr();
  watcher->Signal(SIGINT);
  EXPECT_EQ(watcher->Wait(10s), 0);
  stop(*ui.p);
}

TEST(ReviewE2E, AnOwnerThatDoesNotIndexWaitsThenReportsAndALaterOwnerApplies) {
  TempVault v;
  SeedAndIndex(v);
  std::vector<std::string> titles{"Promote while alone"};
  for (int i = 0; i < 20; i++) titles.push_back("Discard " + std::to_string(i));
  addCandidates(v, titles);
  // Holds the owner's claim without applying ops, so the viewer can neither take the index itself
  // nor get its writes applied.
  auto idle = HoldIdleOwner(v);
  UI ui = StartUI({v.root()});
  ASSERT_NE(ui.port, 0) << ui.p->Stderr();

  // Taken before the first post, so the time measured covers the whole wait.
  const auto start = std::chrono::steady_clock::now();
  auto promote = std::async(std::launch::async, [&] { return postJSON(ui.port, "/api/pending/promote", idBody(titles[0])); });
  std::vector<std::future<nlohmann::json>> discards;
  for (int i = 1; i <= 20; i++) {
    discards.push_back(
        std::async(std::launch::async, [&, i] { return postJSON(ui.port, "/api/pending/discard", idBody(titles[i])); }));
  }
  // While the promote waits for an owner (its note and two op files are on disk), the server still
  // answers.
  auto opCount = [&] {
    auto files = index::opFiles(v.qelt() + "/ops");
    return files ? files->size() : 0u;
  };
  // The limit of 8 seconds is below the 9 seconds that the promote must take, so the requests
  // after it fall within its wait.
  ASSERT_TRUE(testsupport::Eventually([&] { return testsupport::Exists(v.Path("gotchas/promote-while-alone.md")); },
                                      8000ms));
  // The promoted note is on disk and not indexed: the reindex waits for an owner too.
  auto reindex = std::async(std::launch::async, [&] { return postJSON(ui.port, "/api/reindex", ""); });
  httplib::Client c("127.0.0.1", ui.port);
  auto status = c.Get("/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  // A wait of zero only asks whether the promote has finished, without blocking.
  EXPECT_EQ(promote.wait_for(0s), std::future_status::timeout) << "the status came only after the promote's wait";

  auto pj = promote.get();
  ASSERT_TRUE(pj.is_object()) << pj;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s) << "answered before the owner wait ended";
  EXPECT_EQ(pj["owner_down"], true);
  EXPECT_EQ(pj["index_stale"], true);
  EXPECT_TRUE(pj["warning"].get<std::string>().starts_with("This took effect on disk"));
  // The discards count as done although no owner applied them; owner_down reports the difference.
  for (auto& d : discards) {
    auto dj = d.get();
    EXPECT_EQ(dj["discarded"], true) << dj;
    EXPECT_EQ(dj["owner_down"], true) << dj;
  }
  auto rj = reindex.get();
  // Counted after every reply is in, so it also shows that the reindex queued nothing.
  EXPECT_EQ(opCount(), 22u);  // 20 discards + the promote's two
  EXPECT_EQ(rj["reindexed"], false);
  EXPECT_EQ(rj["index_stale"], true);
  EXPECT_EQ(rj["counts"]["notes"], 3);
  // The viewer stops before the claim is released. Otherwise it could become the owner for the
  // moment and apply the ops that must still be there.
  stop(*ui.p);
  ASSERT_TRUE(idle->Release());

  // The queued ops stay until an owner applies them.
  auto files = index::opFiles(v.qelt() + "/ops");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 22u);
  // This viewer owns the index, so the queued ops are its to apply.
  UI owner = StartUI({v.root(), "--own-index"});
  ASSERT_NE(owner.port, 0) << owner.p->Stderr();
  httplib::Client oc("127.0.0.1", owner.port);
  // Asked without polling, so the ops must be applied by the time the server answers.
  EXPECT_EQ(oc.Get("/api/pending")->body, "{\"pending\":[]}\n");
  auto s = nlohmann::json::parse(oc.Get("/api/search?q=promote+while+alone")->body);
  ASSERT_FALSE(s["cards"].empty());
  EXPECT_EQ(s["cards"][0]["NoteID"], pj["id"]);
  stop(*owner.p);
}

TEST(ReviewE2E, AgentConfigNamesTheVaultAbsolutelyWhenServedFromInside) {
  TempVault v;
  SeedAndIndex(v);
  // Started without a vault argument and with the vault as its working directory.
  UI ui = StartUI({}, {}, v.root());
  ASSERT_NE(ui.port, 0) << ui.p->Stderr();
  httplib::Client c("127.0.0.1", ui.port);
  auto r = c.Get("/api/mcp-tools");
  ASSERT_TRUE(r);
  auto j = nlohmann::json::parse(r->body);
  EXPECT_EQ(j["vault"], v.root());
  // The arguments must carry the full path, because an agent may run the command from another
  // directory.
  EXPECT_EQ(j["config"]["args"], nlohmann::json::parse(R"(["mcp","--vault",")" + v.root() + R"(","--watch"])"));
  stop(*ui.p);
}

}  // namespace
}  // namespace qelt::webtest
