// Onboarding end to end: the built `qelt` wires agent clients (install, hooks), and the test agent
// host reads what it wrote the way the clients do: it starts the registered server with the MCP
// client library, runs the session hooks with `sh -c` and feeds the Stop hook its JSON.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent_fixture.h"
#include "mcp/server.h"
#include "support/agent_host.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/files.h"

namespace qelt::agenttest {
namespace {

using testsupport::AgentHost;
using testsupport::ReadAll;
using testsupport::RunQelt;
using testsupport::WriteAll;

// Fixture for the tests below. It holds a seeded vault, a project directory and an agent host, and
// the CLI runs with the environment of that host. What `qelt` writes for a client therefore lands
// where the host, and the path checks on host.home() and host.tmp(), look for it. The state lasts
// for one test, so steps within a test build on each other while tests do not.
class Onboarding : public ::testing::Test {
 protected:
  // The skip returns from SetUp before the vault is seeded, and googletest then does not run the
  // test body. A machine that lacks something the host needs reports a skip with the reason, not a
  // failure.
  void SetUp() override {
    if (!host.available()) GTEST_SKIP() << host.missing();
    Seed(vault);
  }

  // Runs the CLI to its end and returns the exit code and both output streams. Leaving `in` out is
  // not the same as passing "": the Stop hook test uses the empty string as real, empty input.
  testsupport::RunResult qelt(std::vector<std::string> args, std::optional<std::string> in = std::nullopt) {
    return RunQelt({.args = std::move(args), .env = host.env(), .stdin_data = std::move(in)});
  }

  // Session hooks go into this file in the project, apart from the MCP registration in .mcp.json.
  // That is why tests check and remove the two separately.
  std::string settings() const { return project.Path(".claude/settings.json"); }

