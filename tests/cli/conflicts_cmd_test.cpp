// qelt conflicts: the built binary against the stand-in hub for the listing, the diff and the
// resolutions, and the resolutions run in this process where the file-system seam lets a test
// change a file at an exact moment inside a step.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/conflicts.h"
#include "cmd/resolution_steps.h"
#include "cmd/root.h"
#include "merge/merge.h"
#include "qeltclient/fs_seam.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/free_port.h"
#include "support/hub_stand_in.h"
#include "support/temp_vault.h"
#include "support/tmux.h"

namespace qelt::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadAll;
using testsupport::RunOptions;
using testsupport::RunQelt;
using testsupport::RunResult;
using testsupport::StandInHub;
using testsupport::TempVault;
using testsupport::WriteAll;

// Runs the built binary as a child process with a pinned environment, so that settings on the test
// machine can't change the output. Entries in env are laid over the defaults, and an empty cwd is
// passed on as it is.
RunResult Qelt(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
               std::string cwd = "") {
  // A nullopt value takes the variable out of the child's environment instead of setting it to an
  // empty string. TZ is UTC here and in Today(), so the dates in listings and the dates the tests
  // expect come from the same clock.
  std::map<std::string, std::optional<std::string>> e{
      {"QELT_EMBED_MODEL", std::nullopt}, {"QELT_EMBED_DIM", std::nullopt}, {"NO_COLOR", "1"}, {"TZ", "UTC"}};
  // Assigning by key lets the caller win over a default: {"NO_COLOR", nullopt} replaces the "1"
  // above, which the piped colour check relies on.
  for (auto& [k, v] : env) e[k] = v;
  return RunQelt(RunOptions{.args = std::move(args), .env = e, .cwd = std::move(cwd)});
}

// Every regular file under dir (hidden folders skipped), relative path -> content.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    // Only folders are judged by the leading dot. A hidden file such as .sync-conflict-x.md is
    // still collected, while the contents of .qelt or .git are not.
    if (it->is_directory() && it->path().filename().string().starts_with(".")) {
      // This must run before the loop's ++it, which would otherwise step into the folder. The
      // continue alone would only skip the folder entry itself.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[fs::relative(it->path(), dir).string()] = ReadAll(it->path().string());
  }
  return out;
}

// The distinct contents under dir, wherever they lie. Equal files collapse into one entry, so this
// shows that a version survived, not how many copies exist; tests that care about copies or paths
// use Files() instead.
std::set<std::string> Contents(const std::string& dir) {
  std::set<std::string> out;
  for (auto& [p, c] : Files(dir)) out.insert(c);
  return out;
}

// A member of a team vault with a true conflict on notes/a.md: "teammate\n" at the note, "mine\n"
// parked in the sibling the hub named.
struct Conflicted {
  StandInHub hub;
  TempVault dir;
  // Members are initialised in the order they are declared, so dir has to stay above v.
  std::string v = dir.Path("v");
  std::string sibling;  // vault-relative
  Conflicted() {
    // The hub needs "base\n" before the join, so that the member starts from it. The local edit
    // and the second teammate edit then both depart from that version, and the sync can only park
    // one of them. Changing this order would give a plain push or pull with no sibling.
    hub.TeammateEdit("notes/a.md", "base\n");
    hub.AddInvite("inv-1", "tok-1", "alice");
    auto j = Qelt({"join", hub.URL(), "inv-1", v});
    EXPECT_EQ(j.exit_code, 0) << j.out << j.err;
    WriteAll(v + "/notes/a.md", "mine\n");
    hub.TeammateEdit("notes/a.md", "teammate\n");
    auto s = Qelt({"sync", v});
    EXPECT_EQ(s.exit_code, 0) << s.out << s.err;
    // The sibling's name holds a date and a hash that aren't known beforehand, so it is found by
    // its marker. One conflict was made, so one match is expected.
    for (auto& [p, c] : Files(v)) {
      if (p.find(".sync-conflict-") != std::string::npos) sibling = p;
    }
    EXPECT_FALSE(sibling.empty()) << s.out;
    EXPECT_EQ(ReadAll(v + "/notes/a.md"), "teammate\n");
    // Forgets the requests of the join and the sync. Tests count what a resolution itself sends,
    // and the race test waits for the first /v1/sync to appear, which an old entry would satisfy
    // at once.
    hub.ClearRequests();
  }
  std::string Sib() const { return v + "/" + sibling; }
  std::string Base() const { return v + "/notes/a.md"; }
};

// Today's UTC date as YYYY-MM-DD, taken from the system's date command. The first ten characters
// are the date, and the cut drops the newline after it.
std::string Today() {
  auto r = RunQelt({.args = {"+%Y-%m-%d"}, .env = {{"TZ", "UTC"}}, .binary = "date"});
  return r.out.substr(0, 10);
}

