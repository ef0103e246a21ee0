// qelt join and qelt sync as real child processes against the stand-in hub on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "merge/merge.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/hub_stand_in.h"
#include "support/temp_vault.h"
#include "syncproto/syncproto.h"
#include "vault/sync_path.h"

namespace qelt::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Base64Encode;
using testsupport::ChildProcess;
using testsupport::ReadAll;
using testsupport::RunOptions;
using testsupport::RunQelt;
using testsupport::RunResult;
using testsupport::StandInHub;
using testsupport::TempVault;

// The environment of every run: no embedding settings of the machine running the tests.
std::map<std::string, std::optional<std::string>> cleanEnv() {
  return {{"QELT_EMBED_MODEL", std::nullopt}, {"QELT_EMBED_DIM", std::nullopt}};
}

RunResult Qelt(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
  auto e = cleanEnv();
  for (auto& [k, v] : env) e[k] = v;
  return RunQelt(RunOptions{.args = std::move(args), .env = e});
}

// The vault's note files (and root files), relative path -> content; siblings included.
std::map<std::string, std::string> Files(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && it->path().filename().string().starts_with(".")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    out[fs::relative(it->path(), root).string()] = ReadAll(it->path().string());
  }
  return out;
}

std::vector<syncproto::SyncRequest> SyncRequests(const StandInHub& hub) {
  std::vector<syncproto::SyncRequest> out;
  for (const auto& r : hub.RequestsTo("/v1/sync")) {
    syncproto::SyncRequest req;
    EXPECT_TRUE(syncproto::Decode(r.body, req)) << r.body;
    out.push_back(req);
  }
  return out;
}

// A member joined to a hub that holds one note.
struct Member {
  StandInHub hub;
  TempVault dir;
  std::string v = dir.Path("v");
  Member() {
    hub.TeammateEdit("notes/seed.md", "# seed\n");
    hub.AddInvite("inv-1", "tok-1", "alice");
    auto r = Qelt({"join", hub.URL(), "inv-1", v});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    hub.ClearRequests();
  }
  RunResult Sync() { return Qelt({"sync", v}); }
};

TEST(JoinCmd, ClonesIntoANewFolderAndWritesItsFilesExactly) {
  StandInHub hub;
  hub.TeammateEdit("notes/a.md", "# A\n");
  hub.AddInvite("inv-1", "tok-1", "alice");
  TempVault dir;
  const std::string v = dir.Path("team vault");
  auto r = Qelt({"join", hub.URL() + "/", "inv-1", v});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string head = hub.Head();
  const std::string q = "'" + v + "'";
  EXPECT_EQ(r.out, "joined and cloned " + v + "\n" +
                       fmt::format("synced: pushed 0, pulled 1, 0 conflict(s) (HEAD {})\n", head.substr(0, 8)) +
                       "next:\n  qelt sync " + q + "                       # push your edits, pull teammates'\n" +
                       "  qelt mcp --vault " + q + " --watch       # point your agent at the vault\n");
  EXPECT_EQ(r.err, "");  // a loopback hub draws no warning
  EXPECT_EQ(ReadAll(v + "/notes/a.md"), "# A\n");
  EXPECT_EQ(ReadAll(v + "/.qelt/credentials"),
            "{\n  \"hub_url\": \"" + hub.URL() + "\",\n  \"token\": \"tok-1\",\n  \"vault_id\": \"vault-1\"\n}");
  EXPECT_EQ(ReadAll(v + "/.qelt/sync.json"),
            "{\n  \"head_sha\": \"" + head + "\",\n  \"hashes\": {\n    \"notes/a.md\": \"" +
                merge::ContentHash("# A\n") + "\"\n  },\n  \"vault_id\": \"vault-1\",\n"
                "  \"hub_url\": \"" + hub.URL() + "\"\n}");
  EXPECT_EQ(testsupport::PermOf(v + "/.qelt/sync.json"), 0600u);
  EXPECT_EQ(testsupport::PermOf(v + "/.qelt/credentials"), 0600u);
  auto reqs = hub.RequestsTo("/v1/sync");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "{\"base_sha\":\"\",\"outbox\":null,\"proto\":1}\n");
}

TEST(JoinCmd, RefusesBadArgumentsAndContradictingEmbeddingSettings) {
  StandInHub hub;
  auto one = Qelt({"join", hub.URL()});
  EXPECT_EQ(one.exit_code, 1);
  EXPECT_EQ(one.err, "Error: accepts between 2 and 3 arg(s), received 1\n");
  auto four = Qelt({"join", hub.URL(), "i", "v", "x"});
  EXPECT_EQ(four.err, "Error: accepts between 2 and 3 arg(s), received 4\n");
  EXPECT_TRUE(hub.Requests().empty());

  hub.TeammateEdit("qelt.toml", "[embedding]\nmodel = \"nomic\"\ndim = \"768\"\n[other]\ndim = 5\n");
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string err;  // empty: joins
  } cases[] = {
      {{{"QELT_EMBED_MODEL", " other "}},
       "Error: embedding model mismatch: this vault uses \"nomic\" but QELT_EMBED_MODEL=\"other\"; align them before "
       "joining (fail closed)\n"},
      {{{"QELT_EMBED_DIM", "0768"}},
       "Error: embedding dim mismatch: this vault uses dim 768 but QELT_EMBED_DIM=0768; align them before joining "
       "(fail closed)\n"},
      {{{"QELT_EMBED_MODEL", "nomic"}, {"QELT_EMBED_DIM", "768"}}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    TempVault dir;
    const std::string inv = "inv-" + std::to_string(++n);
    hub.AddInvite(inv, "tok-" + inv, "alice");
    auto r = Qelt({"join", hub.URL(), inv, dir.Path("v")}, c.env);
    if (c.err.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(ReadAll(dir.Path("v/qelt.toml")).substr(0, 11), "[embedding]");
      continue;
    }
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(testsupport::Exists(dir.Path("v/.qelt/credentials")));
    EXPECT_FALSE(testsupport::Exists(dir.Path("v/.qelt/sync.json")));
  }
}

