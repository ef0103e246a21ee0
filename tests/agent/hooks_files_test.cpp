// The hooks module on real files: server registrations in the six clients' configuration files, the
// session hooks of a project's settings file, what survives every edit, and how failures leave the
// files.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hooks/hooks.h"
#include "hooks/json_file.h"
#include "hooks/stop_check.h"
#include "support/child_process.h"
#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_vault.h"

namespace qelt::agenttest {
namespace {

using testsupport::ReadAll;
using testsupport::TempVault;
using testsupport::WriteAll;

ino_t inodeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A configuration the user already had: other servers, permissions, and values whose encoding is
// easy to get wrong.
constexpr const char* kForeign = R"J({
  "mcpServers": {"other": {"command": "/usr/bin/other", "args": ["--x"], "env": {"K": "a<b&c"}}},
  "servers": {"other": {"type": "stdio", "command": "o"}},
  "permissions": {"allow": ["Bash(ls:*)"], "deny": []},
  "hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "echo pre"}]}]},
  "weird": "line\u2028sep <tag> & ünïcödé 日本",
  "ratio": 1.50,
  "big": 1234567890123456789012345,
  "precise": 0.1000000000000000000000001,
  "neg": -0.0,
  "nested": {"list": [1, 2.5, null, true, {"z": 1, "a": 2}]}
})J";