TEST(ConflictsCmd, ListsAndDiffsATrueConflictFromSync) {
  Conflicted c;
  const std::string date = Today();
  // An orphan (no note name before the marker) sorts first.
  WriteAll(c.v + "/.sync-conflict-x.md", "lost\n");
  auto r = Qelt({"conflicts", "list", c.v});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "2 local conflict(s):\n"
                   "  1. (unknown base)\n"
                   "     mine: .sync-conflict-x.md (?, ?)\n"
                   "     orphan (unparseable name; no base to restore to, delete or rename by hand)\n"
                   "  2. notes/a.md\n"
                   "     mine: " + c.sibling + " (alice, " + date + ")\n"
                   "     base present (diff, then resolve)\n"
                   "next: qelt conflicts diff <sibling>  then  qelt conflicts resolve <sibling> "
                   "--keep-base|--take-mine\n");
  EXPECT_EQ(Qelt({"conflicts", c.v}).out, r.out);  // the bare command lists too

  auto js = Qelt({"conflicts", "--json", c.v});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  auto rows = nlohmann::json::parse(js.out);
  ASSERT_EQ(rows.size(), 2u);
  // Checked on the raw text because parsing loses it: nlohmann::json sorts object keys, so "base"
  // would come first in the parsed row. The 19 characters cover the two-space indent and "sibling"
  // as the leading key.
  EXPECT_EQ(js.out.substr(0, 19), "[\n  {\n    \"sibling\"");
  EXPECT_EQ(rows[1], nlohmann::json({{"sibling", c.sibling},
                                     {"base", "notes/a.md"},
                                     {"user", "alice"},
                                     {"date", date},
                                     {"status", "base present (diff, then resolve)"}}));
  fs::remove(c.v + "/.sync-conflict-x.md");

  auto d = Qelt({"conflicts", "diff", c.Sib(), c.v});
  ASSERT_EQ(d.exit_code, 0) << d.err;
  EXPECT_EQ(d.out, "--- base (current team/curator version: notes/a.md)\n"
                   "+++ mine (your parked version, alice " + date + ")\n"
                   "@@ -1 +1 @@\n-teammate\n+mine\n");
  // The name the listing prints works wherever the command runs: taken from the current folder
  // when it names something there inside the vault, else from the vault.
  auto rel = Qelt({"conflicts", "diff", c.sibling, "v"}, {}, c.dir.root());
  // From the folder above the vault, "notes/..." names nothing, so the name is resolved against
  // the vault argument "v".
  EXPECT_EQ(rel.exit_code, 0) << rel.err;
  EXPECT_EQ(rel.out, d.out);
  // Seen from inside notes, the name would mean notes/notes/..., which doesn't exist, so again the
  // vault, given here as "..", decides.
  auto below = Qelt({"conflicts", "diff", c.sibling, ".."}, {}, c.v + "/notes");
  EXPECT_EQ(below.out, d.out) << below.err;
  auto here = Qelt({"conflicts", "diff", c.sibling}, {}, c.v);
  EXPECT_EQ(here.out, d.out);
  // A name that leads out of the vault from both is still refused.
  auto out = Qelt({"conflicts", "diff", "../" + c.sibling, "v"}, {}, c.dir.root());
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "Error: ../" + c.sibling + " is outside the vault v\n");
  // This comes last because it removes the sibling that every diff above reads.
  auto kept = Qelt({"conflicts", "resolve", "--keep-base", c.sibling, "v"}, {}, c.dir.root());
  EXPECT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_FALSE(testsupport::Exists(c.Sib()));
}