TEST(SyncCmd, NeverJoinedFailsAndLeavesNoWorkingFolder) {
  TempVault dir;
  dir.Write("a.md", "x\n");
  fs::create_directories(dir.Path("empty"));
  for (const std::string& v : {dir.root(), dir.Path("empty")}) {
    auto r = Qelt({"sync", v});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: not joined to a hub (no .qelt/credentials); run: qelt join <hub-url> <invite>"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(testsupport::Exists(v + "/.qelt")) << v;
  }
  // The folder it left is not taken for a vault afterwards: watch and mcp refuse it as index does.
  for (const std::string cmd : {"index", "watch", "mcp"}) {
    auto r = Qelt({cmd, dir.Path("empty")});
    EXPECT_EQ(r.exit_code, 1) << cmd;
    EXPECT_TRUE(r.err.starts_with("Error: no markdown notes in " + dir.Path("empty") + ": a vault is a folder of .md "
                                  "notes."))
        << cmd << ": " << r.err;
    EXPECT_FALSE(testsupport::Exists(dir.Path("empty/.qelt"))) << cmd;
  }

  // A working folder that was there before stays, with its index.
  ASSERT_EQ(Qelt({"index", dir.root()}).exit_code, 0);
  EXPECT_EQ(Qelt({"sync", dir.root()}).exit_code, 1);
  EXPECT_TRUE(testsupport::Exists(dir.Path(".qelt/qelt.db")));
  EXPECT_FALSE(testsupport::Exists(dir.Path(".qelt/sync.json")));
}

TEST(JoinCmd, AFailedJoinLeavesNothingItMadeButWhatARedeemedInviteNeeds) {
  StandInHub hub;
  hub.TeammateEdit("notes/a.md", "# A\n");
  TempVault dir;
  fs::create_directories(dir.Path("plain"));
  dir.Write("indexed/n.md", "# N\n");
  ASSERT_EQ(Qelt({"index", dir.Path("indexed")}).exit_code, 0);

  // An invite the hub does not know: nothing made stays, the folder join made included.
  for (const std::string& v : {dir.Path("new"), dir.Path("plain")}) {
    auto r = Qelt({"join", hub.URL(), "no-such-invite", v});
    EXPECT_EQ(r.exit_code, 1) << v;
    EXPECT_FALSE(testsupport::Exists(v + "/.qelt")) << v;
  }
  EXPECT_FALSE(testsupport::Exists(dir.Path("new")));
  EXPECT_TRUE(testsupport::Exists(dir.Path("plain")));
  EXPECT_EQ(Qelt({"join", hub.URL(), "no-such-invite", dir.Path("indexed")}).exit_code, 1);
  EXPECT_TRUE(testsupport::Exists(dir.Path("indexed/.qelt/qelt.db")));

  // A redeemed invite whose first round fails keeps its credentials: the next sync finishes the clone.
  hub.AddInvite("inv-1", "tok-1", "alice");
  hub.ForceStatus(500, "down", "/v1/sync");
  auto r = Qelt({"join", hub.URL(), "inv-1", dir.Path("half")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(testsupport::Exists(dir.Path("half/.qelt/credentials")));
  hub.ClearForcedStatus();
  r = Qelt({"sync", dir.Path("half")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadAll(dir.Path("half/notes/a.md")), "# A\n");
}

TEST(SyncCmd, PushesPullsAndKeepsEveryVersion) {
  Member m;
  // A new note: just that upsert goes out.
  TempVault& d = m.dir;
  d.Write("v/notes/new.md", "fresh\n");
  auto r = m.Sync();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("synced: pushed 1, pulled 0, 0 conflict(s) (HEAD ")) << r.out;
  auto reqs = SyncRequests(m.hub);
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0].outbox.size(), 1u);
  EXPECT_EQ(reqs[0].outbox[0].path, "notes/new.md");
  EXPECT_EQ(m.hub.File("notes/new.md"), "fresh\n");

  // Nothing changed: nothing goes out.
  r = m.Sync();
  EXPECT_TRUE(r.out.starts_with("synced: pushed 0, pulled 0, 0 conflict(s)")) << r.out;

  // A teammate's edit comes down.
  m.hub.TeammateEdit("notes/seed.md", "# seed v2\n");
  r = m.Sync();
  EXPECT_TRUE(r.out.starts_with("synced: pushed 0, pulled 1, 0 conflict(s)")) << r.out;
  EXPECT_EQ(ReadAll(m.v + "/notes/seed.md"), "# seed v2\n");

  // A true conflict: the hub's version at the path, mine in the sibling the hub named.
  m.hub.TeammateEdit("notes/seed.md", "# seed theirs\n");
  d.Write("v/notes/seed.md", "# seed mine\n");
  r = m.Sync();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // My version was sent and lost: it counts as pushed.
  EXPECT_TRUE(r.out.starts_with("synced: pushed 1, pulled 1, 1 conflict(s)")) << r.out;
  std::smatch sm;
  ASSERT_TRUE(std::regex_search(r.out, sm,
                                std::regex("\n  conflict: hub version kept; your version saved at (notes/seed\\.sync-"
                                           "conflict-[0-9]{8}-alice-[0-9a-f]{16}\\.md) \\(resolve, then sync\\)\n")))
      << r.out;
  EXPECT_EQ(ReadAll(m.v + "/notes/seed.md"), "# seed theirs\n");
  EXPECT_EQ(ReadAll(m.v + "/" + sm[1].str()), "# seed mine\n");

  // A local delete goes out as a delete; the hub's tombstone of an unchanged note removes it.
  m.hub.TeammateEdit("notes/gone.md", "bye\n");
  m.Sync();
  fs::remove(m.v + "/notes/new.md");
  m.hub.TeammateDelete("notes/gone.md");
  m.hub.ClearRequests();
  r = m.Sync();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  reqs = SyncRequests(m.hub);
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0].outbox.size(), 1u);
  EXPECT_EQ(reqs[0].outbox[0].op, "delete");
  EXPECT_FALSE(m.hub.File("notes/new.md"));
  EXPECT_FALSE(testsupport::Exists(m.v + "/notes/gone.md"));
}

