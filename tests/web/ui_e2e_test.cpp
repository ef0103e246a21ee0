// `qelt ui` as a user runs it: the built binary on a real vault, its start-up lines, ownership,
// refusals and a clean stop on signals.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>


#include "index/owner_lock.h"
#include "shellpath/shellpath.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/machine.h"
#include "web/web_fixture.h"

namespace qelt::webtest {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::Exists;
using testsupport::RunQelt;

const auto& cleanEnv = kCleanUIEnv;

// Stops the child with sig and expects exit 0 within 5 s.
void stopWith(ChildProcess& p, int sig) {
  const auto start = std::chrono::steady_clock::now();
  p.Signal(sig);
  auto rc = p.Wait(10s);
  ASSERT_TRUE(rc.has_value()) << "still running";
  EXPECT_EQ(*rc, 0) << p.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

class UICommand : public ::testing::Test {
 protected:
  void SetUp() override { SeedAndIndex(v_); }
  TempVault v_;
};

TEST_F(UICommand, ReaderModeWithoutAnOwner) {
  UI ui = StartUI({v_.root()});
  ASSERT_NE(ui.port, 0) << ui.p->Stdout() << ui.p->Stderr();
  const std::string want = "qelt ui: 3 notes, 3 links across 2 communities\n"
                           "index: read-only, and NOTHING is indexing this vault\n"
                           "  " + index::NoOwnerRemedy(v_.root()) + "\n"
                           "serving at http://127.0.0.1:" + std::to_string(ui.port) + "/  (Ctrl-C to stop)\n";
  EXPECT_EQ(ui.p->Stdout(), want);
  httplib::Client c("127.0.0.1", ui.port);
  auto st = c.Get("/api/status");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 200);
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<base href=\"/\">"), std::string::npos);
  stopWith(*ui.p, SIGINT);
}

TEST_F(UICommand, ReaderModeBesideAnOwnerAndOwnIndexFromTheEnvironment) {
  auto watcher = ChildProcess::Start({.args = {"watch", v_.root()}});
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->WaitForStdout("watching", 20s)) << watcher->Stderr();
  auto [info, alive] = index::OwnerStatus(v_.qelt());
  ASSERT_TRUE(alive);
  // Only the exact value "1" turns owner mode on.
  UI ui = StartUI({v_.root()}, {{"QELT_UI_OWN_INDEX", "true"}});
  ASSERT_NE(ui.port, 0) << ui.p->Stderr();
  EXPECT_NE(ui.p->Stdout().find("\nindex: read-only; " + info.Describe() + " owns this vault and indexes it\n"),
            std::string::npos)
      << ui.p->Stdout();
  stopWith(*ui.p, SIGTERM);

  // Owner mode is refused beside `qelt watch`.
  auto r = RunQelt({.args = {"ui", v_.root(), "--own-index", "--addr", "127.0.0.1:0"}, .env = cleanEnv});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(info.Describe()), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("serving at"), std::string::npos);
  watcher->Signal(SIGINT);
  EXPECT_EQ(watcher->Wait(10s), 0);
}

TEST_F(UICommand, OwnerModeTakesTheLockAppliesOpsAndReleasesOnStop) {
  // A preemptible MCP owner yields to the web app.
  auto mcp = ChildProcess::Start({.args = {"mcp", "--vault", v_.root()}});
  ASSERT_TRUE(mcp);
  ASSERT_TRUE(mcp->WaitForStderr("index OWNED", 20s)) << mcp->Stderr();

  UI ui = StartUI({v_.root(), "--own-index", "--token", "s3cret"});
  ASSERT_NE(ui.port, 0) << ui.p->Stderr();
  const std::string out = ui.p->Stdout();
  EXPECT_NE(out.find("qelt ui: 3 notes, 3 links across 2 communities\n"
                     "index: OWNED by this process (it reindexes and writes)\n"
                     "auth: token required (Authorization: Bearer ...)\n"
                     "serving at http://127.0.0.1:"),
            std::string::npos)
      << out;
  auto [info, alive] = index::OwnerStatus(v_.qelt());
  EXPECT_TRUE(alive);
  EXPECT_EQ(info.Role, "qelt ui --own-index");
  EXPECT_EQ(info.PID, ui.p->pid());

  // An op file another process queued is applied by the poller.
  v_.Mkdir(".qelt/ops");
  const std::string op = v_.qelt() + "/ops/00000000000000000001-0badf00d.json";
  testsupport::WriteAll(op, R"({"kind":"add_pending","at":1,"pending":{"type":"gotcha","title":"Queued by a reader"}})");
  EXPECT_TRUE(testsupport::Eventually([&] { return !Exists(op); }));

  stopWith(*ui.p, SIGINT);
  EXPECT_FALSE(Exists(v_.lock()));
  mcp->CloseStdin();
  mcp->Wait(10s);
}