// The siblings are written by hand, so no hub is needed and the date and user are fixed:
// 20260307-bob must come out as "bob 2026-03-07". Each status gets a base note of its own.
TEST(ConflictsCmd, StatusesAndDiffEdges) {
  TempVault v;
  v.Write("notes/same.md", "x\n");
  v.Write("notes/same.sync-conflict-20260307-bob-0123456789abcdef.md", "x\n");
  v.Write("notes/gone.sync-conflict-20260307-bob-0123456789abcdef.md", "new\nlines\n");
  v.Write("notes/bin.md", "text\n");
  // The explicit length keeps the bytes after the NUL; built from the bare literal, the string
  // would end at "a" and count as text.
  v.Write("notes/bin.sync-conflict-20260307-bob-0123456789abcdef.md", std::string("a\0b", 3));
  v.Write("notes/big.md", "text\n");
  // One byte over the limit, the smallest size that must be refused.
  v.Write("notes/big.sync-conflict-20260307-bob-0123456789abcdef.md", std::string(merge::MaxNoteBytes + 1, 'a'));
  // An empty note beside a sibling that cannot be read: not "identical", since dropping it could
  // lose the only copy.
  v.Write("notes/empty.md", "");
  v.Mkdir("elsewhere");
  // A link to a folder can be found and listed, but reading it fails with "is a directory" for any
  // user, root included, which removing read permission would not ensure.
  v.Symlink(v.Path("elsewhere"), "notes/empty.sync-conflict-20260307-bob-0123456789abcdef.md");
  auto r = Qelt({"conflicts", "--json", v.root()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, std::string> status;
  // Keyed by base, which works because no two siblings in this vault share a base note.
  for (auto& row : nlohmann::json::parse(r.out)) status[row["base"]] = row["status"];
  EXPECT_EQ(status["notes/same.md"], "identical to base (safe to drop: resolve --keep-base)");
  EXPECT_EQ(status["notes/gone.md"], "base missing (take-mine restores it)");
  EXPECT_EQ(status["notes/empty.md"],
            "sibling unreadable: read " + v.root() + "/notes/empty.sync-conflict-20260307-bob-0123456789abcdef.md: "
            "is a directory");
  // A binary sibling is listed like any other; only the diff below refuses it.
  EXPECT_EQ(status["notes/bin.md"], "base present (diff, then resolve)");

  auto same = Qelt({"conflicts", "diff", v.Path("notes/same.sync-conflict-20260307-bob-0123456789abcdef.md"), v.root()});
  EXPECT_EQ(same.out, "--- base (current team/curator version: notes/same.md)\n"
                      "+++ mine (your parked version, bob 2026-03-07)\n"
                      "(no differences: your version matches the current note; resolve --keep-base to drop the "
                      "sibling)\n");
  auto gone = Qelt({"conflicts", "diff", v.Path("notes/gone.sync-conflict-20260307-bob-0123456789abcdef.md"), v.root()});
  // With the base gone the old side is empty, hence -0,0, and both lines of the sibling are
  // additions, hence +1,2.
  EXPECT_EQ(gone.out, "--- base (current team/curator version: notes/gone.md)\n"
                      "+++ mine (your parked version, bob 2026-03-07)\n"
                      "note: the base note was deleted on the hub; resolve --take-mine would resurrect it.\n"
                      "@@ -0,0 +1,2 @@\n+new\n+lines\n");
  for (const char* name : {"bin", "big"}) {
    auto b = Qelt({"conflicts", "diff",
                   v.Path(fmt::format("notes/{}.sync-conflict-20260307-bob-0123456789abcdef.md", name)), v.root()});
    EXPECT_EQ(b.exit_code, 1);
    EXPECT_EQ(b.err, "Error: refusing to diff: one side is binary or oversize\n") << name;
  }

  // Context 0 means the default three lines.
  v.Write("notes/ctx.md", "1\n2\n3\n4\n5\n6\n7\n8\n9\n");
  v.Write("notes/ctx.sync-conflict-20260307-bob-0123456789abcdef.md", "1\n2\n3\n4\nX\n6\n7\n8\n9\n");
  auto ctx = Qelt({"conflicts", "diff", "--context", "0",
                   v.Path("notes/ctx.sync-conflict-20260307-bob-0123456789abcdef.md"), v.root()});
  EXPECT_NE(ctx.out.find("@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+X\n 6\n 7\n 8\n"), std::string::npos) << ctx.out;

  TempVault empty;
  EXPECT_EQ(Qelt({"conflicts", empty.root()}).out,
            "no local conflicts. (curator activity across the team: qelt curator log)\n");
  // With --json an empty result is still a JSON array, so a script can parse it; the friendly
  // sentence is for the plain listing only.
  EXPECT_EQ(Qelt({"conflicts", "list", "--json", empty.root()}).out, "[]\n");
}

TEST(ConflictsCmd, ControlCharactersInNamesAreShownAsReplacementCharacters) {
  TempVault v;
  // A hex escape in C++ takes in every hex digit that follows. The "[" and "v" after \x1b end it
  // here; a letter from a to f in that place would be swallowed and change the byte.
  const std::string sib = "notes/b\x1b[31m\r.sync-conflict-20260307-e\x1bvil-0123456789abcdef.md";
  v.Write("notes/b\x1b[31m\r.md", "old\n");
  v.Write(sib, "new\n");
  auto l = Qelt({"conflicts", v.root()});
  ASSERT_EQ(l.exit_code, 0) << l.err;
  EXPECT_EQ(l.out.find('\x1b'), std::string::npos) << l.out;
  EXPECT_EQ(l.out.find('\r'), std::string::npos);
  // \xef\xbf\xbd is U+FFFD in UTF-8. Each control character becomes one of them, and the printable
  // rest of the sequence, "[31m", stays as harmless text.
  EXPECT_NE(l.out.find("  1. notes/b\xef\xbf\xbd[31m\xef\xbf\xbd.md\n"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("(e\xef\xbf\xbdvil, 2026-03-07)"), std::string::npos) << l.out;
  auto j = Qelt({"conflicts", "--json", v.root()});
  EXPECT_EQ(j.out.find("\\u001b"), std::string::npos) << j.out;
  auto d = Qelt({"conflicts", "diff", v.Path(sib), v.root()});
  ASSERT_EQ(d.exit_code, 0) << d.err;
  EXPECT_EQ(d.out.find('\x1b'), std::string::npos) << d.out;
  EXPECT_EQ(d.out.find('\r'), std::string::npos);
}

TEST(ConflictsCmd, DiffIsColouredOnATerminalOnly) {
  if (testsupport::FindInPath("tmux").empty()) GTEST_SKIP() << "no tmux";
  TempVault v;
  v.Write("notes/a.md", "teammate\n");
  v.Write("notes/a.sync-conflict-20260307-bob-0123456789abcdef.md", "mine\n");
  const std::string sib = v.Path("notes/a.sync-conflict-20260307-bob-0123456789abcdef.md");
  // Runs the diff inside a real terminal and returns the screen. END tells the test that the
  // output is complete, and the sleep keeps the pane open until the screen has been read.
  auto shellRun = [&](const std::string& env) {
    testsupport::Tmux t;
    const std::string cmd = fmt::format("env {} '{}' conflicts diff '{}' '{}'; echo END; sleep 30", env,
                                        testsupport::QeltBinary(), sib, v.root());
    EXPECT_TRUE(t.Start(100, 20, cmd));
    EXPECT_TRUE(t.WaitFor("END"));
    return t.Screen(true);
  };
  // The variable is removed explicitly, since a NO_COLOR inherited from the test's own environment
  // would switch the colours off and fail the check.
  const std::string coloured = shellRun("-u NO_COLOR");
  EXPECT_NE(coloured.find("\x1b["), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("-teammate"), std::string::npos);
  const std::string plain = shellRun("NO_COLOR=1");
  EXPECT_NE(plain.find("+mine"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("\x1b["), std::string::npos) << plain;
  // A pipe is never coloured, with or without NO_COLOR.
  auto piped = Qelt({"conflicts", "diff", sib, v.root()}, {{"NO_COLOR", std::nullopt}});
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos) << piped.out;
}

TEST(ConflictsCmd, ResolveRefusesBadArguments) {
  Conflicted c;
  // The reserved folders exist but the siblings named in them do not, nor does the one in the
  // other vault. The refusals expected below therefore rest on the path alone, not on a missing
  // file.
  fs::create_directories(c.v + "/.qelt/x");
  fs::create_directories(c.v + "/.git");
  TempVault other;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"resolve", "/nowhere/x.md", c.v}, "Error: choose exactly one of --keep-base or --take-mine\n"},
      {{"resolve", "--keep-base", "--take-mine", "/nowhere/x.md", c.v},
       "Error: choose exactly one of --keep-base or --take-mine\n"},
      {{"resolve", "--keep-base", other.Path("a.sync-conflict-1-u-h.md"), c.v},
       "Error: " + other.Path("a.sync-conflict-1-u-h.md") + " is outside the vault " + c.v + "\n"},
      {{"resolve", "--keep-base", c.v + "/.qelt/x/a.sync-conflict-1-u-h.md", c.v},
       "Error: " + c.v + "/.qelt/x/a.sync-conflict-1-u-h.md is in a reserved directory\n"},
      {{"resolve", "--keep-base", c.v + "/.git/a.sync-conflict-1-u-h.md", c.v},
       "Error: " + c.v + "/.git/a.sync-conflict-1-u-h.md is in a reserved directory\n"},
      {{"resolve", "--take-mine", c.Base(), c.v}, "Error: " + c.Base() + " is not a sync-conflict sibling\n"},
      {{"resolve", "--take-mine", c.v + "/notes/.sync-conflict-1-u-h.md", c.v},
       "Error: cannot reconstruct the base note path from " + c.v + "/notes/.sync-conflict-1-u-h.md\n"},
      {{"resolve", "--keep-base"}, "Error: accepts between 1 and 2 arg(s), received 0\n"},
  };
  // Standard error is compared whole and standard output must be empty, so a refusal prints one
  // line and nothing about work begun. The first two cases name a path outside the vault, which
  // shows that the flags are judged before the path.
  for (const auto& k : cases) {
    std::vector<std::string> args{"conflicts"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    auto r = Qelt(args);
    EXPECT_EQ(r.exit_code, 1) << k.err;
    EXPECT_EQ(r.err, k.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(c.hub.Requests().empty());
  EXPECT_EQ(ReadAll(c.Sib()), "mine\n");
}

TEST(ConflictsCmd, KeepBaseDropsTheSiblingOnceAndNeverTheOnlyCopy) {
  Conflicted c;
  // The note deleted: keeping it would lose the parked version, so nothing happens.
  fs::rename(c.Base(), c.v + "/moved");
  auto gone = Qelt({"conflicts", "resolve", "--keep-base", c.Sib(), c.v});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.err, "Error: base note notes/a.md does not exist: keeping it would lose your only copy. Use "
                      "--take-mine to restore it\n");
  EXPECT_EQ(ReadAll(c.Sib()), "mine\n");
  // Moved back with its content unchanged, so the same conflict can now be resolved for real.
  fs::rename(c.v + "/moved", c.Base());

  auto r = Qelt({"conflicts", "resolve", "--keep-base", c.Sib(), c.v});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "resolved notes/a.md: kept the current note, dropped your parked version.\n");
  EXPECT_EQ(Files(c.v), (std::map<std::string, std::string>{{"notes/a.md", "teammate\n"}}));
  // Repeating a finished resolution succeeds and says so, which makes it harmless to run the
  // command twice.
  auto again = Qelt({"conflicts", "resolve", "--keep-base", c.Sib(), c.v});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "already resolved (sibling gone).\n");
  EXPECT_TRUE(c.hub.Requests().empty());  // keep-base never talks to the hub
}