TEST(SyncCmd, AnEditDuringTheRoundStaysAndTheIncomingVersionIsParked) {
  Member m;
  m.hub.TeammateEdit("notes/seed.md", "# seed theirs\n");
  m.hub.HoldSyncReplies();
  auto p = ChildProcess::Start(RunOptions{.args = {"sync", m.v}, .env = cleanEnv()});
  ASSERT_TRUE(p);
  ASSERT_TRUE(testsupport::Eventually([&] { return !m.hub.RequestsTo("/v1/sync").empty(); }, 10000ms));
  testsupport::WriteAll(m.v + "/notes/seed.md", "# seed edited meanwhile\n");
  m.hub.ReleaseSyncReplies();
  ASSERT_EQ(p->Wait(30s), 0) << p->Stdout() << p->Stderr();
  std::smatch sm;
  const std::string out = p->Stdout();
  ASSERT_TRUE(std::regex_search(out, sm,
                                std::regex("\n  protected your unsaved local edit; incoming hub version saved at "
                                           "(notes/seed\\.sync-conflict-[0-9]{8}-hub-[0-9a-f]{16}\\.md)\n")))
      << out;
  EXPECT_EQ(ReadAll(m.v + "/notes/seed.md"), "# seed edited meanwhile\n");
  EXPECT_EQ(ReadAll(m.v + "/" + sm[1].str()), "# seed theirs\n");
  // The edit is still a local change: the next round pushes it.
  auto r = m.Sync();
  EXPECT_TRUE(r.out.starts_with("synced: pushed 1,")) << r.out;
  EXPECT_EQ(m.hub.File("notes/seed.md"), "# seed edited meanwhile\n");
}

TEST(SyncCmd, RefusesAWholeReplyThatFailsItsChecks) {
  Member m;
  m.dir.Write("v/notes/mine.md", "mine\n");
  const std::string before = ReadAll(m.v + "/.qelt/sync.json");
  const auto files = Files(m.v);
  auto up = [](const std::string& p, const std::string& c) {
    return fmt::format(R"({{"path":"{}","op":"upsert","content_b64":"{}"}})", p, Base64Encode(c));
  };
  const std::string big(merge::MaxNoteBytes + 1, 'x');
  struct Case {
    std::string reply;
    std::string err;
  } cases[] = {
      {R"({"head_sha":"h","deltas":[)" + up("Notes/A.md", "1") + R"(,{"path":"notes/a.md","op":"delete"}]})",
       "Error: sync: duplicate delta paths \"Notes/A.md\" and \"notes/a.md\" alias on the client filesystem\n"},
      {"{\"head_sha\":\"h\",\"tombstones\":[\"caf\xC3\xA9.md\",\"cafe\xCC\x81.md\"]}",
       "Error: sync: duplicate tombstone paths \"caf\xC3\xA9.md\" and \"cafe\xCC\x81.md\" alias on the client filesystem\n"},
      {R"({"head_sha":"h","deltas":[)" + up("a.md", "1") + R"(],"tombstones":["A.md"]})",
       "Error: sync: response describes client path \"a.md\" as live and \"A.md\" as tombstoned\n"},
      {R"({"head_sha":"h","rejected":["notes/other.md"]})",
       "Error: sync: rejected path \"notes/other.md\" was not in the transmitted outbox\n"},
      {R"({"head_sha":"h","deltas":[)" + up("n.md", std::string("a\0b", 3)) + "]}",
       "Error: sync: refusing non-text or oversize delta for n.md\n"},
      {R"({"head_sha":"h","deltas":[)" + up("n.md", big) + "]}",
       "Error: sync: refusing non-text or oversize delta for n.md\n"},
      {R"({"head_sha":"h","deltas":[{"path":"n.md","op":"rename"}]})",
       "Error: sync: unsupported delta operation \"rename\" for n.md\n"},
  };
  for (const auto& c : cases) {
    m.hub.SetSyncReply(c.reply);
    auto r = m.Sync();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(ReadAll(m.v + "/.qelt/sync.json"), before);
    EXPECT_EQ(Files(m.v), files);
  }
  // A delta of exactly the limit passes.
  m.hub.SetSyncReply(R"({"head_sha":"h2","deltas":[)" + up("n.md", std::string(merge::MaxNoteBytes, 'y')) + "]}");
  auto ok = m.Sync();
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(fs::file_size(m.v + "/n.md"), merge::MaxNoteBytes);

  // A hub failure: its error, nothing written.
  const std::string state = ReadAll(m.v + "/.qelt/sync.json");
  m.hub.ForceStatus(503, "down for maintenance");
  auto down = m.Sync();
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_EQ(down.err, "Error: hub 503 Service Unavailable: down for maintenance\n");
  EXPECT_EQ(ReadAll(m.v + "/.qelt/sync.json"), state);
}