TEST(UIStart, RefusalsComeBeforeAnythingIsOpened) {
  TempVault never;
  never.Mkdir("my notes");
  never.Write("my notes/a.md", "---\nid: a\ntitle: A\n---\nx\n");
  const std::string vault = never.Path("my notes");
  auto r = RunQelt({.args = {"ui", vault, "--addr", "127.0.0.1:0"}, .env = cleanEnv});
  EXPECT_EQ(r.exit_code, 1);
  const std::string q = shellpath::Quote(vault);
  ASSERT_NE(q, vault);
  EXPECT_NE(r.err.find("\n\nqelt ui reads the index, it does not build it. Either start the owning writer (`qelt watch " +
                       q + "`), index once (`qelt index " + q + "`), or pass --own-index if nothing else writes this vault"),
            std::string::npos)
      << r.err;

  const std::string refusal =
      "Error: refusing to bind beyond loopback without a token: pass --token <secret> (or QELT_UI_TOKEN), or bind "
      "127.0.0.1\n";
  for (auto tok : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    std::vector<std::string> args{"ui", vault, "--addr", "0.0.0.0:7475"};
    if (tok) {
      args.push_back("--token");
      args.push_back(*tok);
    }
    auto t = RunQelt({.args = args, .env = cleanEnv});
    EXPECT_EQ(t.exit_code, 1);
    EXPECT_EQ(t.err, refusal);
  }
  auto env = cleanEnv;
  env["QELT_UI_TOKEN"] = "   ";
  EXPECT_EQ(RunQelt({.args = {"ui", vault, "--addr", "0.0.0.0:7475"}, .env = env}).err, refusal);

  for (auto how : {std::vector<std::string>{"--hub-db", "hub.db"}, std::vector<std::string>{}}) {
    auto e = cleanEnv;
    if (how.empty()) e["QELT_UI_HUB_DB"] = "hub.db";
    std::vector<std::string> args{"ui", never.Path("missing"), "--own-index"};
    args.insert(args.end(), how.begin(), how.end());
    auto h = RunQelt({.args = args, .env = e});
    EXPECT_EQ(h.exit_code, 1);
    EXPECT_EQ(h.err,
              "Error: team mode (`qelt ui --hub-db`) is not available in this build; plain `qelt ui` serves a solo "
              "vault\n");
    EXPECT_FALSE(Exists(never.Path("missing")));
  }
  EXPECT_NE(RunQelt({.args = {"ui", "a", "b"}, .env = cleanEnv}).err.find("accepts at most 1 arg(s), received 2"),
            std::string::npos);
}

TEST(UIStart, BeyondLoopbackWarnsThatTheTokenTravelsInClear) {
  TempVault v;
  SeedAndIndex(v);
  // A documentation address: nothing is bound, but the warning comes first.
  auto r = RunQelt({.args = {"ui", v.root(), "--addr", "192.0.2.1:0", "--token", "s3cret-of-16-chars"}, .env = cleanEnv});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("WARN qelt ui: serving beyond loopback over plain HTTP: the token and the session cookie "
                       "travel in clear"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
}

TEST(UIStart, InterruptDuringTheOwnersFirstReindex) {
  TempVault v;
  for (int i = 0; i < 3000; i++) {
    v.Write("n/note-" + std::to_string(i) + ".md",
            "---\nid: note-" + std::to_string(i) + "\ntitle: Note " + std::to_string(i) + "\n---\nSee [[note-" +
                std::to_string((i * 7) % 3000) + "]] and some words about topic " + std::to_string(i % 17) + ".\n");
  }
  auto p = ChildProcess::Start({.args = {"ui", v.root(), "--own-index", "--addr", "127.0.0.1:0"}, .env = cleanEnv});
  ASSERT_TRUE(p);
  ASSERT_TRUE(testsupport::Eventually([&] { return Exists(v.lock()); }, 10000ms));
  stopWith(*p, SIGINT);
  EXPECT_FALSE(Exists(v.lock()));
  EXPECT_EQ(p->Stderr().find("Error"), std::string::npos) << p->Stderr();
}

}  // namespace
}  // namespace qelt::webtest