TEST(ConflictsCmd, TakeMinePushesAndPrintsWhatLanded) {
  Conflicted c;
  auto r = Qelt({"conflicts", "resolve", "--take-mine", c.Sib(), c.v});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "taking your version for notes/a.md. note: this overwrites the current note (which may be a "
                   "curator/teammate merge); if it advanced, sync will re-park your version safely.\n"
                   "resolved notes/a.md: took your version and pushed it (HEAD " + c.hub.Head().substr(0, 8) + ").\n");
  EXPECT_EQ(c.hub.File("notes/a.md"), "mine\n");
  // Neither the parked sibling nor the capture of the old base is left once the push has landed.
  EXPECT_EQ(Files(c.v), (std::map<std::string, std::string>{{"notes/a.md", "mine\n"}}));
  EXPECT_EQ(c.hub.RequestsTo("/v1/sync").size(), 1u);
  // The note is in the index at once.
  auto s = Qelt({"search", "mine", "--vault", c.v});
  EXPECT_NE(s.out.find("notes/a.md"), std::string::npos) << s.out << s.err;
}

TEST(ConflictsCmd, TakeMineWithTheHubDownKeepsBothAndFails) {
  struct Case {
    std::string name;
    std::function<void(Conflicted&)> breakHub;
    std::string failure;  // the push failure, "" when only its start is known
  } cases[] = {
      {"refusing service", [](Conflicted& c) { c.hub.ForceStatus(503, "down for maintenance"); },
       "hub 503 Service Unavailable: down for maintenance"},
      {"stopped",
       [](Conflicted& c) {
         // Credentials pointing at a loopback port where nothing listens any more.
         const std::string creds = ReadAll(c.v + "/.qelt/credentials");
         const std::string port = std::to_string(testsupport::FreePort());
         // Only the port changes; the rest of the file stays as the join wrote it, so the command
         // gets as far as connecting and fails there.
         std::string moved = std::regex_replace(creds, std::regex("127\\.0\\.0\\.1:[0-9]+"), "127.0.0.1:" + port);
         WriteAll(c.v + "/.qelt/credentials", moved);
       },
       ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conflicted c;
    // The hub is broken only after the fixture is built, since building it needs a working join
    // and sync.
    k.breakHub(c);
    auto r = Qelt({"conflicts", "resolve", "--take-mine", c.Sib(), c.v});
    EXPECT_EQ(r.exit_code, 1);
    // With an empty failure this matches just the fixed start of the line, because the wording of
    // a connection error isn't pinned here.
    const std::string failed = "\nbase written, but the push failed: " + k.failure;
    EXPECT_NE(r.out.find(failed), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nyour parked version is KEPT at " + c.Sib() +
                         "; re-run resolve --take-mine when the hub is reachable.\n"),
              std::string::npos)
        << r.out;
    if (!k.failure.empty()) {
      EXPECT_EQ(r.err, "Error: " + k.failure + "\n");
    }
    // The base is written before the push is tried and isn't rolled back when that fails. The
    // sibling stays as well, and that is what lets the same command be run again.
    EXPECT_EQ(ReadAll(c.Base()), "mine\n");
    EXPECT_EQ(ReadAll(c.Sib()), "mine\n");
    EXPECT_EQ(Files(c.v).size(), 2u);  // no capture left behind
  }
}