TEST(SyncCmd, PullFirstProtectsLocalNotesAndQuarantinesTombstonedOnes) {
  StandInHub hub;
  hub.TeammateEdit("same.md", "same\n");
  hub.TeammateEdit("differs.md", "hub side\n");
  hub.TeammateEdit("dead.md", "was here\n");
  hub.TeammateDelete("dead.md");
  hub.AddInvite("inv-1", "tok-1", "alice");
  TempVault dir;
  dir.Write("v/same.md", "same\n");
  dir.Write("v/differs.md", "my side\n");
  dir.Write("v/dead.md", "my old copy\n");
  dir.Write("v/only-mine.md", "mine\n");
  auto r = Qelt({"join", hub.URL(), "inv-1", dir.Path("v")});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto reqs = SyncRequests(hub);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].outbox.empty());
  std::set<std::string> pushed;
  for (const auto& i : reqs[1].outbox) pushed.insert(i.path);
  // The survivors go out, those equal to the hub's too; the tombstoned note does not.
  EXPECT_EQ(pushed, (std::set<std::string>{"differs.md", "only-mine.md", "same.md"}));
  auto files = Files(dir.Path("v"));
  EXPECT_FALSE(files.count("dead.md"));
  int quarantined = 0, hubCopies = 0;
  for (const auto& [p, c] : files) {
    if (p.find(".sync-conflict-") == std::string::npos) continue;
    if (p.find("tombstone-quarantine") != std::string::npos && c == "my old copy\n") ++quarantined;
    if (p.starts_with("differs.sync-conflict-") && p.find("-hub-") != std::string::npos && c == "hub side\n") ++hubCopies;
  }
  EXPECT_EQ(quarantined, 1);
  EXPECT_EQ(hubCopies, 1);
  EXPECT_EQ(files["differs.md"], "my side\n");
  EXPECT_EQ(hub.File("differs.md"), "my side\n");
  EXPECT_FALSE(hub.File("dead.md"));
}

TEST(SyncCmd, BoundsABatchAndSendsTheRestNextRound) {
  Member m;
  for (int i = 0; i < 4001; ++i) m.dir.Write(fmt::format("v/bulk/n{:04}.md", i), fmt::format("note {}\n", i));
  auto r = m.Sync();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(
      "synced: pushed 4000, pulled 0, 0 conflict(s) (HEAD " + m.hub.Head().substr(0, 8) +
      ")\n  1 more changed note(s) are still queued and NOT on the hub yet (one round pushes a bounded batch); run "
      "`qelt sync` again to send them\n"))
      << r.out;
  EXPECT_FALSE(m.hub.File("bulk/n4000.md"));
  r = m.Sync();
  EXPECT_TRUE(r.out.starts_with("synced: pushed 1, pulled 0")) << r.out;
  EXPECT_EQ(m.hub.File("bulk/n4000.md"), "note 4000\n");
  auto reqs = SyncRequests(m.hub);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].outbox.size(), 4000u);
  EXPECT_EQ(reqs[1].outbox.size(), 1u);
}

TEST(SyncCmd, ASecondSyncWaitsForTheFirstsLock) {
  Member m;
  m.hub.HoldSyncReplies();
  auto first = ChildProcess::Start(RunOptions{.args = {"sync", m.v}, .env = cleanEnv()});
  ASSERT_TRUE(testsupport::Eventually([&] { return m.hub.RequestsTo("/v1/sync").size() == 1; }, 10000ms));
  auto second = ChildProcess::Start(RunOptions{.args = {"sync", m.v}, .env = cleanEnv()});
  // While the first holds the lock the second sends nothing.
  EXPECT_FALSE(second->Wait(300ms));
  EXPECT_EQ(m.hub.RequestsTo("/v1/sync").size(), 1u);
  m.hub.ReleaseSyncReplies();
  EXPECT_EQ(first->Wait(30s), 0);
  EXPECT_EQ(second->Wait(30s), 0) << second->Stderr();
  EXPECT_EQ(m.hub.RequestsTo("/v1/sync").size(), 2u);
}