// jq's view of a file with the given paths deleted, for comparing values, not layout.
std::string jqView(const std::string& file, const std::string& filter = ".") {
  auto r = testsupport::RunQelt({.args = {"-S", filter, file}, .binary = "jq"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

class HooksFiles : public ::testing::Test {
 protected:
  void SetUp() override {}
  TempVault home, project;
  testsupport::ScopedEnv homeEnv{"HOME", home.root()};
  testsupport::ScopedEnv codexHomeEnv{"CODEX_HOME", nullptr};
  const std::string vault = "/srv/notes vault";
  const std::string bin = "/opt/qelt/bin/qelt";
};

TEST_F(HooksFiles, RegisterEveryJSONClientOnceAndRemoveAgain) {
  struct Case {
    std::string client, file, key;
  };
  const std::vector<Case> cases = {
      {"claude-code", project.Path(".mcp.json"), "mcpServers"},
      {"claude-desktop", home.Path(".config/Claude/claude_desktop_config.json"), "mcpServers"},
      {"cursor", home.Path(".cursor/mcp.json"), "mcpServers"},
      {"vscode", project.Path(".vscode/mcp.json"), "servers"},
      {"windsurf", home.Path(".codeium/windsurf/mcp_config.json"), "mcpServers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    std::string path;
    auto added = hooks::RegisterMCP(c.client, project.root(), vault, bin, path);
    ASSERT_TRUE(added) << added.error().Message();
    EXPECT_TRUE(*added);
    EXPECT_EQ(path, c.file);
    EXPECT_EQ(testsupport::PermOf(path), 0644u);
    auto j = nlohmann::json::parse(ReadAll(path));
    nlohmann::json want = {{"command", bin}, {"args", {"mcp", "--vault", vault, "--watch"}}};
    if (c.client == "vscode") want["type"] = "stdio";
    EXPECT_EQ(j, (nlohmann::json{{c.key, {{"qelt", want}}}}));

    const std::string before = ReadAll(path);
    const ino_t ino = inodeOf(path);
    added = hooks::RegisterMCP(c.client, project.root(), "/elsewhere", "/other/qelt", path);
    ASSERT_TRUE(added);
    EXPECT_FALSE(*added);
    EXPECT_EQ(ReadAll(path), before);
    EXPECT_EQ(inodeOf(path), ino) << "an unchanged file is not rewritten";

    auto reg = hooks::MCPRegistered(c.client, project.root(), path);
    ASSERT_TRUE(reg);
    EXPECT_TRUE(*reg);
    auto removed = hooks::UnregisterMCP(c.client, project.root(), path);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    // The file held nothing else: it goes, with the client's folder registration made for it.
    EXPECT_FALSE(testsupport::Exists(path));
    if (c.client != "claude-code") {
      EXPECT_FALSE(testsupport::Exists(std::filesystem::path(path).parent_path()));
    }
    removed = hooks::UnregisterMCP(c.client, project.root(), path);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);
  }
}

TEST_F(HooksFiles, UnknownClientNamesTheChoices) {
  std::string path = "stale";
  auto r = hooks::RegisterMCP("nope", project.root(), vault, bin, path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "unknown client \"nope\" (use one of: claude-code, claude-desktop, cursor, vscode, windsurf, codex)");
  EXPECT_EQ(path, "");
  EXPECT_FALSE(hooks::UnregisterMCP("Claude-Code", project.root(), path));
}

TEST_F(HooksFiles, ForeignValuesSurviveRegisterInstallUninstallRemove) {
  const std::string cfg = project.Path(".mcp.json");
  const std::string vs = project.Path(".vscode/mcp.json");
  const std::string settings = project.Path(".claude/settings.json");
  for (const auto& f : {cfg, vs, settings}) {
    std::filesystem::create_directories(std::filesystem::path(f).parent_path());
    WriteAll(f, kForeign);
  }
  const std::string seeded = jqView(cfg);
  std::string path;
  ASSERT_TRUE(hooks::RegisterMCP("claude-code", project.root(), vault, bin, path));
  ASSERT_TRUE(hooks::RegisterMCP("vscode", project.root(), vault, bin, path));
  hooks::InstallResult res;
  ASSERT_TRUE(hooks::Install({.ProjectDir = project.root(), .Vault = vault, .Bin = bin, .EnforceWriteback = true},
                             res));
  EXPECT_EQ(res.Added.size(), 2u);

  EXPECT_EQ(jqView(cfg, "del(.mcpServers.qelt)"), seeded);
  EXPECT_EQ(jqView(vs, "del(.servers.qelt)"), seeded);
  EXPECT_EQ(jqView(settings, "del(.hooks.SessionStart) | del(.hooks.Stop)"), seeded);
  // The settings file is written afresh; jq reads numbers as doubles, so the exact values are
  // checked on the text itself.
  const std::string text = ReadAll(settings);
  EXPECT_NE(text.find("\"big\": 1234567890123456789012345,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"precise\": 0.1000000000000000000000001,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"ratio\": 1.5,"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("K": "a\u003cb\u0026c")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("weird": "line\u2028sep \u003ctag\u003e \u0026 ünïcödé 日本")"), std::string::npos) << text;
  // The client files keep every byte but the entry.
  for (const auto& f : {cfg, vs}) {
    const std::string edited = ReadAll(f);
    EXPECT_NE(edited.find("\"ratio\": 1.50,\n  \"big\": 1234567890123456789012345,"), std::string::npos) << edited;
  }

  auto n = hooks::Uninstall(project.root(), path);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(jqView(settings), seeded);
  ASSERT_TRUE(hooks::UnregisterMCP("claude-code", project.root(), path));
  ASSERT_TRUE(hooks::UnregisterMCP("vscode", project.root(), path));
  EXPECT_EQ(ReadAll(cfg), kForeign);
  EXPECT_EQ(ReadAll(vs), kForeign);
}

TEST_F(HooksFiles, FilesThatDoNotParseOrReadAreLeftAlone) {
  const std::string cfg = home.Path(".cursor/mcp.json");
  const std::string settings = project.Path(".claude/settings.json");
  std::filesystem::create_directories(home.Path(".cursor"));
  std::filesystem::create_directories(project.Path(".claude"));
  struct Case {
    std::string name, text;
    bool settingsToo;  // the settings file takes neither comments, trailing commas nor an empty file
    bool clientToo;    // a client's file may hold comments and trailing commas, and be empty
  };
  const std::vector<Case> cases = {
      {"comment", "{\n  // mine\n  \"a\": 1\n}\n", true, false},
      {"trailing comma", "{\"a\": 1,}\n", true, false},
      {"array", "[1, 2]\n", true, true},
      {"empty", "", true, false},
      {"missing value", "{\"a\": }\n", true, true},
      {"text after the object", "{\"a\": 1} x\n", true, true},
      {"comment never closed", "{\"a\": 1} /* x\n", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(settings, c.text);
    hooks::InstallResult res;
    auto st = hooks::Install({.ProjectDir = project.root(), .Vault = vault, .Bin = bin}, res);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind("existing " + settings + " is not valid JSON: ", 0), 0u)
        << st.error().Message();
    std::string path;
    EXPECT_FALSE(hooks::Uninstall(project.root(), path));
    hooks::HookStatus hs;
    EXPECT_FALSE(hooks::GetStatus(project.root(), hs));
    EXPECT_EQ(hs.SettingsPath, settings);
    EXPECT_EQ(ReadAll(settings), c.text);

    if (!c.clientToo) continue;
    WriteAll(cfg, c.text);
    auto r = hooks::RegisterMCP("cursor", project.root(), vault, bin, path);
    ASSERT_FALSE(r) << ReadAll(cfg);
    EXPECT_EQ(r.error().Message().rfind("existing " + cfg + " is not valid JSON: ", 0), 0u) << r.error().Message();
    EXPECT_EQ(path, cfg);
    EXPECT_FALSE(hooks::UnregisterMCP("cursor", project.root(), path));
    EXPECT_FALSE(hooks::MCPRegistered("cursor", project.root(), path));
    EXPECT_EQ(ReadAll(cfg), c.text);
  }

  // A file that cannot be read (here a folder where the file should be) fails with its read error.
  std::filesystem::remove(settings);
  std::filesystem::create_directories(settings);
  hooks::InstallResult res;
  auto st = hooks::Install({.ProjectDir = project.root(), .Vault = vault, .Bin = bin}, res);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("is a directory"), std::string::npos) << st.error().Message();
  EXPECT_TRUE(std::filesystem::is_directory(settings));
}

TEST_F(HooksFiles, AFailedWriteKeepsTheOldFile) {
  const std::string cfg = project.Path(".mcp.json");
  const std::string old = R"({"mcpServers": {"other": {"command": "o"}}, "pad": ")" + std::string(2000, 'x') + "\"}";
  WriteAll(cfg, old);
  std::string path;
  {
    testsupport::ScopedFileSizeLimit limit(1000);
    ASSERT_TRUE(limit.ok());
    auto r = hooks::RegisterMCP("claude-code", project.root(), vault, bin, path);
    ASSERT_FALSE(r);
  }
  EXPECT_EQ(ReadAll(cfg), old);
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(project.root())) {
    (void)e;
    entries++;
  }
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
}

TEST_F(HooksFiles, ALinkedFileIsReplacedAtItsTargetAndKeepsItsMode) {
  const std::string real = home.Path("dotfiles/mcp.json");
  std::filesystem::create_directories(home.Path("dotfiles"));
  WriteAll(real, R"({"mcpServers": {}})");
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  std::filesystem::create_directories(home.Path(".cursor"));
  std::filesystem::create_symlink("../dotfiles/mcp.json", home.Path(".cursor/mcp.json"));
  std::string path;
  ASSERT_TRUE(hooks::RegisterMCP("cursor", project.root(), vault, bin, path));
  EXPECT_TRUE(std::filesystem::is_symlink(home.Path(".cursor/mcp.json")));
  EXPECT_NE(ReadAll(real).find("\"qelt\""), std::string::npos);
  EXPECT_EQ(testsupport::PermOf(real), 0600u);
}

TEST_F(HooksFiles, ServersKeyHoldingAnotherValueIsReplaced) {
  WriteAll(project.Path(".mcp.json"), R"({"mcpServers": "broken", "keep": 1})");
  std::string path;
  ASSERT_TRUE(hooks::RegisterMCP("claude-code", project.root(), vault, bin, path));
  auto j = nlohmann::json::parse(ReadAll(path));
  EXPECT_EQ(j["keep"], 1);
  EXPECT_EQ(j["mcpServers"].size(), 1u);
  EXPECT_TRUE(j["mcpServers"].contains("qelt"));
}

TEST_F(HooksFiles, ProjectFolderIsCreatedPrivate) {
  const std::string dir = project.Path("new/deeper");
  std::string path;
  ASSERT_TRUE(hooks::RegisterMCP("vscode", dir, vault, bin, path));
  EXPECT_EQ(testsupport::PermOf(dir), 0700u);
  EXPECT_EQ(testsupport::PermOf(dir + "/.vscode"), 0700u);
}

TEST_F(HooksFiles, CodexTableIsAppendedAndCutOut) {
  const std::string cfg = home.Path(".codex/config.toml");
  std::filesystem::create_directories(home.Path(".codex"));
  const std::string seed = "model = \"o3\"\n\n[mcp_servers.other]\ncommand = \"other\"\n";
  WriteAll(cfg, seed);
  std::string path;
  auto added = hooks::RegisterMCP("codex", project.root(), "/v/it's \"q\"\\x", "/bin/qelt", path);
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_TRUE(*added);
  EXPECT_EQ(ReadAll(cfg), seed +
                              "\n[mcp_servers.qelt]\ncommand = \"/bin/qelt\"\n"
                              "args = [\"mcp\", \"--vault\", \"/v/it's \\\"q\\\"\\\\x\", \"--watch\"]\n");
  EXPECT_FALSE(*hooks::RegisterMCP("codex", project.root(), "/v", "/bin/qelt", path));

  // Removal takes the table, the blank line above it and its sub-tables (an env table the user added
  // would otherwise be left without its server); the blank line before the next table stays.
  WriteAll(cfg, ReadAll(cfg) + "[mcp_servers.qelt.env]\nK = \"v\"\n\n[after]\nx = 1\n");
  ASSERT_TRUE(*hooks::UnregisterMCP("codex", project.root(), path));
  EXPECT_EQ(ReadAll(cfg), seed + "\n[after]\nx = 1\n");

  // A mention in a comment is no registration, and nothing is taken out for it.
  WriteAll(cfg, "# see [mcp_servers.qelt] below\n");
  EXPECT_FALSE(*hooks::MCPRegistered("codex", project.root(), path));
  EXPECT_FALSE(*hooks::UnregisterMCP("codex", project.root(), path));
  ASSERT_TRUE(*hooks::RegisterMCP("codex", project.root(), "/v", "/bin/qelt", path));
  ASSERT_TRUE(*hooks::UnregisterMCP("codex", project.root(), path));
  EXPECT_EQ(ReadAll(cfg), "# see [mcp_servers.qelt] below\n");

  // The server written in another form is registered all the same: nothing is appended, which
  // would define the table twice.
  for (const std::string other :
       {"[mcp_servers.\"qelt\"]\ncommand = \"q\"\n", "[ mcp_servers . 'qelt' ]\ncommand = \"q\"\n",
        "[mcp_servers]\nqelt.command = \"q\"\n", "[mcp_servers]\nqelt = { command = \"q\" }\n",
        "mcp_servers.qelt.command = \"q\"\n", "mcp_servers = { qelt = { command = \"q\" } }\n"}) {
    SCOPED_TRACE(other);
    WriteAll(cfg, other);
    EXPECT_TRUE(*hooks::MCPRegistered("codex", project.root(), path));
    EXPECT_FALSE(*hooks::RegisterMCP("codex", project.root(), "/v", "/bin/qelt", path));
    EXPECT_EQ(ReadAll(cfg), other);
  }
  // A servers value written inline without Qelt cannot take a table beside it: refused, untouched.
  WriteAll(cfg, "mcp_servers = { other = { command = \"o\" } }\n");
  auto refused = hooks::RegisterMCP("codex", project.root(), "/v", "/bin/qelt", path);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("holds mcp_servers as one inline value"), std::string::npos);
  EXPECT_EQ(ReadAll(cfg), "mcp_servers = { other = { command = \"o\" } }\n");

  // A file that held only the table goes, and the folder registration made for it too.
  std::filesystem::remove_all(home.Path(".codex"));
  ASSERT_TRUE(*hooks::RegisterMCP("codex", project.root(), "/v", "/bin/qelt", path));
  ASSERT_TRUE(*hooks::UnregisterMCP("codex", project.root(), path));
  EXPECT_FALSE(testsupport::Exists(cfg));
  EXPECT_FALSE(testsupport::Exists(home.Path(".codex")));
}

// What a TOML reader makes of a file, as JSON (Python's tomllib, a reader of its own), or null when
// the file is not valid TOML.
nlohmann::json tomlView(const std::string& file) {
  auto r = testsupport::RunQelt(
      {.args = {"-c", "import json,sys,tomllib; print(json.dumps(tomllib.load(open(sys.argv[1],'rb'))))", file},
       .binary = "python3"});
  if (r.exit_code != 0) return nullptr;
  return nlohmann::json::parse(r.out, nullptr, false);
}

// Install then removal over a file that holds another server, comments and the owner's own layout:
// the entry is there in between, and afterwards every byte of the file is as it was.
TEST_F(HooksFiles, ClientFilesWithOtherServersAndCommentsComeBackByteForByte) {
  struct Seed {
    std::string name, text;
    bool strict;  // plain JSON (with comments): checked with a reader of its own too
  };
  auto seeds = [](const std::string& key) {
    return std::vector<Seed>{
        {"comments and four blanks",
         "{\n    // servers this machine runs\n    \"" + key +
             "\": {\n        \"other\": {\n            \"command\": \"node\",\n            \"args\": [\"server.js\"] "
             "// the local one\n        }\n    },\n    /* kept */\n    \"theme\": \"dark\"\n}\n",
         true},
        {"one line", "{\"" + key + "\":{\"other\":{\"command\":\"o\"}},\"x\":1}", true},
        {"trailing commas", "{\n  \"" + key + "\": {\n    \"other\": {\"command\": \"o\"},\n  },\n}\n", false},
        {"no servers yet", "{\n  // nothing registered yet\n  \"theme\": \"dark\"\n}\n", true},
        {"tabs and a server after a comment",
         "{\n\t\"" + key + "\": {\n\t\t\"a\": {\"command\": \"a\"}, // first\n\t\t\"b\": {\"command\": \"b\"}\n\t}\n}",
         true},
    };
  };
  const std::vector<std::pair<std::string, std::string>> clients = {
      {"claude-code", "mcpServers"}, {"claude-desktop", "mcpServers"}, {"cursor", "mcpServers"},
      {"vscode", "servers"},         {"windsurf", "mcpServers"}};
  for (const auto& [client, key] : clients) {
    for (const auto& seed : seeds(key)) {
      SCOPED_TRACE(client + ": " + seed.name);
      std::string path;
      ASSERT_TRUE(hooks::MCPRegistered(client, project.root(), path));  // learns the path
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      WriteAll(path, seed.text);
      auto added = hooks::RegisterMCP(client, project.root(), vault, bin, path);
      ASSERT_TRUE(added) << added.error().Message();
      ASSERT_TRUE(*added);
      const std::string installed = ReadAll(path);
      EXPECT_TRUE(*hooks::MCPRegistered(client, project.root(), path));
      if (seed.strict) {
        auto j = nlohmann::json::parse(installed, nullptr, false, /*ignore_comments=*/true);
        ASSERT_FALSE(j.is_discarded()) << installed;
        EXPECT_EQ(j[key]["qelt"]["command"], bin) << installed;
        EXPECT_EQ(j[key]["qelt"]["args"], nlohmann::json({"mcp", "--vault", vault, "--watch"})) << installed;
        auto before = nlohmann::json::parse(seed.text, nullptr, false, true);
        if (before.contains(key)) {
          for (const auto& [name, entry] : before[key].items()) EXPECT_EQ(j[key][name], entry) << installed;
        }
      }
      auto removed = hooks::UnregisterMCP(client, project.root(), path);
      ASSERT_TRUE(removed) << removed.error().Message();
      EXPECT_TRUE(*removed);
      EXPECT_EQ(ReadAll(path), seed.text) << "installed as:\n" << installed;
    }
  }

  // The codex file, in CODEX_HOME: the other server, comments and tables keep every byte, and the
  // file reads as TOML throughout.
  TempVault codexHome;
  testsupport::ScopedEnv codex("CODEX_HOME", codexHome.root());
  const std::string cfg = codexHome.Path("config.toml");
  const std::string seed =
      "# my codex settings\nmodel = \"o4\"\n\n[mcp_servers.other]\ncommand = \"other\"\nargs = [\n  \"x\", # one\n"
      "  \"y\",\n]\n\n# the fast profile\n[profiles.fast]\nmodel = \"mini\"\nnote = \"\"\"\n[not a table]\n\"\"\"";
  WriteAll(cfg, seed);
  std::string path;
  ASSERT_TRUE(*hooks::RegisterMCP("codex", project.root(), vault, bin, path));
  EXPECT_EQ(path, cfg);
  EXPECT_FALSE(testsupport::Exists(home.Path(".codex")));
  const nlohmann::json installed = tomlView(cfg);
  ASSERT_TRUE(installed.is_object()) << ReadAll(cfg);
  EXPECT_EQ(installed["mcp_servers"]["qelt"]["command"], bin);
  EXPECT_EQ(installed["mcp_servers"]["qelt"]["args"], nlohmann::json({"mcp", "--vault", vault, "--watch"}));
  EXPECT_EQ(installed["mcp_servers"]["other"]["args"], nlohmann::json({"x", "y"}));
  EXPECT_EQ(installed["profiles"]["fast"]["note"], "[not a table]\n");
  ASSERT_TRUE(*hooks::UnregisterMCP("codex", project.root(), path));
  // The seed ended without a line break; the entry was written after one, which stays.
  EXPECT_EQ(ReadAll(cfg), seed + "\n");
  EXPECT_TRUE(tomlView(cfg).is_object());

  // The same with an env table the user added to Qelt's server: no orphan table is left behind.
  ASSERT_TRUE(*hooks::RegisterMCP("codex", project.root(), vault, bin, path));
  WriteAll(cfg, ReadAll(cfg) + "\n[mcp_servers.qelt.env]\nQELT_CODE_ROOTS = \"/src\"\n");
  ASSERT_TRUE(tomlView(cfg).is_object());
  ASSERT_TRUE(*hooks::UnregisterMCP("codex", project.root(), path));
  EXPECT_EQ(ReadAll(cfg), seed + "\n");
  EXPECT_TRUE(tomlView(cfg).is_object());
}

// Uninstall takes out Qelt's hooks only: a hook the user put into the same group stays, with the
// group; a settings file that held nothing else goes, with its folder.
TEST_F(HooksFiles, UninstallKeepsAUsersHookInQeltsGroup) {
  const std::string settings = project.Path(".claude/settings.json");
  hooks::InstallResult res;
  ASSERT_TRUE(hooks::Install({.ProjectDir = project.root(), .Vault = vault, .Bin = bin, .EnforceWriteback = true},
                             res));
  auto j = nlohmann::json::parse(ReadAll(settings));
  j["hooks"]["SessionStart"][0]["hooks"].push_back({{"type", "command"}, {"command", "echo mine"}});
  WriteAll(settings, j.dump());
  std::string path;
  auto n = hooks::Uninstall(project.root(), path);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(nlohmann::json::parse(ReadAll(settings)),
            nlohmann::json::parse(R"({"hooks":{"SessionStart":[{"hooks":[{"command":"echo mine","type":"command"}],)"
                                  R"("matcher":"startup"}]}})"));

  std::filesystem::remove_all(project.Path(".claude"));
  ASSERT_TRUE(hooks::Install({.ProjectDir = project.root(), .Vault = vault, .Bin = bin, .EnforceWriteback = true},
                             res));
  n = hooks::Uninstall(project.root(), path);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
  EXPECT_FALSE(testsupport::Exists(project.Path(".claude")));
}

TEST_F(HooksFiles, InstallAddsOnceUpgradesAndPreviews) {
  const std::string settings = project.Path(".claude/settings.json");
  hooks::InstallResult res;
  // A dry run writes nothing, also when there is nothing to add.
  ASSERT_TRUE(hooks::Install({.ProjectDir = project.root(), .Vault = vault, .Bin = bin, .DryRun = true}, res));
  EXPECT_FALSE(testsupport::Exists(settings));
  EXPECT_EQ(res.Added.size(), 1u);
  EXPECT_EQ(res.Preview.back(), '}');

  ASSERT_TRUE(hooks::Install({.ProjectDir = project.root(), .Vault = vault, .Bin = bin, .EnforceWriteback = true},
                             res));
  ASSERT_EQ(res.Added.size(), 2u);
  EXPECT_EQ(res.Added[0], "SessionStart -> qelt orient (the agent reads the vault at session start)");
  EXPECT_EQ(res.Added[1], "Stop -> qelt hooks stop-check (nudges write-back once before finishing)");
  EXPECT_EQ(testsupport::PermOf(project.Path(".claude")), 0700u);
  const std::string first = ReadAll(settings);
  auto j = nlohmann::json::parse(first);
  const std::string orient = "\"/opt/qelt/bin/qelt\" orient --hook --vault \"/srv/notes vault\"";
  EXPECT_EQ(j["hooks"]["SessionStart"],
            nlohmann::json::parse(R"([{"hooks":[{"command":)" + nlohmann::json(orient).dump() +
                                  R"(,"type":"command"}],"matcher":"startup"},{"hooks":[{"command":)" +
                                  nlohmann::json(orient).dump() + R"(,"type":"command"}],"matcher":"resume"}])"));
  EXPECT_EQ(j["hooks"]["Stop"][0]["hooks"][0]["command"], "\"/opt/qelt/bin/qelt\" hooks stop-check");
  EXPECT_FALSE(j["hooks"]["Stop"][0].contains("matcher"));

  // Again, and for another vault: nothing added, the file not rewritten.
  const ino_t ino = inodeOf(settings);
  ASSERT_TRUE(hooks::Install(
      {.ProjectDir = project.root(), .Vault = "/other", .Bin = bin, .EnforceWriteback = true}, res));
  EXPECT_TRUE(res.Added.empty());
  EXPECT_EQ(inodeOf(settings), ino);
  EXPECT_EQ(ReadAll(settings), first);

  // AutoExtract upgrades the existing Stop command in place.
  ASSERT_TRUE(hooks::Install({.ProjectDir = project.root(), .Vault = vault, .Bin = bin, .AutoExtract = true}, res));
  ASSERT_EQ(res.Added.size(), 1u);
  EXPECT_EQ(res.Added[0],
            "Stop -> qelt hooks stop-check --extract (upgraded the existing write-back nudge to also auto-extract "
            "review candidates)");
  j = nlohmann::json::parse(ReadAll(settings));
  EXPECT_EQ(j["hooks"]["Stop"].size(), 1u);
  EXPECT_EQ(j["hooks"]["Stop"][0]["hooks"][0]["command"],
            "\"/opt/qelt/bin/qelt\" hooks stop-check --vault \"/srv/notes vault\" --extract");

  hooks::HookStatus hs;
  ASSERT_TRUE(hooks::GetStatus(project.root(), hs));
  EXPECT_EQ(hs.JSON(), R"({"installed":true,"read_hook":true,"settings_path":)" + nlohmann::json(settings).dump() +
                           R"(,"write_hook":true})");
}

TEST_F(HooksFiles, InstallReplacesANonListEventAndUninstallDropsOnlyQeltHooks) {
  const std::string settings = project.Path(".claude/settings.json");
  std::filesystem::create_directories(project.Path(".claude"));
  WriteAll(settings, R"({"hooks": {"SessionStart": "odd", "Stop": [
      {"hooks": [{"type": "command", "command": "echo mine"}]}]}})");
  hooks::InstallResult res;
  ASSERT_TRUE(hooks::Install({.ProjectDir = project.root(), .Vault = vault, .Bin = bin, .EnforceWriteback = true},
                             res));
  auto j = nlohmann::json::parse(ReadAll(settings));
  EXPECT_EQ(j["hooks"]["SessionStart"].size(), 2u);
  EXPECT_EQ(j["hooks"]["Stop"].size(), 2u);

  // A foreign hook that shares a group with a Qelt hook stays, with its group; a foreign group stays.
  j["hooks"]["SessionStart"][0]["hooks"].push_back({{"type", "command"}, {"command", "echo shared"}});
  WriteAll(settings, j.dump());
  std::string path;
  auto n = hooks::Uninstall(project.root(), path);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(nlohmann::json::parse(ReadAll(settings)),
            nlohmann::json::parse(R"({"hooks":{"SessionStart":[{"hooks":[{"command":"echo shared","type":)"
                                  R"("command"}],"matcher":"startup"}],"Stop":[{"hooks":[{"command":"echo mine",)"
                                  R"("type":"command"}]}]}})"));
  // Nothing left to remove: the file is still rewritten in the sorted layout.
  WriteAll(settings, R"({"b":1,"a":{"y":1,"x":2}})");
  n = hooks::Uninstall(project.root(), path);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(ReadAll(settings), "{\n  \"a\": {\n    \"x\": 2,\n    \"y\": 1\n  },\n  \"b\": 1\n}\n");

  std::filesystem::remove(settings);
  n = hooks::Uninstall(project.root(), path);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "no settings at " + settings);
}