TEST(ConflictsCmd, TakeMineRefusedByTheHubKeepsBothCopies) {
  Conflicted c;
  // Unlike an unreachable hub, this one answers the round and turns down the one note. The command
  // must not read a completed round as a successful push.
  c.hub.Reject("notes/a.md");
  auto r = Qelt({"conflicts", "resolve", "--take-mine", c.Sib(), c.v});
  EXPECT_EQ(r.exit_code, 1);
  const std::string head = c.hub.Head().substr(0, 8);
  EXPECT_NE(r.out.find("\nthe hub REFUSED notes/a.md: your version was NOT pushed and the team cannot see it (HEAD " +
                       head + ").\n  a refusal means write access, not a merge: "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  your version is KEPT in both places: at notes/a.md locally and in the parked sibling " +
                       c.Sib() + ". Nothing was deleted.\n  the note stays queued as a local change"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "Error: the hub refused notes/a.md, so nothing was pushed and your parked version was kept\n");
  EXPECT_EQ(ReadAll(c.Base()), "mine\n");
  EXPECT_EQ(ReadAll(c.Sib()), "mine\n");
  EXPECT_EQ(c.hub.File("notes/a.md"), "teammate\n");
}

TEST(ConflictsCmd, TakeMineReParkedWhenTheNoteAdvancedAgain) {
  Conflicted c;
  // The hub now holds a version this vault has never seen, so the pushed note is built on an
  // outdated one. The round parks it again, and since both versions survive the command still
  // exits with 0.
  c.hub.TeammateEdit("notes/a.md", "teammate again\n");
  auto r = Qelt({"conflicts", "resolve", "--take-mine", c.Sib(), c.v});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" 1 conflict(s) (HEAD " + c.hub.Head().substr(0, 8) +
                       ")\nthe note advanced again, so your version was re-parked (no data lost):\n  " + c.sibling +
                       "  (review: qelt conflicts diff " + c.sibling + ")\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadAll(c.Base()), "teammate again\n");
  EXPECT_EQ(Contents(c.v), (std::set<std::string>{"teammate again\n", "mine\n"}));
}

TEST(ConflictsCmd, TakeMineDeferredByTheBoundedRound) {
  Conflicted c;
  // More changed notes sorting before the resolved one than one round sends.
  for (size_t i = 0; i < qeltclient::maxOutboxPerSync; ++i) {
    // The names run 00000.md, 00001.md and so on, and a digit sorts before the "a" of a.md. These
    // notes fill the round exactly, so a.md is the one left over, which is the "1 changed note(s)"
    // in the expected error.
    WriteAll(fmt::format("{}/notes/0{:04}.md", c.v, i), "x\n");
  }
  auto r = Qelt({"conflicts", "resolve", "--take-mine", c.Sib(), c.v});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.ends_with("\nError: the resolved note was deferred by the bounded sync round: notes/a.md did not reach the hub; "
                   "1 changed note(s) remain queued\n")) << r.err;
  EXPECT_NE(r.out.find("your parked version is KEPT at " + c.Sib()), std::string::npos) << r.out;
  EXPECT_EQ(ReadAll(c.Sib()), "mine\n");
}