TEST(SyncCmd, ATeamChangeOfARootFileReachesAMemberWithTheOldOne) {
  Member m;
  m.hub.TeammateEdit("qelt.toml", "[embedding]\nmodel = \"a\"\n");
  m.hub.TeammateEdit(".gitattributes", "*.md text\n");
  testsupport::WriteAll(m.v + "/.gitattributes", "*.md binary\n");  // a local copy that differs
  ASSERT_EQ(m.Sync().exit_code, 0);
  EXPECT_EQ(ReadAll(m.v + "/qelt.toml"), "[embedding]\nmodel = \"a\"\n");
  EXPECT_EQ(ReadAll(m.v + "/.gitattributes"), "*.md text\n");
  m.hub.TeammateEdit("qelt.toml", "[embedding]\nmodel = \"b\"\n");
  auto r = m.Sync();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(ReadAll(m.v + "/qelt.toml"), "[embedding]\nmodel = \"b\"\n");
  // No sibling of any kind was made for it, and it never travels up.
  for (const auto& [p, c] : Files(m.v)) EXPECT_EQ(p.find(".sync-conflict-"), std::string::npos) << p;
  for (const auto& req : SyncRequests(m.hub)) {
    for (const auto& i : req.outbox) EXPECT_NE(i.path, "qelt.toml");
  }
  EXPECT_EQ(ReadAll(m.v + "/.qelt/sync.json").find("qelt.toml"), std::string::npos);

  // A hub delete of a root file removes it, however the local copy differs.
  testsupport::WriteAll(m.v + "/.gitattributes", "*.md local\n");
  m.hub.SetSyncReply(fmt::format(R"({{"head_sha":"{}","deltas":[{{"path":".gitattributes","op":"delete"}}]}})",
                                 m.hub.Head()));
  r = m.Sync();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(testsupport::Exists(m.v + "/.gitattributes"));

  // So does a tombstone of one: the reply is applied, not refused round after round.
  testsupport::WriteAll(m.v + "/qelt.toml", "[embedding]\nmodel = \"local\"\n");
  m.hub.SetSyncReply(fmt::format(R"({{"head_sha":"{}","tombstones":["qelt.toml"]}})", m.hub.Head()));
  r = m.Sync();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(testsupport::Exists(m.v + "/qelt.toml"));
}

}  // namespace
}  // namespace qelt::cmd

namespace qelt::cmd {
namespace {

TEST(SyncWatchCmd, PushesEditsPullsNudgesAndOwnsTheIndexUntilStopped) {
  Member m;
  auto w = ChildProcess::Start(RunOptions{
      .args = {"sync", m.v, "--watch", "--debounce", "100ms", "--reconcile", "0", "--hub-interval", "1h"},
      .env = cleanEnv()});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->WaitForStdout("Ctrl-C to stop.\n")) << w->Stderr();
  EXPECT_EQ(w->Stdout(), "syncing " + m.v + " continuously: local edits push, hub changes pull. Ctrl-C to stop.\n");
  // The start-up round moves nothing and prints nothing.
  ASSERT_TRUE(testsupport::Eventually([&] { return m.hub.RequestsTo("/v1/sync").size() == 1; }, 10000ms));
  ASSERT_TRUE(testsupport::Eventually([&] { return m.hub.OpenEventStreams() == 1; }, 10000ms));

  auto idx = Qelt({"index", m.v});
  EXPECT_EQ(idx.exit_code, 1);
  EXPECT_NE(idx.err.find("qelt sync --watch"), std::string::npos) << idx.err;

  // A local edit reaches the hub after the debounce.
  m.dir.Write("v/notes/local.md", "typed here\n");
  ASSERT_TRUE(w->WaitForStdout("  synced: pushed 1, pulled 0, 0 conflict(s) (HEAD ")) << w->Stdout() << w->Stderr();
  EXPECT_EQ(m.hub.File("notes/local.md"), "typed here\n");
  // The idle start-up round printed nothing: this is the only round line so far.
  {
    const std::string o = w->Stdout();
    size_t rounds = 0;
    for (size_t at = o.find("synced:"); at != std::string::npos; at = o.find("synced:", at + 1)) ++rounds;
    EXPECT_EQ(rounds, 1u) << o;
  }

  // A teammate's edit arrives through the event stream, long before the hub interval.
  size_t mark = w->Stdout().size();
  m.hub.TeammateEdit("notes/theirs.md", "from a teammate\n");
  ASSERT_TRUE(w->WaitForStdout("  synced: pushed 0, pulled 1, 0 conflict(s)", 10s, mark)) << w->Stdout();
  EXPECT_EQ(ReadAll(m.v + "/notes/theirs.md"), "from a teammate\n");

  // Every line after the banner carries the time.
  const auto lines = testsupport::SplitLines(w->Stdout());
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex("[0-2][0-9]:[0-5][0-9]:[0-5][0-9]  .*"))) << lines[i];
  }

  // A revoked stream is reported; edits still sync.
  m.hub.ForceStatus(401, "revoked", "/v1/events");
  m.hub.CloseEventStreams();
  ASSERT_TRUE(w->WaitForStdout("hub rejected the event stream (status 401)", 15s)) << w->Stdout();
  m.dir.Write("v/notes/later.md", "still syncing\n");
  ASSERT_TRUE(testsupport::Eventually([&] { return m.hub.File("notes/later.md").has_value(); }, 10000ms))
      << w->Stdout();

  w->Signal(SIGTERM);
  ASSERT_EQ(w->Wait(15s), 0) << w->Stderr();
  EXPECT_TRUE(w->Stdout().ends_with("stopped.\n")) << w->Stdout();
  auto after = Qelt({"index", m.v});
  EXPECT_EQ(after.exit_code, 0) << after.err;
}

}  // namespace
}  // namespace qelt::cmd