  AgentHost host;
  // The project is a TempVault only for its temporary directory and path helpers; Seed is called
  // on `vault` alone.
  TempVault vault, project;
};

// Each client goes through install, a repeated install and a removal, on one shared vault and
// project. A removal that left something behind would therefore also disturb the clients after it.
TEST_F(Onboarding, InstallEveryClientThenRemove) {
  // The registered command is compared as a string, so the path has to be absolute and free of
  // symbolic links, as canonical() makes it.
  const std::string bin = std::filesystem::canonical(testsupport::QeltBinary()).string();
  struct Case {
    std::string client, file;
  };
  // claude-code and vscode keep their registration in the project, while the other four keep it
  // under the home directory. Codex uses TOML and the others JSON, a difference that host.Server
  // covers for the checks below.
  const std::vector<Case> cases = {
      {"claude-code", project.Path(".mcp.json")},
      {"claude-desktop", host.home() + "/.config/Claude/claude_desktop_config.json"},
      {"cursor", host.home() + "/.cursor/mcp.json"},
      {"vscode", project.Path(".vscode/mcp.json")},
      {"windsurf", host.home() + "/.codeium/windsurf/mcp_config.json"},
      {"codex", host.home() + "/.codex/config.toml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    auto r = qelt({"install", vault.root(), "--client", c.client, "--dir", project.root()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::string want = "Setting up Qelt for " + c.client + "...\n";
    // Only claude-code gets session hooks and a welcome. The text for the other clients must say
    // so, and must not promise automatic onboarding.
    if (c.client == "claude-code") {
      want += "  + registered the Qelt MCP server in " + c.file + "\n" +
              "  + SessionStart -> qelt orient (the agent reads the vault at session start)\n"
              "  + indexed the vault (4 notes)\n"
              "  + armed the first-run welcome\n"
              "\nDone. Start a new agent session (or reconnect the MCP server) and Qelt will\n"
              "greet you and finish onboarding automatically, no commands needed.\n";
    } else {
      want += "  + registered the Qelt MCP server for " + c.client + " in " + c.file + "\n" +
              "  + indexed the vault (4 notes)\n"
              "\nDone. Restart " + c.client + " so it loads the MCP server.\n"
              "Note: the auto-onboard + write-back hooks are Claude Code only. Here the agent\n"
              "uses Qelt via the MCP server's instructions, just ask it to use Qelt, or run\n"
              "`qelt hooks install` if you also use Claude Code in this project.\n";
    }
    EXPECT_EQ(r.out, want);

    auto seen = host.Server(c.client, project.root());
    // This has to stop the test for a failed start, because the fields read next come from the
    // running server and its registration.
    ASSERT_FALSE(seen.contains("host_error")) << seen;
    EXPECT_EQ(seen["command"], bin);
    EXPECT_EQ(seen["args"], nlohmann::json({"mcp", "--vault", vault.root(), "--watch"}));
    // Reading an absent key of a non-const json object yields null, which equals json(). So vscode
    // must have "stdio" here, and the other clients must have no type at all.
    EXPECT_EQ(seen["type"], c.client == "vscode" ? nlohmann::json("stdio") : nlohmann::json());
    // The exact number of tools the server offers; adding or dropping one means changing it here
    // too.
    EXPECT_EQ(seen["tools"].size(), 17u);

    // Taken before the second install so that the comparison below covers every byte, including
    // formatting and key order, and not just the parsed content.
    const std::string before = ReadAll(c.file);
    r = qelt({"install", vault.root(), "--client", c.client, "--dir", project.root()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    if (c.client == "claude-code") {
      EXPECT_NE(r.out.find("  . MCP server already present in " + c.file + "\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("  . session hooks already in " + settings() + "\n"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find("  . MCP server already registered for " + c.client + " in " + c.file + "\n"),
                std::string::npos)
          << r.out;
    }
    EXPECT_EQ(ReadAll(c.file), before);

    r = qelt({"install", vault.root(), "--client", c.client, "--dir", project.root(), "--remove"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The tests in this file use this form wherever the rest of the output may vary.
    EXPECT_EQ(r.out.rfind("Removing Qelt from " + c.client + "...\n  - removed the Qelt MCP server from " + c.file +
                              "\n",
                          0),
              0u)
        << r.out;
    // Install printed a single SessionStart line, yet two hooks are counted here. The count is of
    // entries in the settings file, not of lines shown to the user.
    if (c.client == "claude-code") {
      EXPECT_NE(r.out.find("  - removed 2 qelt session hook(s) from " + settings() + "\n"), std::string::npos);
    }
    EXPECT_NE(r.out.find("\nDone. Restart the client so it drops the server.\n"), std::string::npos);
    // The files held nothing but what install wrote: the removal leaves none behind.
    EXPECT_FALSE(testsupport::Exists(c.file)) << c.client;
    if (c.client == "claude-code") {
      EXPECT_FALSE(testsupport::Exists(settings()));
    }
  }

  // The heading goes to standard output before the client name is checked, so it appears even for
  // a name that is then refused on standard error.
  auto r = qelt({"install", vault.root(), "--client", "nope", "--dir", project.root()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Setting up Qelt for nope...\n");
  EXPECT_EQ(r.err,
            "Error: unknown client \"nope\" (use one of: claude-code, claude-desktop, cursor, vscode, windsurf, "
            "codex)\n");
}

// Install leaves a marker file, the first session start shows the welcome and removes the marker,
// and later starts show the orientation alone.
TEST_F(Onboarding, FirstSessionIsWelcomedOnce) {
  // Without --client the install is the one for claude-code, the client that gets session hooks.
  auto r = qelt({"install", vault.root(), "--dir", project.root()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string marker = vault.Path(".qelt/onboard");
  EXPECT_EQ(ReadAll(marker), "1");
  // Owner read and write only, whatever the umask of the user who ran install.
  EXPECT_EQ(testsupport::PermOf(marker), 0600u);

  auto first = host.SessionStart(project.root());
  // One start must give exactly one run, although install stores two hook entries; a second run
  // would put the same text into the context twice.
  ASSERT_EQ(first["runs"].size(), 1u) << first;
  const std::string ctx = first["runs"][0]["additionalContext"];
  const std::string welcomeHead = "# First Qelt session - onboard the user now\n";
  ASSERT_EQ(ctx.rfind(welcomeHead, 0), 0u) << ctx;
  const std::string orientHead = "# Your knowledge vault (read this first)\n";
  // The welcome fills bytes 0 to 841, so its closing rule "\n---\n" sits at 837 to 841 and the
  // orientation begins at 842. Rewording the welcome moves this offset, which is used three times
  // in this test.
  ASSERT_EQ(ctx.find(orientHead), 842u) << "the welcome is 842 bytes, then the orientation";
  EXPECT_EQ(ctx.substr(842 - 5, 5), "\n---\n");
  // Removing the marker is what makes the welcome appear once; a marker that stayed would greet
  // the user in every session.
  EXPECT_FALSE(testsupport::Exists(marker));
  EXPECT_EQ(first["runs"][0]["stderr"], "");

  auto next = host.SessionStart(project.root(), "resume");
  ASSERT_EQ(next["runs"].size(), 1u);
  const std::string ctx2 = next["runs"][0]["additionalContext"];
  EXPECT_EQ(ctx2.rfind(orientHead, 0), 0u) << ctx2;
  // The orientation after the welcome must be byte for byte what a later session gets, so the
  // welcome is put in front and changes nothing behind it.
  EXPECT_EQ(ctx2, ctx.substr(842));
  // The hook output is compact JSON with the HTML-sensitive characters escaped and one newline.
  const std::string raw = next["runs"][0]["stdout"];
  EXPECT_EQ(raw.rfind("{\"hookSpecificOutput\":{\"additionalContext\":\"# Your knowledge vault", 0), 0u);
  // The tail is 35 bytes long: 3 for `","`, 13 for hookEventName, 3 for `":"`, 12 for
  // SessionStart, 3 for `"}}` and 1 for the line break. Anything printed after the JSON would
  // shift it.
  EXPECT_EQ(raw.substr(raw.size() - 35), "\",\"hookEventName\":\"SessionStart\"}}\n");
  EXPECT_EQ(raw.find('<'), std::string::npos);

  // The imported issue's title, outside text, is no entry point; the vault's own notes are.
  EXPECT_NE(ctx2.find("- Use SQLite for the index (decisions/use-sqlite.md) [2 links]\n"), std::string::npos) << ctx2;
  EXPECT_EQ(ctx2.find("Index lock contention"), std::string::npos) << ctx2;
}

TEST_F(Onboarding, HookCommandsSurviveAHostilePath) {
  // A vault path with a blank, a quote, $HOME and a backquote: the hook must run orient on exactly
  // this folder and nothing else.
  const std::string odd = vault.Path("it's $HOME `touch pwned`");
  // The folder exists but is never indexed. Orient then answers with the "not indexed yet" text,
  // which names the folder it was given and so shows whether the path came through the shell
  // unchanged.
  std::filesystem::create_directories(odd);
  auto r = qelt({"hooks", "install", odd, "--dir", project.root()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto start = host.SessionStart(project.root());
  ASSERT_EQ(start["runs"].size(), 1u) << start;
  const std::string ctx = start["runs"][0]["additionalContext"];
  EXPECT_EQ(ctx.rfind("# Your knowledge vault (not indexed yet)\n\nA knowledge vault is wired up for " + odd + ", ", 0),
            0u)
      << ctx << start;
  // Had the shell run the part in backquotes, `touch pwned` would have left this file in its
  // working directory; the project and the vault are both checked.
  EXPECT_FALSE(testsupport::Exists(project.Path("pwned")));
  EXPECT_FALSE(testsupport::Exists(vault.Path("pwned")));
}

TEST_F(Onboarding, InstallBesideALiveOwnerLeavesTheIndexToIt) {
  // A running watcher keeps the index: install wires the agent, says who keeps the index, and
  // succeeds; nothing tells the user their index is broken.
  auto w = testsupport::ChildProcess::Start({.args = {"watch", vault.root(), "--reconcile", "0"}, .env = host.env()});
  ASSERT_TRUE(w);
  // Waiting for the startup line ensures that the watcher is up before install begins. Without it,
  // the two processes could race for the index and the outcome would depend on timing.
  ASSERT_TRUE(w->WaitForStdout("(startup)\n", std::chrono::seconds(20))) << w->Stdout() << w->Stderr();
  auto r = qelt({"install", vault.root(), "--dir", project.root()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("  + registered the Qelt MCP server in "), std::string::npos) << r.out;
  // The message must name the process that was started here, so a stale or wrong pid fails the
  // check.
  EXPECT_NE(r.out.find("\n  . the index is kept by qelt watch (pid " + std::to_string(w->pid())), std::string::npos)
      << r.out;
  // The notice about the owner does not replace the summary: the "indexed the vault" line still
  // has to follow directly after it.
  EXPECT_NE(r.out.find(", which indexes this vault; left it to that process\n  + indexed the vault ("),
            std::string::npos)
      << r.out;
  // The welcome is armed even though install did not keep the index itself, because the index is
  // there for the next session to use.
  EXPECT_NE(r.out.find("  + armed the first-run welcome\n\nDone."), std::string::npos) << r.out;
  EXPECT_TRUE(testsupport::Exists(vault.Path(".qelt/onboard")));
  EXPECT_TRUE(testsupport::Exists(project.Path(".mcp.json")));
  w->Signal(SIGTERM);
  // SIGTERM is an orderly stop for the watcher, so it must exit with 0 and not die from the
  // signal.
  EXPECT_EQ(w->Wait(std::chrono::seconds(20)), 0);
}

TEST_F(Onboarding, InstallStopsWithTheRepairWhenTheIndexCannotBeBuilt) {
  // A file where the index folder should be: the wiring stays, the welcome is not armed, and the
  // error names what to check and what to run.
  TempVault broken;
  broken.Write("a.md", "---\nid: a\ntitle: A\n---\nbody\n");
  // A regular file with this name means that the directory cannot be created, so the build fails
  // whatever the notes contain.
  broken.Write(".qelt", "not a folder");
  auto r = qelt({"install", broken.root(), "--dir", project.root()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("  + registered the Qelt MCP server in "), std::string::npos) << r.out;
  // Looks for the bare word, so any line that speaks of an armed welcome fails the test, whatever
  // its wording.
  EXPECT_EQ(r.out.find("armed"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.rfind("Error: the agent is wired up, but the index for " + broken.root() +
                            " could not be built, so do NOT restart your agent yet: it would start against an index "
                            "that cannot open.\n",
                        0),
            0u)
      << r.err;
  // Only the start of the cause line is compared; the text after it is left open.
  EXPECT_NE(r.err.find("\n  then run: qelt index " + broken.root() + "\n  cause: "), std::string::npos) << r.err;
}

// One chain on a single settings file: dry run, install, repeat, upgrade with --extract,
// uninstall, uninstall with nothing left, and install --remove. Each step relies on the file as
// the step before left it, so the order matters.
TEST_F(Onboarding, HooksInstallUninstallCommands) {
  auto r = qelt({"hooks", "install", vault.root(), "--dir", project.root(), "--dry-run"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("# dry run: would write " + settings() + "\n\n{\n  \"hooks\": {\n", 0), 0u) << r.out;
  // The dry run prints the target path and the JSON but must not create the file.
  EXPECT_FALSE(testsupport::Exists(settings()));

  r = qelt({"hooks", "install", vault.root(), "--dir", project.root()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "installed into " + settings() +
                       ":\n"
                       "  + SessionStart -> qelt orient (the agent reads the vault at session start)\n"
                       "  + Stop -> qelt hooks stop-check (nudges write-back once before finishing)\n"
                       "\nRun /hooks in Claude Code to verify, then start a new session.\n");
  const std::string text = ReadAll(settings());
  // The inode is recorded because equal content alone would not show that the file was left alone.
  // Writing a new file and renaming it over the old one keeps the bytes but changes the inode.
  struct stat before {};
  ::stat(settings().c_str(), &before);
  r = qelt({"hooks", "install", vault.root(), "--dir", project.root()});
  EXPECT_EQ(r.out, "qelt hooks already installed (nothing to do).\n");
  struct stat after {};
  ::stat(settings().c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(ReadAll(settings()), text);

  r = qelt({"hooks", "install", vault.root(), "--dir", project.root(), "--extract"});
  // Only the Stop hook is reported, as the SessionStart entries are already in place. The upgrade
  // changes the existing Stop entry and does not add a second one, which would make the agent run
  // both.
  EXPECT_EQ(r.out, "installed into " + settings() +
                       ":\n"
                       "  + Stop -> qelt hooks stop-check --extract (upgraded the existing write-back nudge to also "
                       "auto-extract review candidates)\n"
                       "\nRun /hooks in Claude Code to verify, then start a new session.\n");
  // The command is stored inside a JSON string, so the quotes around the vault path appear in the
  // file with a backslash before each.
  EXPECT_NE(ReadAll(settings()).find("hooks stop-check --vault \\\"" + vault.root() + "\\\" --extract"),
            std::string::npos);

  // Uninstall; with Qelt still registered for the project, the hint names that file.
  std::string cfg;
  // A minimal registration written by hand, as this test never ran a full install. It is what
  // triggers the "still registered" hint in the uninstall output.
  WriteAll(project.Path(".mcp.json"), R"({"mcpServers":{"qelt":{"command":"qelt"}}})");
  r = qelt({"hooks", "uninstall", "--dir", project.root()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Three entries are removed: the two session start entries that a plain install also has, and
  // the Stop entry. The count is still three after the --extract upgrade.
  EXPECT_EQ(r.out, "removed 3 qelt hook(s) from " + settings() + "\nstill registered: the Qelt MCP server in " +
                       project.Path(".mcp.json") +
                       ".\nSession hooks and the MCP registration are separate files. Run `qelt install --remove`\n"
                       "to drop it (add --client <name> for claude-desktop, cursor, vscode, windsurf or codex).\n");
  EXPECT_FALSE(testsupport::Exists(settings())) << "it held only Qelt's hooks";

  // Uninstalling when there is no settings file is an error with exit code 1. The same situation
  // under `install --remove` below is only a note with exit code 0, since the hooks are just one
  // part of what that command takes away.
  r = qelt({"hooks", "uninstall", "--dir", project.root()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: no settings at " + settings() + "\n");
  r = qelt({"install", vault.root(), "--dir", project.root(), "--remove"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("  . no session hooks to remove (no settings at " + settings() + ")\n"), std::string::npos)
      << r.out;
}

// The nudge depends on two things: whether the transcript shows a call that writes to the vault,
// and whether a marker file for the session already exists in the temporary directory.
TEST_F(Onboarding, StopHookNudgesOncePerSession) {
  auto r = qelt({"hooks", "install", vault.root(), "--dir", project.root()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string transcript = project.Path("t.jsonl");
  // qelt_search only reads, so this session used Qelt but recorded nothing and is due for a nudge.
  WriteAll(transcript, "{\"type\":\"user\",\"text\":\"hi\"}\n{\"tool\":\"qelt_search\"}\n");

  auto stop = host.Stop(project.root(), "s/1.x", transcript);
  ASSERT_EQ(stop["runs"].size(), 1u) << stop;
  auto run = stop["runs"][0];
  // The block is expressed through the JSON on standard output, so the exit code stays 0 and
  // standard error stays empty.
  EXPECT_EQ(run["code"], 0);
  EXPECT_EQ(run["stderr"], "");
  EXPECT_EQ(run["decision"], "block");
  EXPECT_EQ(run["reason"], "Qelt: record what you learned before finishing (keeps the next session smart).");
  EXPECT_EQ(run["stdout"],
            "{\"decision\":\"block\",\"hookSpecificOutput\":{\"additionalContext\":\"Before you finish: if this "
            "session produced any non-obvious decision, gotcha, or post-mortem, call qelt_append_note (type "
            "decision|gotcha|post-mortem with a one-line do/dont/why), or qelt_write_entity for a new "
            "system/tool/concept, so the next agent inherits it. If there is genuinely nothing worth recording, you "
            "may stop.\",\"hookEventName\":\"Stop\"},\"reason\":\"Qelt: record what you learned before finishing "
            "(keeps the next session smart).\"}\n");
  // The session id becomes part of a file name, so "s/1.x" turns into "s-1-x". Unchanged, the
  // slash would point into a subdirectory.
  EXPECT_EQ(ReadAll(host.tmp() + "/qelt-stop-s-1-x"), "1");

  // The marker from the first stop silences this one. Without it the agent would be held back at
  // every attempt to finish.
  stop = host.Stop(project.root(), "s/1.x", transcript);
  EXPECT_EQ(stop["runs"][0]["stdout"], "");
  EXPECT_EQ(stop["runs"][0]["code"], 0);

  // A session that wrote back is never nudged.
  WriteAll(transcript, "{\"type\":\"tool_use\",\"name\":\"qelt_append_note\"}\n");
  // A new session id is needed: "s/1.x" already has its marker and would stay silent whatever the
  // transcript says.
  stop = host.Stop(project.root(), "s2", transcript);
  EXPECT_EQ(stop["runs"][0]["stdout"], "");
  // No nudge was given, so no marker is written either.
  EXPECT_FALSE(testsupport::Exists(host.tmp() + "/qelt-stop-s2"));

  // Input that is not JSON: the session is "default", nudged once.
  r = qelt({"hooks", "stop-check"}, "not json");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("{\"decision\":\"block\"", 0), 0u);
  EXPECT_TRUE(testsupport::Exists(host.tmp() + "/qelt-stop-default"));
  // Empty input falls back to the same "default" session, and its marker from the call above keeps
  // this one silent.
  r = qelt({"hooks", "stop-check"}, "");
  EXPECT_EQ(r.out, "");
}

// Three stops of one session: the first nudges, the second starts the extraction in the
// background, and the third does nothing.
TEST_F(Onboarding, StopHookStartsOneExtractionOnALaterStop) {
  auto r = qelt({"hooks", "install", vault.root(), "--dir", project.root(), "--extract"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  vault.MakeQeltDir();
  const std::string log = vault.Path(".qelt/extract.log");
  // An earlier line and wide permissions are set up on purpose. They show later that the hook
  // appends to an existing log and narrows its mode from 0644 to 0600.
  WriteAll(log, "earlier\n");
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  const std::string transcript = project.Path("-t.jsonl");  // begins with "-": still no flag
  WriteAll(transcript, "{\"type\":\"user\"}\n");

  auto stop = host.Stop(project.root(), "ex1", transcript);
  EXPECT_EQ(stop["runs"][0]["decision"], "block") << stop;
  // The nudge comes first because the agent may still write back by itself, so this stop must not
  // start an extraction yet.
  EXPECT_FALSE(testsupport::Exists(host.tmp() + "/qelt-extracted-ex1"));

  stop = host.Stop(project.root(), "ex1", transcript);
  EXPECT_EQ(stop["runs"][0]["stdout"], "");
  EXPECT_EQ(stop["runs"][0]["stderr"], "");
  EXPECT_EQ(stop["runs"][0]["code"], 0);
  // This marker is separate from the nudge marker, as a session passes through both stages. It is
  // read without waiting, so the hook has to write it before it returns.
  EXPECT_EQ(ReadAll(host.tmp() + "/qelt-extracted-ex1"), "1");
  EXPECT_EQ(testsupport::PermOf(log), 0600u);
  // The detached child writes into the log (here the curator model is not configured, so its error
  // line); the line is whole once it ends in a line break.
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        // The old content already ends in a line break, so ends_with alone would hold at once. The
        // size must also exceed the 8 bytes of "earlier\n".
        const std::string text = ReadAll(log);
        return text.size() > std::string("earlier\n").size() && text.ends_with("\n");
      },
      std::chrono::seconds(10)))
      << ReadAll(log);
  EXPECT_EQ(ReadAll(log).rfind("earlier\n", 0), 0u);

  // Taken after the child has written its line, so that the third stop is compared with a settled
  // log.
  const std::string logged = ReadAll(log);
  stop = host.Stop(project.root(), "ex1", transcript);
  EXPECT_EQ(stop["runs"][0]["stdout"], "");
  EXPECT_EQ(ReadAll(log), logged) << "no second extraction";
}

// Drives qelt_setup_hooks through the registered server. The calls run in the order of the array
// on one project, so each result depends on the calls before it.
TEST_F(Onboarding, SetupHooksToolOverStdio) {
  // A project with the registration but without hooks.
  auto r = qelt({"install", vault.root(), "--dir", project.root()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Removes the hooks but keeps .mcp.json, which the host needs in order to find and start the
  // server.
  ASSERT_EQ(qelt({"hooks", "uninstall", "--dir", project.root()}).exit_code, 0);

  // The project path is pasted into the JSON text without escaping, so it must not contain a quote
  // or a backslash.
  const nlohmann::json calls = nlohmann::json::parse(R"([
    {"name": "qelt_setup_hooks", "arguments": {"project_dir": ")" + project.root() + R"("}},
    {"name": "qelt_setup_hooks", "arguments": {"action": "install", "project_dir": ")" + project.root() +
                                                     R"(", "dry_run": true}},
    {"name": "qelt_setup_hooks", "arguments": {"action": "install", "project_dir": ")" + project.root() + R"("}},
    {"name": "qelt_setup_hooks", "arguments": {"action": "install", "project_dir": ")" + project.root() + R"("}},
    {"name": "qelt_setup_hooks", "arguments": {"action": "uninstall", "project_dir": ")" + project.root() + R"("}},
    {"name": "qelt_setup_hooks", "arguments": {"action": "install", "project_dir": ")" + project.Path("missing") +
                                                     R"("}},
    {"name": "qelt_setup_hooks", "arguments": {"action": "Install", "project_dir": ")" + project.root() + R"("}}
  ])");
  auto seen = host.Server("claude-code", project.root(), calls);
  ASSERT_FALSE(seen.contains("host_error")) << seen;
  ASSERT_EQ(seen["calls"].size(), 7u) << seen;

  auto status = seen["calls"][0]["result"];
  std::vector<std::string> keys;
  // nlohmann::json keeps object keys sorted, so the expected list is alphabetical and says nothing
  // about the order in which the server sent them.
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"clarify", "how_to_apply", "project_dir", "questions_to_ask_the_user",
                                            "status", "vault", "what_it_does", "why"}));
  // The first call carries no action and is answered as a status request. All three flags are
  // false because the hooks were uninstalled above.
  EXPECT_EQ(status["status"], (nlohmann::json{{"settings_path", settings()},
                                              {"installed", false},
                                              {"read_hook", false},
                                              {"write_hook", false}}));
  EXPECT_EQ(status["vault"], vault.root());
  EXPECT_EQ(status["questions_to_ask_the_user"][2],
            "Is " + project.root() + " the right project directory? Its .claude/settings.json will be edited.");

  auto dry = seen["calls"][1]["result"];
  EXPECT_EQ(dry["dry_run"], true);
  // "added" has 2 elements, while the uninstall further down removes 3 hooks: the two numbers
  // count different things, as in the command line output.
  EXPECT_EQ(dry["added"].size(), 2u);
  EXPECT_EQ(dry["preview"].get<std::string>().rfind("{\n  \"hooks\": {", 0), 0u) << dry;
  auto installed = seen["calls"][2]["result"];
  EXPECT_EQ(installed["installed"], true);
  EXPECT_EQ(installed["next"],
            "Tell the user to run /hooks in Claude Code to verify, then restart the session for it to take effect.");
  EXPECT_EQ(installed["settings_path"], settings());
  auto again = seen["calls"][3]["result"];
  EXPECT_EQ(again["note"], "already installed; nothing to do");
  // With nothing to add the field is null, not an empty array, so a reader of the result has to
  // accept both forms.
  EXPECT_TRUE(again["added"].is_null());
  auto removed = seen["calls"][4]["result"];
  EXPECT_EQ(removed["removed"], 3);
  EXPECT_EQ(removed["still_registered"], project.Path(".mcp.json"));
  EXPECT_NE(removed["tell_the_user"].get<std::string>().find("qelt install --remove"), std::string::npos);
  // A refused call carries a code and a message in place of a result. -32602 is the JSON-RPC code
  // for invalid parameters.
  EXPECT_EQ(seen["calls"][5]["code"], -32602);
  EXPECT_NE(seen["calls"][5]["message"].get<std::string>().find("project_dir must be an existing directory"),
            std::string::npos);
  // Actions match exactly, and one outside the set is refused rather than read as status.
  EXPECT_EQ(seen["calls"][6]["code"], -32602) << seen["calls"][6];
  EXPECT_NE(seen["calls"][6]["message"].get<std::string>().find(
                "argument \"action\" must be one of status, install, uninstall; got \"Install\""),
            std::string::npos)
      << seen["calls"][6];
  // The uninstall removed the file, and the two refused install calls after it must not have
  // brought it back.
  EXPECT_FALSE(testsupport::Exists(settings())) << "it held only Qelt's hooks";
}

// Runs without the fixture, because the request goes straight into the server object in this
// process and needs neither an agent client nor a transport.
TEST(SetupHooksTool, RefusesCallersThatAreNotLocal) {
  TempVault v, project;
  Seed(v);
  auto s = mcp::Server::NewOwningServer(v.root(), "qelt mcp");
  ASSERT_TRUE(s) << s.error().Message();
  // Both a reading and a writing action are tried: the refusal depends on the caller, not on what
  // the action would change.
  for (const std::string action : {"status", "install"}) {
    mcp::Request req{"2.0", "1", "tools/call",
                     R"({"name":"qelt_setup_hooks","arguments":{"action":")" + action + R"(","project_dir":")" +
                         project.root() + R"("}})"};
    // localOperator = false marks the caller as one that did not come in over local stdio, which
    // is all the check has to go on here.
    mcp::Reply r = (*s)->dispatch(mcp::CallContext{.localOperator = false}, req);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Code, -32602);
    EXPECT_EQ(r.error->Message,
              "qelt_setup_hooks is only available on a local qelt install over stdio, not over a network transport");
  }
  EXPECT_FALSE(testsupport::Exists(project.Path(".claude")));
  (void)(*s)->Close();
}

TEST_F(Onboarding, InstallReportsAnEmptyOrIncompleteVault) {
  TempVault empty;
  // An empty vault is a valid start, so install succeeds and tells the user where to add notes.
  auto r = qelt({"install", empty.root(), "--dir", project.root(), "--client", "cursor"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  + indexed the vault (no notes yet: add markdown under " + empty.root() +
                       " and run `qelt index " + empty.root() + "`)\n"),
            std::string::npos)
      << r.out;

  // The unclosed bracket makes the front matter invalid YAML. The four seeded notes must still be
  // indexed, and only this one is counted as left out.
  vault.Write("broken.md", "---\nid: [unclosed\n---\nbody\n");
  r = qelt({"install", vault.root(), "--dir", project.root()});
  // The wiring is complete, yet the exit code is 1, so that scripts notice the incomplete index
  // too.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("  ! indexed the vault (4 notes, 1 NOT indexed and invisible to the agent; see above)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nThe agent is wired up, but your index is INCOMPLETE: the note(s) listed above\n"
                       "are not in the index, so the agent will not see them. Fix them and run:\n  qelt index " +
                       vault.root() + "\nThen start a new agent session and Qelt will finish onboarding.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("broken.md"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: 1 note(s) could not be indexed\n"), std::string::npos) << r.err;
  // An incomplete index can still be opened, so the welcome is armed. When the index cannot be
  // built at all, it is not.
  EXPECT_TRUE(testsupport::Exists(vault.Path(".qelt/onboard"))) << "armed all the same";
}

TEST_F(Onboarding, OrientListsTenEntryPointsAndTenChanges) {
  TempVault big;
  for (int i = 0; i < 12; i++) {
    // Starting at 10 keeps every id at two digits, so n10 to n21 sort the same way as text and as
    // numbers.
    const std::string id = "n" + std::to_string(10 + i);
    big.Write(id + ".md", "---\nid: " + id + "\ntitle: Title " + id + "\n---\nbody\n");
  }
  // The hub gets degree 2 and its two targets degree 1 each. Its title sorts after all the others,
  // so it can lead the list only by its degree.
  big.Write("hub.md", "---\nid: hub\ntitle: Zed hub\n---\n[[n10]] [[n11]]\n");
  ASSERT_EQ(qelt({"index", big.root()}).exit_code, 0);
  auto r = qelt({"orient", big.root()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const size_t from = r.out.find("## Entry points");
  const std::string entries = r.out.substr(from, r.out.find("## Changed") - from);
  std::string want = "## Entry points (most-connected notes)\n- Zed hub (hub.md) [2 links]\n";
  // Equal degrees in label order.
  want += "- Title n10 (n10.md) [1 links]\n- Title n11 (n11.md) [1 links]\n";
  // The hub and the two linked notes take three places, and n12 to n18 fill the other seven. n19
  // to n21 fall past the limit of ten.
  for (int i = 12; i < 19; i++) {
    want += "- Title n" + std::to_string(i) + " (n" + std::to_string(i) + ".md) [0 links]\n";
  }
  EXPECT_EQ(entries, want + "\n");
  const size_t changed = r.out.find("## Changed in the last 7 days\n");
  ASSERT_NE(changed, std::string::npos);
  const std::string section = r.out.substr(changed, r.out.find("## How to use it") - changed);
  // Twelve line breaks: one for the heading, ten for the entries and one for the blank line before
  // the next section. All 13 notes are new, so without the limit there would be more.
  EXPECT_EQ(std::count(section.begin(), section.end(), '\n'), 12) << section;
}

TEST_F(Onboarding, OrientWithoutAnIndexAndWithoutHook) {
  TempVault empty;
  auto r = qelt({"orient", "--vault", empty.root()});
  // A vault without an index is not an error here: the exit code is 0 and the advice goes to
  // standard output, where a session hook passes it on to the agent.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "# Your knowledge vault (not indexed yet)\n\nA knowledge vault is wired up for " + empty.root() +
                       ", but it has no index yet, so there is nothing to orient from and the qelt-* MCP tools will "
                       "return nothing.\n\nBuild it once, then start a new session:\n\n    qelt index " +
                       empty.root() +
                       "\n\nUntil then, treat an empty Qelt result as \"not indexed\", not as \"the vault knows nothing "
                       "about this\".\n");
  // Without --hook a pending welcome stays armed.
  ASSERT_EQ(qelt({"install", vault.root(), "--dir", project.root(), "--no-mcp"}).exit_code, 0);
  // Given both forms, the positional vault wins over --vault. The output is that of the indexed
  // vault, not the "not indexed yet" text of the empty one.
  r = qelt({"orient", vault.root(), "--vault", empty.root()});
  EXPECT_EQ(r.out.rfind("# Your knowledge vault (read this first)\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("## Changed in the last 7 days\n"), std::string::npos);
  EXPECT_TRUE(testsupport::Exists(vault.Path(".qelt/onboard")));
}

}  // namespace
}  // namespace qelt::agenttest