// ---- resolutions in this process, with the seam ----

struct InProcess {
  std::string out, err;
  Status st;
};

// Runs "conflicts resolve" through the command tree in the test's own process, because file-system
// hooks installed here can't reach a child. The tree is built anew for each call, so no flag
// carries over from an earlier one.
InProcess Resolve(const std::vector<std::string>& args) {
  std::ostringstream o, e;
  auto root = rootCmd();
  root->SetOut(&o);
  root->SetErr(&e);
  std::vector<std::string> full{"conflicts", "resolve"};
  full.insert(full.end(), args.begin(), args.end());
  InProcess r;
  r.st = root->Execute(full);
  r.out = o.str();
  r.err = e.str();
  return r;
}

// Replaces path's content through a new file, so that its identity changes as well.
void Replace(const std::string& path, const std::string& content) {
  // Written beside the target, so the rename stays within one file system and swaps the file in a
  // single step. Writing in place could keep the same inode and leave only the content different.
  WriteAll(path + ".tmp", content);
  ::rename((path + ".tmp").c_str(), path.c_str());
}

TEST(ConflictResolutionRaces, EveryRaceKeepsBothVersions) {
  using qeltclient::FsHooks;
  using qeltclient::FsPoint;
  // One race per case, each run on a fresh Conflicted. The change is injected either through hooks
  // at a named point of the file steps or through duringSync while the hub holds its reply; a null
  // function means that way isn't used.
  struct Case {
    std::string name;
    bool takeMine;
    std::function<FsHooks(const Conflicted&)> hooks;  // steer the steps
    std::function<void(Conflicted&)> duringSync;       // while the hub holds the round
    std::string errHas;                                // a part of the command's error
    bool inputChanged;                                 // the error wraps errConflictInputChanged
    std::string keptLine;                              // "" or the kind of KEPT line printed
    std::set<std::string> versions;                    // contents that must all be on disk
    bool nothingMoved = false;                         // files exactly as before
  };
  // Wraps f so that it runs on the first call only. The flag is shared because std::function
  // copies the closure, and a flag held by value would be separate in each copy. Changing the file
  // on every read would turn these cases into the "kept changing" one below.
  auto once = [](std::function<void()> f) {
    auto done = std::make_shared<bool>(false);
    return [f, done] {
      if (!*done) {
        *done = true;
        f();
      }
    };
  };
  std::vector<Case> cases = {
      {"keep-base: the sibling edited between read and capture", false,
       [&](const Conflicted& c) {
         auto f = once([&c] { Replace(c.Sib(), "mine, edited\n"); });
         return FsHooks{.at = [f, s = c.Sib()](FsPoint p, const std::string& path) {
           if (p == FsPoint::CaptureRead && path == s) f();
         }};
       },
       nullptr, "changed before removal", true, "", {"teammate\n", "mine, edited\n"}},
      {"keep-base: the base edited during the removal", false,
       [&](const Conflicted& c) {
         // The hook fires when the sibling has been moved aside, but it edits the base. Keep-base
         // may drop the sibling only in favour of the base it looked at, so "mine\n" has to
         // survive.
         return FsHooks{.at = [b = c.Base(), s = c.Sib()](FsPoint p, const std::string& path) {
           if (p == FsPoint::CaptureMoved && path == s) Replace(b, "teammate 2\n");
         }};
       },
       nullptr, "the kept base", true, "", {"teammate 2\n", "mine\n"}},
      {"keep-base: a new sibling at the captured name", false,
       [&](const Conflicted& c) {
         // Something new takes the name the sibling has just left. Putting the captured file back
         // there would destroy it, so all three contents must be found afterwards.
         return FsHooks{.at = [s = c.Sib()](FsPoint p, const std::string& path) {
           if (p == FsPoint::CaptureMoved && path == s) WriteAll(s, "newer\n");
         }};
       },
       nullptr, "a new conflict-resolution input appeared at", true, "", {"teammate\n", "mine\n", "newer\n"}},
      {"keep-base: a sibling that changes on every read", false,
       [&](const Conflicted& c) {
         // Counts the reads: the first leaves "mine 1", the eighth "mine 8". Expecting "mine 8\n"
         // on disk therefore pins the number of attempts at eight, and a change to that limit must
         // change this case too.
         auto n = std::make_shared<int>(0);
         return FsHooks{.at = [s = c.Sib(), n](FsPoint p, const std::string& path) {
           if (p == FsPoint::CaptureRead && path == s) Replace(s, fmt::format("mine {}\n", ++*n));
         }};
       },
       nullptr, "kept changing while Qelt prepared its capture", true, "", {"teammate\n", "mine 8\n"}},
      {"keep-base: no hard links", false,
       [](const Conflicted&) { return FsHooks{.link = [](auto&, auto&) { return std::optional<int>(EPERM); }}; },
       nullptr, "cannot make the required no-clobber hard link", false, "", {"teammate\n", "mine\n"}, true},
      {"keep-base: no directory flush", false,
       [](const Conflicted&) { return FsHooks{.fsyncDir = [](auto&) { return std::optional<int>(EINVAL); }}; },
       nullptr, "its directory cannot be flushed durably", false, "", {"teammate\n", "mine\n"}, true},
      {"take-mine: the base edited between read and capture", true,
       [&](const Conflicted& c) {
         auto f = once([&c] { Replace(c.Base(), "teammate 2\n"); });
         return FsHooks{.at = [f, b = c.Base()](FsPoint p, const std::string& path) {
           if (p == FsPoint::CaptureRead && path == b) f();
         }};
       },
       nullptr, "changed before removal", true, "", {"teammate 2\n", "mine\n"}},
      {"take-mine: the base recreated before publication", true,
       [&](const Conflicted& c) {
         // By now the old base has been captured and its name is free. A hard link fails if the
         // name is taken again, where a plain rename would silently replace "someone\n"; hence the
         // three surviving versions.
         return FsHooks{.at = [b = c.Base()](FsPoint p, const std::string& path) {
           if (p == FsPoint::BeforeLink && path == b) WriteAll(b, "someone\n");
         }};
       },
       nullptr, "the base appeared during take-mine publication", true, "", {"teammate\n", "mine\n", "someone\n"}},
      {"take-mine: the base edited during the sync round", true, nullptr,
       [](Conflicted& c) { Replace(c.Base(), "edited during sync\n"); }, "", true, "changed",
       {"edited during sync\n", "mine\n"}},
      {"take-mine: the captured old base edited before its discard", true, nullptr,
       [](Conflicted& c) {
         // While the round runs, the old base sits in a capture with "resolve-race" in its path.
         // This edits it in place, so the discard after the push must notice the new bytes and
         // keep them. If that naming changes, the loop finds nothing and the case no longer tests
         // the discard.
         for (auto& [p, content] : Files(c.v)) {
           if (p.find("resolve-race") != std::string::npos) WriteAll(c.v + "/" + p, "teammate, edited\n");
         }
       },
       "newer bytes were preserved at", true, "changed", {"teammate, edited\n", "mine\n"}},
      {"take-mine: no hard links", true,
       [](const Conflicted&) { return FsHooks{.link = [](auto&, auto&) { return std::optional<int>(EPERM); }}; },
       nullptr, "cannot make the required no-clobber hard link", false, "", {"teammate\n", "mine\n"}, true},
      {"take-mine: no directory flush", true,
       [](const Conflicted&) { return FsHooks{.fsyncDir = [](auto&) { return std::optional<int>(EIO); }}; },
       nullptr, "its directory cannot be flushed durably", false, "", {"teammate\n", "mine\n"}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conflicted c;
    // Taken before any hook is installed, for the cases that must leave every path and content as
    // it was.
    const auto before = Files(c.v);
    InProcess r;
    {
      // The inner scope removes the hooks before the checks below touch the files, and before c
      // goes away, to which some of the hooks hold references.
      std::optional<qeltclient::ScopedFsHooks> hooks;
      if (k.hooks) hooks.emplace(k.hooks(c));
      const std::vector<std::string> args{k.takeMine ? "--take-mine" : "--keep-base", c.Sib(), c.v};
      if (k.duringSync) {
        // Set before the thread starts, so that no reply can slip through ahead of the edit.
        c.hub.HoldSyncReplies();
        std::thread t([&] { r = Resolve(args); });
        // EXPECT and not ASSERT: an early return would destroy a thread that is still joinable,
        // which ends the whole process. Once the request is seen, the new base has been written
        // and the round is waiting for its reply.
        EXPECT_TRUE(testsupport::Eventually([&] { return !c.hub.RequestsTo("/v1/sync").empty(); }, 10s));
        k.duringSync(c);
        // The release has to come before the join, as the command is waiting for this reply. r is
        // written by the thread and read only after the join.
        c.hub.ReleaseSyncReplies();
        t.join();
      } else {
        r = Resolve(args);
      }
    }
    // Every case must end in an error, and error() below may be read only when there is one, so
    // this check stops the test.
    ASSERT_FALSE(r.st) << r.out;
    // An empty errHas is found in any message, so that case rests on the error's kind and the
    // printed lines instead.
    EXPECT_NE(r.st.error().Message().find(k.errHas), std::string::npos) << r.st.error().Message();
    // Separates a file that changed under the command from a file system that lacks hard links or
    // directory flushes. Both fail, but only the first wraps errConflictInputChanged.
    EXPECT_EQ(errors::Is(r.st.error(), errConflictInputChanged), k.inputChanged) << r.st.error().Message();
    if (k.keptLine == "changed") {
      EXPECT_NE(r.out.find("a conflict-resolution file changed after Qelt observed it, so Qelt cannot claim that your "
                           "parked bytes were what landed: "),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("your parked version is KEPT at " + c.Sib() +
                           "; review the new base, then re-run resolve --take-mine if it should still win.\n"),
                std::string::npos)
          << r.out;
    } else {
      EXPECT_EQ(r.out.find("KEPT"), std::string::npos) << r.out;
    }
    auto have = Contents(c.v);
    // Only the listed contents are required, at any path, and extra files are allowed. Since
    // Contents() skips hidden folders, a version left only inside one of those would count as
    // lost.
    for (const auto& want : k.versions) EXPECT_TRUE(have.count(want)) << "lost: " << want;
    if (k.nothingMoved) {
      EXPECT_EQ(Files(c.v), before);
    }
    // No hidden temporary file stays behind.
    for (auto& e : fs::directory_iterator(c.v + "/notes")) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".qelt-")) << e.path();
    }
  }
}