namespace qelt::cmd {
namespace {

TEST(SyncCmd, ANoteLeftAsideByAKilledRoundIsPutBackNotDeleted) {
  Member m;
  // The state a round killed between moving the note aside and publishing its replacement leaves.
  const std::string sib = merge::SiblingPath(
      "notes/seed.md", std::chrono::system_clock::now(),
      "upsert-guard-0123456789abcdef0123456789abcdef-0", merge::ContentHash("# seed\n"));
  fs::rename(m.v + "/notes/seed.md", m.v + "/" + sib);
  auto r = m.Sync();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("synced: pushed 0, pulled 0")) << r.out;
  EXPECT_EQ(ReadAll(m.v + "/notes/seed.md"), "# seed\n");
  EXPECT_FALSE(testsupport::Exists(m.v + "/" + sib));
  EXPECT_EQ(m.hub.File("notes/seed.md"), "# seed\n");
}

// SIGKILL at many points of a round that pushes local edits and applies a large reply, with an
// editor saving notes all the while: nothing is lost, nothing is half-written, the state file is
// whole, and the next round completes and agrees with the hub.
TEST(SyncCmd, SurvivesSigkillAtAnyPointOfARound) {
  Member m;
  std::set<std::string> known{"# seed\n"};  // every complete version any writer made
  auto hashOf = [](const std::string& c) { return merge::ContentHash(c); };
  for (int i = 0; i < 200; ++i) {
    std::string c = fmt::format("hub note {} v0\n", i);
    m.hub.TeammateEdit(fmt::format("team/n{:03}.md", i), c);
    known.insert(c);
  }
  ASSERT_EQ(m.Sync().exit_code, 0);

  const int rounds = 10;
  int finished = 0;  // rounds that ended before their kill
  for (int k = 0; k < rounds; ++k) {
    // The hub moves on: a large reply.
    std::map<std::string, std::string> teamEdits;
    for (int i = 0; i < 150; ++i) {
      std::string c = fmt::format("hub note {} v{}\n{}", i, k + 1, std::string(2000, 'h'));
      teamEdits[fmt::format("team/n{:03}.md", i)] = c;
      known.insert(c);
    }
    m.hub.TeammateEdits(teamEdits);
    // Local edits to push, some on the notes the hub changed too.
    std::map<std::string, std::string> lastSave;  // path -> the last version saved locally
    for (int i = 0; i < 20; ++i) {
      std::string c = fmt::format("member edit {} round {}\n", i, k);
      const std::string rel = i % 2 == 0 ? fmt::format("team/n{:03}.md", i * 5) : fmt::format("mine/m{:02}.md", i);
      m.dir.Write("v/" + rel, c);
      known.insert(c);
      lastSave[rel] = c;
    }
    const std::string stateBefore = ReadAll(m.v + "/.qelt/sync.json");

    auto p = ChildProcess::Start(RunOptions{.args = {"sync", m.v}, .env = cleanEnv()});
    ASSERT_TRUE(p);
    // The editor saves whole files (temporary file, then rename) until the kill.
    const auto killAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(15 + 35 * k);
    int n = 0;
    while (std::chrono::steady_clock::now() < killAt) {
      std::string c = fmt::format("editor save {} round {}\n", n, k);
      const std::string rel = n % 3 == 0 ? fmt::format("team/n{:03}.md", (n * 13) % 150) : fmt::format("ed/e{}.md", n % 10);
      const std::string tmp = m.v + "/.editor-tmp";
      testsupport::WriteAll(tmp, c);
      fs::create_directories(fs::path(m.v + "/" + rel).parent_path());
      fs::rename(tmp, m.v + "/" + rel);
      known.insert(c);
      lastSave[rel] = c;
      ++n;
      std::this_thread::sleep_for(2ms);
    }
    p->Signal(SIGKILL);
    p->Wait(10s);
    finished += p->Stdout().find("synced:") != std::string::npos;

    auto files = Files(m.v);
    std::set<std::string> present;
    for (const auto& [rel, c] : files) {
      if (!rel.ends_with(".md")) continue;
      EXPECT_TRUE(known.count(c)) << "round " << k << ": " << rel << " holds a partial or unknown file";
      present.insert(hashOf(c));
    }
    // Every local edit that was the last save of its path is at its path or in a sibling
    // (earlier saves of a path were overwritten by the writer itself).
    for (const auto& [rel, c] : lastSave) {
      EXPECT_TRUE(present.count(hashOf(c))) << "round " << k << ": the last save of " << rel << " is lost";
    }
    const std::string stateNow = ReadAll(m.v + "/.qelt/sync.json");
    if (stateNow != stateBefore) {
      auto j = nlohmann::json::parse(stateNow, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << stateNow;
    }
    // The next round completes; a second one settles what the first pushed back.
    auto r1 = m.Sync();
    ASSERT_EQ(r1.exit_code, 0) << "round " << k << ": " << r1.out << r1.err;
    auto r2 = m.Sync();
    ASSERT_EQ(r2.exit_code, 0) << r2.err;
    for (const auto& [rel, c] : Files(m.v)) {
      if (!rel.ends_with(".md") || rel.find(".sync-conflict-") != std::string::npos) continue;
      EXPECT_EQ(m.hub.File(rel), c) << "round " << k << ": " << rel;
    }
  }
  // Most kills landed inside a round.
  EXPECT_LT(finished, rounds / 2);
}

}  // namespace
}  // namespace qelt::cmd