// Hook commands run through `sh -c`; whatever a path holds, the shell must see it as one literal word.
TEST(HooksShellWord, PathsReachTheCommandUnchanged) {
  struct Case {
    std::string path, word;
  };
  const std::vector<Case> cases = {
      {"/srv/notes", "\"/srv/notes\""},
      {"/srv/my notes/ünï", "\"/srv/my notes/ünï\""},
      {"/srv/it's", "\"/srv/it's\""},
      {"/srv/$HOME", "'/srv/$HOME'"},
      {"/srv/`id`", "'/srv/`id`'"},
      {"/srv/a\"b", "'/srv/a\"b'"},
      {"/srv/a\\b", "'/srv/a\\b'"},
      {"/srv/wow!", "'/srv/wow!'"},
      {"/srv/it's $HOME `id`", "'/srv/it'\\''s $HOME `id`'"},
      {"/srv/line\nbreak", "'/srv/line\nbreak'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string word = hooks::ShellWord(c.path);
    EXPECT_EQ(word, c.word);
    auto r = testsupport::RunQelt({.args = {"-c", "printf '%s' " + word}, .binary = "sh"});
    EXPECT_EQ(r.out, c.path);
  }
}

TEST(HooksStopCheck, SessionIDsBecomeFileNames) {
  EXPECT_EQ(hooks::sanitizeID("s/1.x"), "s-1-x");
  EXPECT_EQ(hooks::sanitizeID("../../etc"), "------etc");
  EXPECT_EQ(hooks::sanitizeID("a_B-9"), "a_B-9");
  EXPECT_EQ(hooks::sanitizeID("é日😀"), "---");
  EXPECT_EQ(hooks::sanitizeID(std::string("a\xff") + "b"), "a-b");
}

TEST(HooksStopCheck, TranscriptWritebackIsFoundLineByLine) {
  TempVault dir;
  const std::string t = dir.Path("t.jsonl");
  WriteAll(t, "{\"type\":\"user\"}\n{\"tool\":\"qelt_search\"}\n");
  EXPECT_FALSE(hooks::transcriptHasWriteback(t));
  WriteAll(t, "{\"a\":1}\r\n{\"name\":\"qelt_write_entity\",\"input\":{}}");  // last line without a break
  EXPECT_TRUE(hooks::transcriptHasWriteback(t));
  WriteAll(t, "mentions qelt_append_note without quotes\n");
  EXPECT_FALSE(hooks::transcriptHasWriteback(t));
  // A line over 16 MiB ends the scan before a later match.
  WriteAll(t, std::string(17 << 20, 'x') + "\n{\"name\":\"qelt_append_note\"}\n");
  EXPECT_FALSE(hooks::transcriptHasWriteback(t));
  EXPECT_FALSE(hooks::transcriptHasWriteback(dir.Path("missing.jsonl")));
}

}  // namespace
}  // namespace qelt::agenttest