TEST(ConflictResolution, RoundConflictsCountsTheNoteAsOurs) {
  qeltclient::Summary s;
  s.Conflicts = 3;
  s.ConflictSiblings = {"x/other.sync-conflict-1-u-h.md", "y/b.sync-conflict-1-u-h.md"};
  // Fewer sibling paths than conflicts: the round cannot say which was ours, so it counts as ours.
  EXPECT_TRUE(takeMineReConflicted("notes/a.md", s));
  // Now both conflicts have a path and neither belongs to notes/a.md, so the round can be cleared
  // of having parked our note.
  s.Conflicts = 2;
  EXPECT_FALSE(takeMineReConflicted("notes/a.md", s));
  s.ConflictSiblings.push_back("notes/./a.sync-conflict-1-u-h.md");
  s.Conflicts = 3;
  auto rc = roundConflicts("notes/a.md", s);
  // The "./" in the path doesn't hide the match with notes/a.md, and the path is returned just as
  // the round gave it. The other two siblings go to others.
  EXPECT_EQ(rc.mine, std::vector<std::string>{"notes/./a.sync-conflict-1-u-h.md"});
  EXPECT_EQ(rc.others.size(), 2u);
  // Deferred paths are compared in the same tolerant way, here with a leading "./".
  s.Deferred = {"./notes/a.md"};
  EXPECT_TRUE(takeMineDeferred("notes/a.md", s));
  // A user name may contain dashes. In 20260307-ann-lee-abc the first field is the date and the
  // last the hash, so everything between them, "ann-lee", is the user.
  EXPECT_EQ(siblingMeta("n/a.sync-conflict-20260307-ann-lee-abc.md"), std::make_pair(std::string("ann-lee"),
                                                                                     std::string("2026-03-07")));
  // 2026-abc leaves no field for a user and its date is too short, so both parts come back empty
  // instead of half filled.
  EXPECT_EQ(siblingMeta("n/a.sync-conflict-2026-abc.md"), std::make_pair(std::string(), std::string()));
}

}  // namespace
}  // namespace qelt::cmd