namespace qelt::cmd {
namespace {

TEST(SyncCmd, BoundsABatchByBytesToo) {
  Member m;
  // 30 notes of almost 1 MB: about 40 MB of base64, more than one request carries.
  for (int i = 0; i < 30; ++i) m.dir.Write(fmt::format("v/big/b{:02}.md", i), std::string(1000000, 'a' + i % 26));
  auto r = m.Sync();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto reqs = SyncRequests(m.hub);
  ASSERT_EQ(reqs.size(), 1u);
  const size_t first = reqs[0].outbox.size();
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, 30u);
  EXPECT_TRUE(r.out.starts_with(fmt::format("synced: pushed {}, pulled 0, 0 conflict(s)", first))) << r.out;
  EXPECT_NE(r.out.find(fmt::format("\n  {} more changed note(s) are still queued", 30 - first)), std::string::npos)
      << r.out;
  while (SyncRequests(m.hub).size() < 5) {
    auto again = m.Sync();
    ASSERT_EQ(again.exit_code, 0) << again.err;
    if (again.out.find("still queued") == std::string::npos) break;
  }
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(m.hub.File(fmt::format("big/b{:02}.md", i))) << i;
}

TEST(JoinCmd, WarnsWhenTheInviteWouldTravelUnencrypted) {
  TempVault dir;
  // 0.0.0.0 reaches this machine but is no loopback name: the warning comes, the connection fails.
  auto r = Qelt({"join", "http://0.0.0.0:1/", "inv-1", dir.Path("v")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("warning: http://0.0.0.0:1/ is plain http:// to another machine: the invite and the "
                                "client token travel unencrypted; use an https:// hub URL\n"))
      << r.err;
  EXPECT_FALSE(testsupport::Exists(dir.Path("v/.qelt/credentials")));
}

}  // namespace
}  // namespace qelt::cmd

#include "support/corpus.h"

namespace qelt::cmd {
namespace {

// Real vaults: the first member brings its notes to an empty hub through the join's survivor
// round; a second member joining into an empty folder gets every note byte for byte.
TEST(SyncCmd, RealVaultsTravelThroughTheHubUnchanged) {
  // The largest corpus vault is left out to keep the run short; it passes the same way.
  for (const std::string name : {"foam/docs", "dendron/vault"}) {
    SCOPED_TRACE(name);
    StandInHub hub;
    hub.AddInvite("inv-a", "tok-a", "alice");
    hub.AddInvite("inv-b", "tok-b", "bob");
    TempVault dir;
    const std::string a = dir.Path("a"), b = dir.Path("b");
    fs::copy(testsupport::CorpusDir() + "/" + name, a, fs::copy_options::recursive);
    auto ja = Qelt({"join", hub.URL(), "inv-a", a});
    ASSERT_EQ(ja.exit_code, 0) << ja.out << ja.err;
    auto jb = Qelt({"join", hub.URL(), "inv-b", b});
    ASSERT_EQ(jb.exit_code, 0) << jb.out << jb.err;
    size_t notes = 0;
    for (const auto& [rel, c] : Files(a)) {
      if (!vault::SafeSyncNotePath(rel)) continue;
      ++notes;
      EXPECT_EQ(hub.File(rel), c) << rel;
      EXPECT_EQ(ReadAll(b + "/" + rel), c) << rel;
    }
    EXPECT_GT(notes, 10u);
    // Nothing moves on a second round of either.
    EXPECT_TRUE(Qelt({"sync", a}).out.starts_with("synced: pushed 0, pulled 0, 0 conflict(s)"));
    EXPECT_TRUE(Qelt({"sync", b}).out.starts_with("synced: pushed 0, pulled 0, 0 conflict(s)"));
  }
}

}  // namespace
}  // namespace qelt::cmd

namespace qelt::cmd {
namespace {

// A reply that is no whole, valid sync result, from a faulty hub or a proxy in front of it, fails
// the round: nothing is marked as synced, so the local edit stays pending, survives the next two
// rounds byte for byte and reaches the hub.
TEST(SyncCmd, ABrokenOrHostileReplyFailsTheRoundAndTheLocalEditSurvives) {
  const size_t big = size_t{300} << 20;
  struct Case {
    std::string name;
    std::function<void(StandInHub&)> arm;
    std::string err;  // part of the error line
  } cases[] = {
      {"empty object", [](StandInHub& h) { h.SetSyncReply("{}"); }, "the hub's reply has no head_sha"},
      {"null", [](StandInHub& h) { h.SetSyncReply("null"); }, "the hub's reply has no head_sha"},
      {"empty head", [](StandInHub& h) { h.SetSyncReply(R"({"head_sha":""})"); }, "the hub's reply has no head_sha"},
      {"blank in head", [](StandInHub& h) { h.SetSyncReply(R"({"head_sha":"a b"})"); },
       "the hub's reply has an invalid head_sha \"a b\""},
      {"conflict outside the vault",
       [](StandInHub& h) {
         h.SetSyncReply(R"({"head_sha":"h1","conflicts":[{"path":"../../x.md",)"
                        R"("sibling_path":"../../x.sync-conflict-20250101-hub-0123456789abcdef.md"}]})");
       },
       "sync: unsafe conflict path \"../../x.md\": unsafe hub-supplied path \"../../x.md\""},
      {"conflict sibling outside the vault",
       [](StandInHub& h) {
         h.SetSyncReply(R"({"head_sha":"h1","conflicts":[{"path":"notes/seed.md",)"
                        R"("sibling_path":"../x.sync-conflict-20250101-hub-0123456789abcdef.md"}]})");
       },
       "sync: unsafe conflict sibling path \"../x.sync-conflict-20250101-hub-0123456789abcdef.md\""},
      {"delta outside the vault",
       [](StandInHub& h) {
         h.SetSyncReply(R"({"head_sha":"h1","deltas":[{"path":"../escape.md","op":"upsert","content_b64":"eA=="}]})");
       },
       "sync: unsafe delta path \"../escape.md\""},
      {"cut off", [](StandInHub& h) { h.SetCutOffSyncReply(R"({"head_sha":"h1","deltas":[{"path":"n)", 4096); },
       "reply cut off after 37 bytes"},
      {"300 MB with its length", [&](StandInHub& h) { h.SetLargeSyncReply(big, true); },
       "reply body exceeds the 256 MiB cap"},
      {"300 MB chunked", [&](StandInHub& h) { h.SetLargeSyncReply(big, false); }, "reply body exceeds the 256 MiB cap"},
  };
  const std::string edit = "# seed, my edit\nthat must not be lost\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Member m;
    testsupport::WriteAll(m.v + "/notes/seed.md", edit);
    const std::string state = ReadAll(m.v + "/.qelt/sync.json");
    c.arm(m.hub);
    auto bad = m.Sync();
    EXPECT_EQ(bad.exit_code, 1) << bad.out << bad.err;
    EXPECT_EQ(bad.out.find("synced:"), std::string::npos) << bad.out;
    EXPECT_NE(bad.err.find(c.err), std::string::npos) << bad.err;
    EXPECT_EQ(ReadAll(m.v + "/.qelt/sync.json"), state);
    EXPECT_LT(bad.max_rss_kib, 400 * 1024);
    m.hub.ClearSyncReply();
    for (int round = 0; round < 2; ++round) {
      auto r = m.Sync();
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_EQ(ReadAll(m.v + "/notes/seed.md"), edit);
    }
    EXPECT_EQ(m.hub.File("notes/seed.md"), edit);
    for (const auto& [p, content] : Files(m.v)) EXPECT_EQ(p.find(".sync-conflict-"), std::string::npos) << p;
  }
}

TEST(SyncCmd, TemporaryFilesOfAKilledRoundAreGoneAfterTheNext) {
  Member m;
  // What a round killed between writing a temporary file and publishing it leaves behind.
  testsupport::WriteAll(m.v + "/notes/.qelt-new-123456", "half of a hub version");
  testsupport::WriteAll(m.v + "/.qelt-new-abcdef", "x");
  testsupport::WriteAll(m.v + "/.qelt/.qelt-tmp-987654", "{\"head_sha\":");
  testsupport::WriteAll(m.v + "/notes/.editor-swap", "not ours");
  auto r = m.Sync();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(testsupport::Exists(m.v + "/notes/.qelt-new-123456"));
  EXPECT_FALSE(testsupport::Exists(m.v + "/.qelt-new-abcdef"));
  EXPECT_FALSE(testsupport::Exists(m.v + "/.qelt/.qelt-tmp-987654"));
  EXPECT_TRUE(testsupport::Exists(m.v + "/notes/.editor-swap"));
}

TEST(SyncWatchCmd, NamesHubFailuresAsSuchAndStopsPromptlyOnAHangingHub) {
  Member m;
  m.hub.ForceStatus(503, "down for maintenance", "/v1/sync");
  auto w = ChildProcess::Start(RunOptions{
      .args = {"sync", m.v, "--watch", "--debounce", "100ms", "--reconcile", "0", "--hub-interval", "1h"},
      .env = cleanEnv()});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->WaitForStdout("hub sync failed (startup): hub 503 Service Unavailable: down for maintenance"))
      << w->Stdout() << w->Stderr();
  EXPECT_EQ(w->Stdout().find("reindex failed"), std::string::npos) << w->Stdout();

  // A hub that takes the request and never answers: Ctrl-C still ends the run at once.
  m.hub.ClearForcedStatus();
  m.hub.HoldSyncReplies();
  const size_t before = m.hub.RequestsTo("/v1/sync").size();
  m.dir.Write("v/notes/local.md", "typed here\n");
  ASSERT_TRUE(testsupport::Eventually([&] { return m.hub.RequestsTo("/v1/sync").size() > before; }, 10000ms));
  w->Signal(SIGINT);
  EXPECT_EQ(w->Wait(5s), 0) << w->Stdout() << w->Stderr();
  EXPECT_TRUE(w->Stdout().ends_with("stopped.\n")) << w->Stdout();
  m.hub.ReleaseSyncReplies();
}

}  // namespace
}  // namespace qelt::cmd
